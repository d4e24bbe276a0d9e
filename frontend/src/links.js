// Web addresses in a message's text. It knows nothing of the DOM or the host:
// it only splits text into plain pieces and http(s) addresses.

// A candidate runs from "http://" or "https://" to the next space; the
// punctuation that usually ends a sentence around an address is left out.
const CANDIDATE = /https?:\/\/[^\s<>"]+/gi;
const TRAILING = /[.,!?;:…»"'\]]+$/;

// Leaves a closing parenthesis that the address did not open outside it:
// "(см. https://example.org)" ends before ")".
function trimmed(candidate) {
  let text = candidate.replace(TRAILING, '');
  while (text.endsWith(')') && (text.match(/\(/g)?.length ?? 0) < (text.match(/\)/g)?.length ?? 0)) {
    text = text.slice(0, -1).replace(TRAILING, '');
  }
  return text;
}

// The address as a link may open it, or null: only http and https with a
// host. A user part goes: in "http://bank.example.com:pass@127.0.0.1/" the
// part before "@" reads as the place, while the browser would go to the host
// after it.
export function webAddress(text) {
  try {
    const url = new URL(text);
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) return null;
    url.username = '';
    url.password = '';
    return url.href;
  } catch {
    return null;
  }
}

// The text in order as pieces: { text } or { text, href }.
export function linkPieces(text) {
  const pieces = [];
  let at = 0;
  for (const match of text.matchAll(CANDIDATE)) {
    const candidate = trimmed(match[0]);
    const href = webAddress(candidate);
    if (!href) continue;
    if (match.index > at) pieces.push({ text: text.slice(at, match.index) });
    pieces.push({ text: candidate, href });
    at = match.index + candidate.length;
  }
  if (at < text.length || pieces.length === 0) pieces.push({ text: text.slice(at) });
  return pieces;
}
