// Web addresses in messages: which become links and where each ends, and a
// click that asks the host to open the address instead of taking the page there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { linkPieces } from '../../frontend/src/links.js';
import { useSuite, music } from './lib/app-harness.mjs';

const suite = useSuite();

test('http and https addresses become links, without a user part; other schemes and the text around stay text', () => {
  const link = (text, href = text) => ({ text, href });
  const cases = [
    ['просто текст', [{ text: 'просто текст' }]],
    ['', [{ text: '' }]],
    ['https://example.org', [link('https://example.org', 'https://example.org/')]],
    ['смотри http://example.org/a?b=1#c, потом', [{ text: 'смотри ' }, link('http://example.org/a?b=1#c'), { text: ', потом' }]],
    ['конец фразы https://example.org/путь.', [{ text: 'конец фразы ' }, link('https://example.org/путь', 'https://example.org/%D0%BF%D1%83%D1%82%D1%8C'), { text: '.' }]],
    ['(см. https://example.org/x)', [{ text: '(см. ' }, link('https://example.org/x'), { text: ')' }]],
    ['https://ru.wikipedia.org/wiki/Мир_(значения)', [link('https://ru.wikipedia.org/wiki/Мир_(значения)',
      'https://ru.wikipedia.org/wiki/%D0%9C%D0%B8%D1%80_(%D0%B7%D0%BD%D0%B0%D1%87%D0%B5%D0%BD%D0%B8%D1%8F)')]],
    ['HTTPS://EXAMPLE.ORG/A', [link('HTTPS://EXAMPLE.ORG/A', 'https://example.org/A')]],
    ['javascript:alert(1) file:///etc/passwd zemlor://app/ mailto:a@b.ru', [{ text: 'javascript:alert(1) file:///etc/passwd zemlor://app/ mailto:a@b.ru' }]],
    ['https:// пусто и http://', [{ text: 'https:// пусто и http://' }]],
    ['два: https://a.ru и https://b.ru', [{ text: 'два: ' }, link('https://a.ru', 'https://a.ru/'), { text: ' и ' }, link('https://b.ru', 'https://b.ru/')]],
    ['<b>https://a.ru/"x"</b>', [{ text: '<b>' }, link('https://a.ru/', 'https://a.ru/'), { text: '"x"</b>' }]],
    ['http://bank.example.com:pass@127.0.0.1:9/login', [link('http://bank.example.com:pass@127.0.0.1:9/login', 'http://127.0.0.1:9/login')]],
    ['https://user@example.org/x', [link('https://user@example.org/x', 'https://example.org/x')]],
    ['https://:pass@example.org', [link('https://:pass@example.org', 'https://example.org/')]],
  ];
  for (const [text, pieces] of cases) assert.deepEqual(linkPieces(text), pieces, text);
});

test('a click on a link asks the host to open it and leaves the page where it is; the rest is text', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    const text = 'читай https://example.org/новость и <img src=x onerror=alert(1)>';
    await app.showHistory('r1', [{ author: 'f1', name: 'Антон', text, time: '2026-03-02T06:05:00Z' }]);
    const paragraph = app.page.locator('#history .message p');
    assert.equal(await paragraph.textContent(), text);
    assert.equal(await paragraph.locator('img').count(), 0, 'server text is never markup');
    const link = paragraph.locator('a');
    assert.equal(await link.count(), 1);
    assert.equal(await link.textContent(), 'https://example.org/новость');

    const before = app.page.url();
    await link.click();
    await app.tick(10);
    assert.equal(app.page.url(), before);
    assert.deepEqual((await app.calls('OpenLink')).map((c) => c.args), [['https://example.org/%D0%BD%D0%BE%D0%B2%D0%BE%D1%81%D1%82%D1%8C']]);
  } finally {
    await app.close();
  }
});
