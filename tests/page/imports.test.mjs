// The page's modules import each other without a cycle: a cycle makes the
// order in which modules run depend on which one is loaded first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { frontendDir } from './lib/browser.mjs';

// Static imports and re-exports, `from './x.js'` or bare `import './x.js'`.
const IMPORT = /^\s*(?:import|export)\s*(?:[\w\s{},*$]+\sfrom\s*)?['"]([^'"]+)['"]/gm;

async function pageModules(dir = frontendDir) {
  const files = [];
  for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) files.push(...await pageModules(full));
    else if (entry.name.endsWith('.js')) files.push(full);
  }
  return files;
}

async function importGraph() {
  const graph = new Map();
  for (const file of await pageModules()) {
    const source = await fs.readFile(file, 'utf8');
    const targets = [...source.matchAll(IMPORT)].map(([, spec]) => path.resolve(path.dirname(file), spec));
    graph.set(file, targets);
  }
  return graph;
}

// The first cycle found, as the list of modules around it; null when none.
function findCycle(graph) {
  const done = new Set();
  const trail = [];
  const visit = (node) => {
    const open = trail.indexOf(node);
    if (open !== -1) return [...trail.slice(open), node];
    if (done.has(node)) return null;
    trail.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    trail.pop();
    done.add(node);
    return null;
  };
  for (const node of graph.keys()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

test('the cycle finder finds a cycle and passes a diamond', () => {
  const cases = [
    [[['a', ['b']], ['b', ['c']], ['c', ['a']]], ['a', 'b', 'c', 'a']],
    [[['a', ['b', 'c']], ['b', ['d']], ['c', ['d']], ['d', []]], null],
    [[['a', ['a']]], ['a', 'a']],
  ];
  for (const [edges, cycle] of cases) assert.deepEqual(findCycle(new Map(edges)), cycle);
});

test('the page modules import each other without a cycle', async () => {
  const graph = await importGraph();
  assert.ok(graph.size > 1, 'page modules found');
  for (const [file, targets] of graph) {
    for (const target of targets) assert.ok(graph.has(target), `${path.relative(frontendDir, file)} imports a page module that exists: ${target}`);
  }
  const cycle = findCycle(graph);
  assert.equal(cycle, null, 'cycle: ' + cycle?.map((file) => path.relative(frontendDir, file)).join(' -> '));
});

// Views never reach for the voice engine's own modules: what they show of it
// comes from the model, where the engine reports it.
const voiceModules = (target) => target === path.join(frontendDir, 'voice.js') || target.startsWith(path.join(frontendDir, 'voice') + path.sep);

test('the voice module finder names the engine and its parts only', () => {
  assert.equal(voiceModules(path.join(frontendDir, 'voice.js')), true);
  assert.equal(voiceModules(path.join(frontendDir, 'voice', 'mesh.js')), true);
  assert.equal(voiceModules(path.join(frontendDir, 'voice-bar.js')), false);
  assert.equal(voiceModules(path.join(frontendDir, 'views', 'voice-bar.js')), false);
});

test('no view imports the voice engine or its parts', async () => {
  const views = path.join(frontendDir, 'views') + path.sep;
  const graph = await importGraph();
  const viewFiles = [...graph.keys()].filter((file) => file.startsWith(views));
  assert.ok(viewFiles.length > 1, 'views found');
  for (const file of viewFiles) {
    const reached = graph.get(file).filter(voiceModules).map((target) => path.relative(frontendDir, target));
    assert.deepEqual(reached, [], `${path.relative(frontendDir, file)} imports the voice engine`);
  }
});

// A view that reads the engine names it: `voice.stream`, `voice?.peers`. The
// member's and the model's fields (`member.voice`, `model.voice.onAir`) and
// comments are not the engine.
const COMMENT = /\/\*[\s\S]*?\*\/|(^|\s)\/\/.*$/gm;
const ENGINE_READ = /(?<![\w$./])voice\s*\??\./;
const readsEngine = (source) => ENGINE_READ.test(source.replace(COMMENT, '$1'));

test('the engine read finder names reads of the engine only', () => {
  const cases = [
    ['const onAir = Boolean(voice.stream);', true],
    ['const peer = voice.peers.get(member.voice);', true],
    ['if (voice?.live()) show();', true],
    ['return voice .muted;', true],
    ['const { onAir } = model.voice;', false],
    ['if (!member.voice) return;', false],
    ["$('voice-toggle').disabled = true;", false],
    ['// reads the voice. engine', false],
    ['/* voice.stream */ show();', false],
    ["open('https://example.org/voice.js');", false],
  ];
  for (const [source, reads] of cases) assert.equal(readsEngine(source), reads, source);
});

test('no view reads the voice engine', async () => {
  const viewFiles = await pageModules(path.join(frontendDir, 'views'));
  assert.ok(viewFiles.length > 1, 'views found');
  const readers = [];
  for (const file of viewFiles) {
    if (readsEngine(await fs.readFile(file, 'utf8'))) readers.push(path.relative(frontendDir, file));
  }
  assert.deepEqual(readers, [], 'views that read the voice engine');
});
