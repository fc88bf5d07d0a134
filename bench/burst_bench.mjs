// Measures the page while a `git pull` changes many notes at once: the worst
// key event in the editor while the burst is applied (Event Timing API,
// input to next paint, with someone typing throughout), and the time from
// the pull's end to the page's list showing the pulled folder.
//
// The notes folder is a clone of a small repository; a second clone commits
// the burst (a tenth of the changed notes new, the rest half renamed and
// half rewritten) and pushes it; the first pulls it while the page is open.
//
// Usage: node bench/burst_bench.mjs QUIRELLE_BINARY [CHANGED_NOTES...]
//        (default 1000 5000; the folder holds that many notes before)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const chromiumPath = process.env.QUIRELLE_CHROMIUM || '/usr/bin/chromium';

const binary = process.argv[2];
const sizes = process.argv.slice(3).map(Number);
if (!binary) {
  console.error('usage: node bench/burst_bench.mjs QUIRELLE_BINARY [CHANGED_NOTES...]');
  process.exit(2);
}
if (!sizes.length) sizes.push(1000, 5000);

const git = (cwd, ...args) =>
  execFileSync('git', ['-c', 'user.name=bench', '-c', 'user.email=bench@localhost', '-c', 'init.defaultBranch=main', ...args], {
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
  });

const body = (i, extra = '') => `# Note ${i}\n\nSome text of note ${i}, with a [[Note ${(i * 7) % 100}]] link. #tag${i % 20}\n${extra}`;

/** The repository, the clone the program watches, and the clone that pushes. */
function makeRepos(root, n) {
  const origin = path.join(root, 'origin.git');
  const notes = path.join(root, 'notes');
  const other = path.join(root, 'other');
  git(root, 'init', '-q', '--bare', origin);
  git(root, 'clone', '-q', origin, other);
  for (let i = 0; i < n; i++) fs.writeFileSync(path.join(other, `Note ${i}.md`), body(i));
  git(other, 'add', '-A');
  git(other, 'commit', '-q', '-m', 'notes');
  git(other, 'push', '-q', 'origin', 'HEAD:main');
  git(root, 'clone', '-q', '-b', 'main', origin, notes);
  // The burst: a tenth new notes, the rest half renamed, half rewritten.
  const added = Math.round(n / 10);
  const renamed = Math.floor((n - added) / 2);
  const rewritten = n - added - renamed;
  for (let i = 0; i < renamed; i++) git(other, 'mv', `Note ${i}.md`, `Moved ${i}.md`);
  for (let i = renamed; i < renamed + rewritten; i++) fs.appendFileSync(path.join(other, `Note ${i}.md`), 'pulled line\n');
  for (let i = 0; i < added; i++) fs.writeFileSync(path.join(other, `Pulled ${i}.md`), body(i, 'new\n'));
  git(other, 'add', '-A');
  git(other, 'commit', '-q', '-m', 'burst');
  git(other, 'push', '-q', 'origin', 'HEAD:main');
  return { notes, total: n + added };
}

function instrument() {
  window.__bench = { slow: [], keys: 0 };
  for (const type of ['keydown', 'keyup']) window.addEventListener(type, () => window.__bench.keys++, true);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name === 'keydown' || e.name === 'keyup') window.__bench.slow.push(e.duration);
    }
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
}

async function measure(n) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-burst-'));
  const { notes, total } = makeRepos(root, n);
  fs.writeFileSync(path.join(notes, 'Typing.md'), '# Typing\n\n');
  const proc = spawn(binary, ['-no-browser', '-port', '0', '-dir', notes], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, XDG_STATE_HOME: root + '/state' },
  });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^Open in the browser: (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', () => reject(new Error('quirelle ended early:\n' + out)));
  });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-burst-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
    viewport: { width: 1280, height: 800 },
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.addInitScript(instrument);
    await page.goto(url);
    await page.goto(new URL(url).origin + '/#/note/Typing.md');
    await page.waitForFunction(() => document.getElementById('title').value === 'Typing');
    await page.waitForFunction((want) => document.getElementById('count').textContent === String(want), n + 1);
    await page.click('#text');
    await page.keyboard.press('Control+End');
    await page.evaluate(() => {
      window.__bench.slow = [];
      window.__bench.keys = 0;
    });

    // Someone types throughout: from before the pull until the list settled.
    let typing = true;
    const typed = (async () => {
      while (typing) await page.keyboard.type('typing while pulling ', { delay: 30 });
    })();
    const t0 = Date.now();
    git(notes, 'pull', '-q', '--ff-only', 'origin', 'main');
    const pulled = Date.now();
    await page.waitForFunction((want) => document.getElementById('count').textContent === String(want), total + 1, {
      timeout: 60000,
      polling: 'raf',
    });
    const settled = Date.now();
    typing = false;
    await typed;
    const { slow, keys } = await page.evaluate(() => window.__bench);
    const worst = slow.length ? Math.max(...slow).toFixed(0) + ' ms' : 'under 16 ms';
    console.log(
      `${n} changed notes: git pull ${pulled - t0} ms; list settled ${settled - pulled} ms after the pull ended; ` +
        `worst key event ${worst} (${slow.length} of ${keys} key events >= 16 ms)`,
    );
  } finally {
    await context.close();
    proc.kill('SIGTERM');
    await new Promise((r) => proc.on('exit', r));
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(root, { recursive: true, force: true });
  }
}

for (const n of sizes) await measure(n);
