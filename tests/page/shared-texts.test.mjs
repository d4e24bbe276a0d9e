// The host's errors that the page recognises by their text alone: each read
// from the host's source, where the error is defined, and compared with the
// page's copy in texts.js. It knows nothing of when the errors occur.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { repoRoot } from './lib/browser.mjs';
import { TEXT } from '../../frontend/src/texts.js';

const HOST_ERRORS = 'src/link/dial.cpp';

// [the page's name, the host's error]
const counterparts = [
  ['signInRequired', 'ErrSignInRequired'],
  ['accessWithdrawn', 'ErrAccessWithdrawn'],
];

// The text of `const Error NAME{"..." "..."};`, its adjacent literals joined.
async function hostText(name) {
  const source = await fs.readFile(path.join(repoRoot, HOST_ERRORS), 'utf8');
  const found = new RegExp(`const\\s+Error\\s+${name}\\s*\\{((?:\\s*"(?:[^"\\\\]|\\\\.)*")+)\\s*\\}\\s*;`).exec(source);
  assert.ok(found, `${name} in ${HOST_ERRORS}`);
  return found[1].match(/"(?:[^"\\]|\\.)*"/g).map((literal) => JSON.parse(literal)).join('');
}

test('every error the page knows by its text has the host\'s text word for word', async () => {
  for (const [page, host] of counterparts) {
    assert.equal(typeof TEXT[page], 'string', `TEXT.${page}`);
    assert.equal(TEXT[page], await hostText(host), `TEXT.${page} = ${HOST_ERRORS} ${host}`);
  }
});
