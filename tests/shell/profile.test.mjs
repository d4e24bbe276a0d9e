// Where the web view keeps its profile, and that the page's Web Storage
// lives there across runs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { launch, startDisplay, tempDir } from './lib/window.mjs';

let screen;
before(async () => { screen = await startDisplay(); });
after(() => screen?.stop());

const exists = (file) => fs.stat(file).then(() => true, () => false);

// appData: undefined = unset; otherwise a folder under the run's home.
// made: what exists under APPDATA before the start. expect: the profile
// folder relative to the run's home. restart: start again and read back.
const cases = [
  { name: 'APPDATA unset: the per-user data folder', appData: undefined, made: {}, expect: 'data/zemlor' },
  { name: 'APPDATA empty: the per-user data folder', appData: '', made: {}, expect: 'data/zemlor' },
  { name: 'APPDATA set: APPDATA joined with the executable name', appData: 'appdata', made: {}, expect: 'appdata/zemlor', restart: true },
  { name: 'only a Tolva.exe folder: that folder', appData: 'appdata', made: { 'Tolva.exe': 'folder' }, expect: 'appdata/Tolva.exe', restart: true },
  { name: 'Zemlor.exe and Tolva.exe both present: the default', appData: 'appdata', made: { 'Zemlor.exe': 'folder', 'Tolva.exe': 'folder' }, expect: 'appdata/zemlor' },
  { name: 'Tolva.exe is a file: the default', appData: 'appdata', made: { 'Tolva.exe': 'file' }, expect: 'appdata/zemlor' },
];

for (const { name, appData, made, expect, restart } of cases) {
  test(`profile folder, ${name}`, async () => {
    const home = await tempDir();
    const appDataPath = appData ? path.join(home, appData) : appData;
    if (appData) await fs.mkdir(appDataPath);
    for (const [entry, kind] of Object.entries(made)) {
      if (kind === 'folder') await fs.mkdir(path.join(appDataPath, entry));
      else await fs.writeFile(path.join(appDataPath, entry), 'not a folder');
    }
    const env = { APPDATA: appDataPath };

    const first = await launch({ display: screen.display, home, env });
    await first.evaluate(`localStorage.setItem('zemlor.test', 'сохранено')`);
    assert.equal((await first.close()).code, 0);
    assert.ok(await exists(path.join(home, expect, 'Local Storage')), `Web Storage under ${expect}`);

    if (!restart) return;
    // The next run finds what the page stored.
    const second = await launch({ display: screen.display, home, env });
    assert.equal(await second.evaluate(`localStorage.getItem('zemlor.test')`), 'сохранено');
    assert.equal((await second.close()).code, 0);
  });
}
