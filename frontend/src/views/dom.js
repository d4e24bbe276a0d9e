// The small pieces every view builds with: elements, icons, avatars and text
// that is written only when it changed. Text goes in as text, never markup;
// only the fixed icon set is inserted as markup. It knows nothing of the
// model, the link or voice.
import { icon } from '../art.js';
import { textOf } from '../values.js';

export const $ = (id) => document.getElementById(id);

const AVATAR_COLOURS = [
  ['#443126', '#ffc096'],
  ['#273d38', '#a5d7c1'],
  ['#393248', '#cec0e8'],
  ['#2b3945', '#b0d1ea'],
  ['#433338', '#eab9c5'],
];

// The icon each element shows, so an unchanged icon is not inserted again.
const shownIcons = new WeakMap();

export function setIcon(element, name) {
  if (shownIcons.get(element) === name) return;
  element.innerHTML = icon(name); // fixed icon set only, never server text
  shownIcons.set(element, name);
}

export function iconNode(name, tag = 'span') {
  const holder = document.createElement(tag);
  holder.innerHTML = icon(name); // fixed icon set only, never server text
  return holder;
}

export function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

export function avatar(name) {
  const full = textOf(name);
  const words = full.trim().split(/\s+/);
  const firstOf = (word) => [...word][0] ?? '';
  let initials = firstOf(words[0]) || '?';
  if (words.length >= 2) initials += firstOf(words[words.length - 1]);
  let sum = 0;
  for (const character of full) sum += character.codePointAt(0);
  const [background, foreground] = AVATAR_COLOURS[sum % AVATAR_COLOURS.length];
  const node = element('div', 'avatar', initials.toUpperCase());
  node.style.setProperty('--avatar-bg', background);
  node.style.setProperty('--avatar-fg', foreground);
  return node;
}

// A dialog's close button closes it.
export function closesByItsButton(dialog) {
  dialog.querySelector('.close')?.addEventListener('click', () => dialog.close());
}

// Shows a problem on a line at the end of the dialog's form, the last one
// told while it is open; the line goes when the dialog closes.
export function problemLine(dialog) {
  dialog.addEventListener('close', () => dialog.querySelector('.dialog-error')?.remove());
  return (message) => {
    let line = dialog.querySelector('.dialog-error');
    if (!line) {
      line = element('div', 'dialog-error');
      line.setAttribute('role', 'alert');
      dialog.querySelector('form').append(line);
    }
    line.textContent = message;
  };
}

// Writing the same text again still replaces the text node; skip it.
export function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// Everything a row shows, as one comparable key.
export const rowKey = (...parts) => JSON.stringify(parts);
