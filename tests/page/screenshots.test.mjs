// Screenshots of the page in its main states, for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { ensureOutputDir } from './lib/browser.mjs';
import { startPageHarness, scene } from './fixtures/markup/page.mjs';

let harness;
before(async () => { harness = await startPageHarness(); });
after(async () => { await harness?.close(); });

const states = [
  { file: 'signed-out.png', build: async () => {} },
  { file: 'home.png', build: (page) => scene(page, 'homeState') },
  { file: 'room.png', build: (page) => scene(page, 'roomState') },
  { file: 'settings.png', build: (page) => scene(page, 'settingsState') },
  { file: 'picker.png', build: (page) => scene(page, 'pickerState') },
];

test('screenshots of the main states and two dialogs at 1200x790', async () => {
  const dir = await ensureOutputDir('page');
  const page = await harness.open({ width: 1200, height: 790 });
  for (const { file, build } of states) {
    await harness.reload(page, { width: 1200, height: 790 });
    await build(page);
    const target = path.join(dir, file);
    await page.screenshot({ path: target });
    assert.ok((await fs.stat(target)).size > 0, file);
  }
});
