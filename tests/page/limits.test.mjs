// The page's protocol limits are the server's: read from the server's headers,
// compared with the page's module and with the field lengths in index.html.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { repoRoot, frontendDir } from './lib/browser.mjs';
import { LIMITS, FIELD_LENGTHS } from '../../frontend/src/limits.js';

// [the page's name, the server's constant, the header that holds it]
const counterparts = [
  ['messageLength', 'kMaxMessageLength', 'server/hub.h'],
  ['callTargets', 'kMaxCallTargets', 'server/hub.h'],
  ['historyLength', 'kHistoryLength', 'server/hub.h'],
  ['olderPage', 'kOlderHistoryPage', 'server/hub.h'],
  ['nameLength', 'kMaxNameLength', 'server/text.h'],
];

async function serverConstant(header, name) {
  const source = await fs.readFile(path.join(repoRoot, header), 'utf8');
  const found = new RegExp(`constexpr\\s+[\\w:]+\\s+${name}\\s*=\\s*(\\d+)\\s*;`).exec(source);
  assert.ok(found, `${name} in ${header}`);
  return Number(found[1]);
}

test('every page limit has its server constant, with the same value', async () => {
  assert.deepEqual(Object.keys(LIMITS).sort(), counterparts.map(([page]) => page).sort());
  for (const [page, server, header] of counterparts) {
    assert.equal(LIMITS[page], await serverConstant(header, server), `${page} = ${header} ${server}`);
  }
});

test('every maxlength in index.html is the page limit its field carries', async () => {
  const html = await fs.readFile(path.join(frontendDir, 'index.html'), 'utf8');
  const lengths = new Map();
  for (const [tag] of html.matchAll(/<(?:input|textarea)\b[^>]*>/g)) {
    const id = /\bid="([^"]+)"/.exec(tag)?.[1];
    const maxlength = /\bmaxlength="(\d+)"/.exec(tag)?.[1];
    if (maxlength !== undefined) lengths.set(id, Number(maxlength));
  }
  assert.deepEqual([...lengths.keys()].sort(), Object.keys(FIELD_LENGTHS).sort(), 'fields with a maxlength');
  for (const [id, limit] of Object.entries(FIELD_LENGTHS)) {
    assert.equal(lengths.get(id), LIMITS[limit], `#${id} maxlength = ${limit}`);
  }
});
