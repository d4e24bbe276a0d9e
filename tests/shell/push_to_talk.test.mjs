// The push-to-talk key on the whole desktop: the real client and page under
// Xvfb, the key pressed through XTEST as the keyboard would while another X
// window has the focus, and another program holding a key first.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { startLines } from './lib/lines.mjs';
import { page, saveTalkSettings } from './lib/people.mjs';
import { launch, repoRoot, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const run = promisify(execFile);
const xInputBin = process.env.ZEMLOR_X_INPUT ?? path.join(repoRoot, 'build/zemlor-x-input');

let screen;
let app;
before(async () => {
  screen = await startDisplay();
  app = await launch({ display: screen.display, home: await tempDir(), page: null });
  // Every host report of the key, as the page hears it.
  await app.evaluate(`window.talkEvents = [];
    hostEvents.on('desktop', (session, event) => { if (event.type === 'talk') window.talkEvents.push(event.down); });
    true`);
});
after(() => {
  app?.kill();
  screen?.stop();
});

const xInput = (...args) => run(xInputBin, args, { env: { ...process.env, DISPLAY: screen.display } });

// A helper program of the test on this display that keeps running.
async function startHelper(args, ready) {
  const helper = startLines(xInputBin, args, { ...process.env, DISPLAY: screen.display });
  await waitFor(`zemlor-x-input ${args.join(' ')}`, async () => ready.find((line) => helper.lines.includes(line)), { timeout: 10000 });
  return helper;
}

// Whether the microphone is open for push to talk, as the voice bar shows it.
const talking = () => page(app, `ui.el('#mute').classList.contains('ptt-open')`);
const talkEvents = () => app.evaluate('window.talkEvents');

test('with push to talk on, the key works while another window has the focus', async () => {
  await saveTalkSettings(app, { on: true }, { open: false, note: '' });
  const other = await startHelper(['--focus'], ['focused']);
  try {
    await waitFor('the window to lose focus', async () => (await app.evaluate('document.hasFocus()')) === false);
    assert.equal(await talking(), false);
    await xInput('--press', 'grave');
    await waitFor('talking', talking);
    await xInput('--release', 'grave');
    await waitFor('silent again', async () => !(await talking()));
    assert.deepEqual(await talkEvents(), [true, false]);
  } finally {
    other.stop();
  }
});

test('in the focused window the key talks once, through the host alone', async () => {
  await app.press('a'); // gives the window the input focus
  await waitFor('the window focused', () => app.evaluate('document.hasFocus()'));
  await app.evaluate(`window.keyEvents = [];
    for (const type of ['keydown', 'keyup']) window.addEventListener(type, (e) => window.keyEvents.push(type + ' ' + e.code), true);
    true`);
  const before = (await talkEvents()).length;
  await xInput('--press', 'grave');
  await waitFor('talking', talking);
  await xInput('--release', 'grave');
  await waitFor('silent again', async () => !(await talking()));
  assert.deepEqual((await talkEvents()).slice(before), [true, false]);
  assert.deepEqual(await app.evaluate('window.keyEvents'), []);
});

test('a key another program holds is reported in the settings; another key is held instead', async () => {
  const holder = await startHelper(['--hold', 'v'], ['held', 'taken']);
  try {
    assert.deepEqual(holder.lines, ['held']);
    await saveTalkSettings(app, { on: true, code: 'KeyV' }, { open: true, note: 'Клавиша занята другой программой — выберите другую' });
    await saveTalkSettings(app, { on: true, code: 'Backquote' }, { open: false, note: '' });
  } finally {
    holder.stop();
  }
});

test('turning push to talk off lets go of the key', async () => {
  const before = await startHelper(['--hold', 'grave'], ['held', 'taken']);
  before.stop();
  assert.deepEqual(before.lines, ['taken'], 'the client holds the key');
  await saveTalkSettings(app, { on: false }, { open: false, note: '' });
  const after = await startHelper(['--hold', 'grave'], ['held', 'taken']);
  after.stop();
  assert.deepEqual(after.lines, ['held']);
});

test('where no program may hold a key, the settings say the key works only in the window', async () => {
  // No X connection (as under Wayland): the toolkit draws off screen.
  const offscreen = await launch({ display: screen.display, home: await tempDir(), page: null, env: { QT_QPA_PLATFORM: 'offscreen' } });
  try {
    await saveTalkSettings(offscreen, { on: true }, { open: false, note: 'Кнопка рации работает, только пока окно активно' });
  } finally {
    offscreen.kill();
  }
});
