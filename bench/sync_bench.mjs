// Measures what Quirelle adds to a sync engine's delay: the time from the
// engine's rename of a received file into the notes folder to the other
// device's page showing it (an open clean note's new text, and a new note
// in the list). Two Syncthing devices on loopback, each with its own
// Quirelle and headless Chromium page, as in the two-device browser test.
//
// Usage: node bench/sync_bench.mjs QUIRELLE_BINARY [ROUNDS, default 10]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startDevices, until } from '../tests/e2e/sync/devices.mjs';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const chromiumPath = process.env.QUIRELLE_CHROMIUM || '/usr/bin/chromium';
const binary = process.argv[2];
const rounds = Number(process.argv[3] || 10);
if (!binary) {
  console.error('usage: node bench/sync_bench.mjs QUIRELLE_BINARY [ROUNDS]');
  process.exit(2);
}

function start(dir, state) {
  const proc = spawn(binary, ['-no-browser', '-port', '0', '-dir', dir], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, XDG_STATE_HOME: state },
  });
  let out = '';
  const url = new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^Open in the browser: (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', () => reject(new Error('quirelle ended early:\n' + out)));
  });
  return { proc, url };
}

// Resolves with the wall-clock time at which `name` was renamed into `dir`
// (inotify through fs.watch: the engine writes a hidden temporary file and
// renames it into place).
function renamedInto(dir, name) {
  return new Promise((resolve) => {
    const w = fs.watch(dir, (type, file) => {
      if (type === 'rename' && file === name && fs.existsSync(path.join(dir, name))) {
        const at = Date.now();
        w.close();
        resolve(at);
      }
    });
  });
}

const pair = await startDevices();
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-sync-bench-'));
const apps = [];
try {
  fs.writeFileSync(path.join(pair.a.dir, 'Plan.md'), '# Plan\n\nround 0\n');
  await until(() => fs.existsSync(path.join(pair.b.dir, 'Plan.md')), 30000, 'the first note');
  const b = start(pair.b.dir, path.join(pair.root, 'b-state'));
  apps.push(b.proc);
  const url = await b.url;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(url);
  await page.goto(new URL(url).origin + '/#/note/Plan.md');
  await page.waitForFunction(() => (window.__qxText?.value() ?? '').includes('round 0'));

  // When each answer of the change stream arrived: the server's share.
  let lastAnswer = 0;
  page.on('response', (res) => {
    if (new URL(res.url()).pathname === '/api/changes') lastAnswer = Date.now();
  });
  const answers = [];
  const edits = [];
  const added = [];
  for (let r = 1; r <= rounds; r++) {
    // An edit of the open clean note.
    let renamed = renamedInto(pair.b.dir, 'Plan.md');
    fs.writeFileSync(path.join(pair.a.dir, 'Plan.md'), `# Plan\n\nround ${r}\n`);
    let at = await renamed;
    await page.waitForFunction((want) => (window.__qxText?.value() ?? '').includes(want), `round ${r}`, { polling: 'raf' });
    edits.push(Date.now() - at);
    if (lastAnswer >= at) answers.push(lastAnswer - at);
    // A new note, shown in the list.
    const name = `New ${r}.md`;
    renamed = renamedInto(pair.b.dir, name);
    fs.writeFileSync(path.join(pair.a.dir, name), `# New ${r}\n`);
    at = await renamed;
    await page.waitForSelector(`#list a[data-id="${name}"]`, { state: 'attached' });
    added.push(Date.now() - at);
  }
  await context.close();
  const report = (what, xs) => {
    xs.sort((p, q) => p - q);
    console.log(`${what}: median ${xs[xs.length >> 1]} ms, worst ${xs[xs.length - 1]} ms over ${xs.length}`);
  };
  console.log('From the engine renaming the received file into the folder to the page showing it:');
  report('  the change stream answered', answers);
  report('  open clean note reloaded', edits);
  report('  new note in the list', added);
} finally {
  for (const p of apps) p.kill('SIGTERM');
  await pair.stop();
  fs.rmSync(profile, { recursive: true, force: true });
}
