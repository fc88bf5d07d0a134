// Measures the browser client on generated notes folders in headless
// Chromium: page ready, key events in the editor (Event Timing API, input to
// next paint), opening a note from the list, search results shown after
// their answer arrives, the quick switcher's results after each
// keystroke, the editor's link completion after each keystroke and typing
// in a 5 MiB note, and the graph of the whole folder: its first frame and the
// frames while it settles and while a node is dragged. Run through
// bench/browser_bench.sh.
//
// Usage: node bench/browser_bench.mjs QUIRELLE_BINARY FOLDER...
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

// playwright-core is installed once, for the browser tests.
const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const chromiumPath = process.env.QUIRELLE_CHROMIUM || '/usr/bin/chromium';
// Generous limits: the point is to report slow figures, not to give up early.
const kLimitMs = 60000;

function startQuirelle(binary, dir) {
  // Earlier versions of notes go beside the notes folder, never the home's.
  const env = { ...process.env, XDG_STATE_HOME: dir + '-state' };
  const proc = spawn(binary, ['-no-browser', '-port', '0', '-dir', dir], { stdio: ['ignore', 'pipe', 'inherit'], env });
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

// Installed before the page's own scripts: counts key events and keeps every
// Event Timing entry of 16 ms or more (the smallest threshold the API has).
function instrument() {
  window.__bench = { keys: 0, slow: [] };
  for (const type of ['keydown', 'keyup']) {
    window.addEventListener(type, () => window.__bench.keys++, true);
  }
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name === 'keydown' || e.name === 'keyup') window.__bench.slow.push(e.duration);
    }
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
}

// In the page: resolves with the time from `start` to the first frame after
// `done()` holds (checked once per frame).
function untilFrame(done, limit) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const tick = () => {
      if (done()) resolve(performance.now());
      else if (performance.now() - t0 > limit) resolve(-1);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs `work` under a Chromium trace and adds up the CPU time (the trace's
// thread duration, which a busy machine does not inflate the way it does
// wall time) of the tasks on the page's renderer main thread: script,
// style, layout and paint recording.
async function mainThreadCpu(page, work) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['toplevel'] }, transferMode: 'ReportEvents' });
  const value = await work();
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  const mains = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
      .map((e) => e.pid + ':' + e.tid),
  );
  // The renderer with the most work is the page's.
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'ThreadControllerImpl::RunTask' || e.tdur === undefined) continue;
    const key = e.pid + ':' + e.tid;
    if (!mains.has(key)) continue;
    const t = byThread.get(key) || { total: 0, max: 0 };
    t.total += e.tdur / 1000;
    t.max = Math.max(t.max, e.tdur / 1000);
    byThread.set(key, t);
  }
  const cpu = [...byThread.values()].sort((a, b) => b.total - a.total)[0] || { total: 0, max: 0 };
  return { value, cpuMs: cpu.total, maxTaskMs: cpu.max };
}

async function measureFolder(binary, dir) {
  const count = fs.readFileSync(path.join(dir, '.bench-count'), 'utf8').trim();
  const { proc, url: urlPromise } = startQuirelle(binary, dir);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-bench-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    viewport: { width: 1280, height: 800 },
    locale: 'en-GB',
  });
  const result = { notes: Number(count) };
  // Each figure is printed as soon as it is measured, so a run that stops
  // (or is stopped) still reports what it has.
  const say = (text) => console.log('  ' + text);
  console.log(`notes ${count}`);
  try {
    const url = await urlPromise;
    context.setDefaultTimeout(kLimitMs);
    await context.addInitScript(instrument);
    const page = context.pages()[0] || (await context.newPage());
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.evaluate(`window.untilFrame = ${untilFrame.toString()}`).catch(() => {});

    // Page ready: from asking for the address until the list and the first
    // note's text are shown.
    const t0 = Date.now();
    await page.goto(url);
    await page.waitForFunction(
      () =>
        document.querySelector('#list a') &&
        !document.getElementById('editor').hidden &&
        // A text area's value, or the editor component's drawn lines.
        (document.getElementById('text')?.value ?? document.getElementById('text')?.textContent ?? '') !== '',
      null,
      { polling: 'raf', timeout: kLimitMs },
    );
    result.readyMs = Date.now() - t0;
    say(`page ready ${result.readyMs} ms`);
    await page.evaluate(`window.untilFrame = ${untilFrame.toString()}`);
    await sleep(1500);

    // Typing: 60 characters at a brisk pace in two bursts, with a pause long
    // enough for an automatic save and a preview in between.
    await page.click('#text');
    await page.keyboard.press('Control+End');
    await page.evaluate(() => {
      window.__bench.keys = 0;
      window.__bench.slow = [];
    });
    const burst = 'the quick brown fox jumps over';
    await page.keyboard.type(burst, { delay: 50 });
    await sleep(1500);
    await page.keyboard.type(burst, { delay: 50 });
    await sleep(1500);
    const keys = await page.evaluate(() => window.__bench);
    result.keyEvents = keys.keys;
    result.slowKeys = keys.slow.filter((d) => d > 16).length;
    result.worstKeyMs = keys.slow.length ? Math.max(...keys.slow) : '<16';
    say(`key events > 16 ms: ${result.slowKeys} of ${result.keyEvents} (worst ${result.worstKeyMs} ms)`);
    // Let the last automatic save finish before leaving the note.
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved', null, {
      timeout: kLimitMs,
    });

    // Open a note from the list: click to the first frame with its text.
    const open = (which) =>
      page.evaluate(
        async ({ which, limit }) => {
          const side = document.getElementById('side');
          if (which === 'last') {
            // To the end of the list (the tags follow it in the same column).
            const list = document.getElementById('list');
            side.scrollTop = list.offsetTop + list.offsetHeight - side.clientHeight;
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          }
          const links = Array.from(document.querySelectorAll('#list a:not(.active)')).filter((a) => {
            const r = a.getBoundingClientRect();
            const s = side.getBoundingClientRect();
            return r.top >= s.top && r.bottom <= s.bottom;
          });
          if (!links.length) throw new Error('no list entry is visible');
          const a = which === 'last' ? links[links.length - 1] : links[Math.min(which, links.length - 1)];
          const id = decodeURIComponent(a.getAttribute('href').slice('#/note/'.length));
          const start = performance.now();
          a.click();
          performance.clearResourceTimings();
          const end = await window.untilFrame(
            () => document.getElementById('path').textContent.startsWith(id + ' ·'),
            limit,
          );
          // The server's share: from asking for the note to its answer.
          const answer = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/note?'));
          const server = answer ? answer.responseEnd - answer.startTime : 0;
          return end < 0 ? [-1, 0] : [end - start, server];
        },
        { which, limit: kLimitMs },
      );
    const opens = [];
    for (const which of [3, 6, 2, 8, 'last']) opens.push(await open(which));
    result.openMs = opens.map(([v, server]) => (v < 0 ? 'timeout' : `${Math.round(v)} (server ${Math.round(server)})`));
    say(`open from list, click to text: ${result.openMs.join(', ')} ms (the last one far down)`);

    // Search: from the answer's arrival to the first frame with the results.
    const searches = [];
    for (const q of ['project', 'meeting review', 'tag:idea', 'budget -draft']) {
      const ms = await page.evaluate(
        async ({ q, limit }) => {
          performance.clearResourceTimings();
          const box = document.getElementById('search');
          const title = document.getElementById('list-title');
          box.value = q;
          box.dispatchEvent(new Event('input', { bubbles: true }));
          const end = await window.untilFrame(() => /found|Nothing/.test(title.textContent), limit);
          const answers = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/search'));
          if (end < 0 || !answers.length) return -1;
          return end - answers[answers.length - 1].responseEnd;
        },
        { q, limit: kLimitMs },
      );
      searches.push(ms < 0 ? 'timeout' : Math.round(ms));
      await page.evaluate(() => {
        const box = document.getElementById('search');
        box.value = '';
        box.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await page.waitForFunction(() => document.getElementById('list-title').textContent === 'Notes', null, {
        timeout: kLimitMs,
      });
    }
    result.searchMs = searches;
    say(`search results shown after their answer: ${searches.join(', ')} ms`);

    // Quick switcher. For each keystroke the page notes the script's time
    // in the input handlers, and the time from the key event to the end of
    // the first frame that shows the result (an animation frame and then a
    // posted message, which runs after that frame's paint). Typing in the
    // note's text area, measured the same way in the same run, is the
    // reference: the frame latency of this machine and browser with next
    // to no work per key. Event Timing adds the browser's own
    // input-to-next-paint figure for every key event of 16 ms or more.
    await page.evaluate(() => {
      const afterPaint = (fn) =>
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = fn;
          ch.port2.postMessage(0);
        });
      window.__sw = { keys: [], open: -1, keyAt: 0, inputAt: 0 };
      document.addEventListener(
        'keydown',
        (e) => {
          window.__sw.keyAt = e.timeStamp;
          if (e.ctrlKey && e.code === 'KeyO') afterPaint(() => (window.__sw.open = performance.now() - e.timeStamp));
        },
        true,
      );
      // Capture runs before the page's handlers on the field, bubbling after.
      document.addEventListener('input', () => (window.__sw.inputAt = performance.now()), true);
      document.addEventListener('input', () => {
        const key = window.__sw.keyAt;
        const record = { script: performance.now() - window.__sw.inputAt, paint: 0 };
        window.__sw.keys.push(record);
        afterPaint(() => (record.paint = performance.now() - key));
      });
    });
    const resetKeys = () =>
      page.evaluate(
        () =>
          new Promise((r) =>
            requestAnimationFrame(() =>
              requestAnimationFrame(() => {
                window.__sw.keys = [];
                window.__bench.keys = 0;
                window.__bench.slow = [];
                r();
              }),
            ),
          ),
      );
    // Types `text` into the focused field and returns each key's figures,
    // the Event Timing entries of 16 ms or more, and the renderer main
    // thread's CPU time while typing.
    const typeMeasured = async (text) => {
      await resetKeys();
      const traced = await mainThreadCpu(page, async () => {
        await page.keyboard.type(text, { delay: 80 });
        await page.waitForFunction((n) => window.__sw.keys.filter((k) => k.paint > 0).length >= n, text.length, {
          polling: 'raf',
          timeout: kLimitMs,
        });
      });
      await sleep(300);
      const got = await page.evaluate(() => ({
        keys: window.__sw.keys,
        slow: window.__bench.slow,
        events: window.__bench.keys,
      }));
      return { ...got, cpuMs: traced.cpuMs, maxTaskMs: traced.maxTaskMs };
    };
    const summary = (runs) => {
      const keys = runs.flatMap((r) => r.keys);
      const slow = runs.flatMap((r) => r.slow).filter((d) => d >= 16);
      const stat = (values) => {
        values.sort((a, b) => a - b);
        return `median ${values[Math.floor(values.length / 2)].toFixed(1)}, worst ${values[values.length - 1].toFixed(1)}`;
      };
      const events = runs.reduce((n, r) => n + r.events, 0);
      const cpu = runs.reduce((n, r) => n + r.cpuMs, 0);
      const maxTask = Math.max(...runs.map((r) => r.maxTaskMs));
      return (
        `${keys.length} keys: main-thread CPU ${(cpu / keys.length).toFixed(1)} ms a key, ` +
        `longest task ${maxTask.toFixed(1)} ms; script (wall) ${stat(keys.map((k) => k.script))} ms; ` +
        `key to painted frame ${stat(keys.map((k) => k.paint))} ms; ` +
        `Event Timing ${slow.length} of ${events} key events >= 16 ms` +
        (slow.length ? ` (worst ${Math.max(...slow)} ms)` : '')
      );
    };

    await page.click('#text');
    await page.keyboard.press('Control+End');
    const reference = [await typeMeasured(' quick brown fox ')];
    const opened = await mainThreadCpu(page, async () => {
      await page.keyboard.press('Control+o');
      await page.waitForFunction(() => window.__sw.open >= 0, null, { polling: 'raf', timeout: kLimitMs });
    });
    result.switcherOpenMs = await page.evaluate(() => window.__sw.open);
    say(
      `switcher open, Ctrl+O to its first painted frame: ${Math.round(result.switcherOpenMs)} ms ` +
        `(main-thread CPU ${opened.cpuMs.toFixed(1)} ms, longest task ${opened.maxTaskMs.toFixed(1)} ms)`,
    );
    const runs = [];
    for (const q of ['meeting review 1', 'prj drft', 'strasse 4']) {
      await page.fill('#switcher-input', '');
      runs.push(await typeMeasured(q));
    }
    await page.keyboard.press('Escape');
    say('switcher typing: ' + summary(runs));
    say('reference, typing in the text: ' + summary(reference));

    // Link completion in the editor: after "[[" each key ranks every title
    // as the switcher does. For each key: the time from the key event to the
    // first frame after the completion list changed.
    const hasCompletion = await page.evaluate(() => !!document.querySelector('#text.cm-content'));
    if (hasCompletion) {
      await page.evaluate(() => {
        window.__cmp = { keyAt: -1, lists: [] };
        document.addEventListener('keydown', (e) => (window.__cmp.keyAt = e.timeStamp), true);
        new MutationObserver((records) => {
          const at = window.__cmp.keyAt;
          const inList = (n) => {
            const e = n.nodeType === 1 ? n : n.parentElement;
            return !!e && !!(e.closest('.cm-tooltip-autocomplete') || e.querySelector('.cm-tooltip-autocomplete'));
          };
          if (at < 0 || !records.some((r) => inList(r.target) || [...r.addedNodes].some(inList))) return;
          window.__cmp.keyAt = -1;
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => window.__cmp.lists.push(performance.now() - at);
            ch.port2.postMessage(0);
          });
        }).observe(document.body, { childList: true, subtree: true, characterData: true });
      });
      await page.click('#text');
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' [[');
      const completing = [];
      for (const q of ['meeting rev', 'prj drft']) {
        await page.evaluate(() => (window.__cmp.lists = []));
        completing.push(await typeMeasured(q));
        for (let i = 0; i < q.length; i++) await page.keyboard.press('Backspace');
      }
      await page.keyboard.press('Escape');
      const lists = await page.evaluate(() => window.__cmp.lists);
      const sorted = [...lists].sort((a, b) => a - b);
      say('typing after "[[" with the completion list open: ' + summary(completing));
      say(
        `completion list updates: ${lists.length}, key to painted list median ${sorted[Math.floor(sorted.length / 2)]?.toFixed(1)}, ` +
          `worst ${sorted[sorted.length - 1]?.toFixed(1)} ms`,
      );

      // The ranking behind each completion key, alone: every prefix of a
      // query in turn, as typing gives them.
      const ranking = await page.evaluate(async () => {
        const switcher = await import('/assets/switcher.js');
        const times = [];
        for (const q of ['meeting review 1', 'prj drft', 'strasse 4']) {
          for (let i = 1; i <= q.length; i++) {
            const t0 = performance.now();
            switcher.rankTitles(q.slice(0, i), 50);
            times.push(performance.now() - t0);
          }
        }
        times.sort((a, b) => a - b);
        return { n: times.length, median: times[Math.floor(times.length / 2)], worst: times[times.length - 1] };
      });
      say(`completion ranking per key (${ranking.n} prefixes): median ${ranking.median.toFixed(1)}, worst ${ranking.worst.toFixed(1)} ms`);

      // A 5 MiB note: opened, then typed into in its middle.
      const bigId = 'bench-5mib.md';
      const line = 'A line of **text** with a [[link]] and a #tag, long enough to wrap once or twice in the pane.\n';
      fs.writeFileSync(path.join(dir, bigId), line.repeat(Math.ceil((5 * 1024 * 1024) / line.length)));
      try {
        const t1 = Date.now();
        await page.evaluate((id) => (location.hash = '#/note/' + id), bigId);
        await page.waitForFunction((id) => document.getElementById('path').textContent.startsWith(id + ' ·'), bigId, {
          polling: 'raf',
          timeout: kLimitMs,
        });
        say(`5 MiB note opened in ${Date.now() - t1} ms`);
        await page.click('#text');
        await page.keyboard.press('Control+End');
        await page.keyboard.press('PageUp');
        const big = [await typeMeasured(' quick brown fox ')];
        say('typing in a 5 MiB note: ' + summary(big));
        await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved', null, {
          timeout: kLimitMs,
        });
      } finally {
        fs.rmSync(path.join(dir, bigId), { force: true });
      }
    }

    // Graph. Ctrl+Shift+G on the open note, then "All notes" (2,000
    // nodes) to the first frame that draws them; then the frames while the
    // layout settles and while a node is dragged: the script time of each
    // (layout and drawing) and the intervals between frames.
    // "All notes" is measured twice: chosen at once on the first opening
    // (the server builds the whole graph first), and on a later opening
    // after the note's own graph was shown for a second (the server has
    // the graph by then: the dialog asks for it in passing).
    const allNotes = () =>
      page.evaluate(async () => {
        const graph = await import('/assets/graph.js');
        const scope = document.getElementById('graph-scope');
        const t0 = performance.now();
        scope.value = 'all';
        scope.dispatchEvent(new Event('change'));
        const s = () => graph.frameStats();
        return untilFrame(() => s().nodes >= 2000 && s().placed, 30000).then((t) => (t < 0 ? -1 : t - t0));
      });
    const openAll = await page.evaluate(async () => {
      const graph = await import('/assets/graph.js');
      const t0 = performance.now();
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'G', code: 'KeyG', ctrlKey: true, shiftKey: true, bubbles: true }));
      const scope = document.getElementById('graph-scope');
      scope.value = 'all';
      scope.dispatchEvent(new Event('change'));
      const s = () => graph.frameStats();
      return untilFrame(() => s().nodes >= 2000 && s().placed, 30000).then((t) => (t < 0 ? -1 : t - t0));
    });
    say(`graph opened and "All notes" chosen at once, the whole graph built first: ${Math.round(openAll)} ms to the first frame with the nodes placed`);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Shift+G');
    await page.waitForFunction(() => document.getElementById('graph').open);
    await page.waitForFunction(() => document.querySelectorAll('#graph-list .graph-row').length > 0);
    await sleep(1000);
    const firstFrame = await allNotes();
    // Frames until the layout rests or 5 s pass: intervals and script time.
    const watchFrames = (ms) =>
      page.evaluate(async (limit) => {
        const graph = await import('/assets/graph.js');
        const before = graph.frameStats().frames;
        const stamps = [];
        await new Promise((resolve) => {
          const t0 = performance.now();
          const tick = (now) => {
            stamps.push(now);
            const p = graph.whereIs(graph.frameStats().first);
            if (now - t0 > limit || (p && p.settled && stamps.length > 10)) resolve();
            else requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        });
        const after = graph.frameStats();
        const intervals = stamps.slice(1).map((t, i) => t - stamps[i]);
        return { intervals, work: after.work.slice(after.work.length - Math.min(after.frames - before, after.work.length)) };
      }, ms);
    const frameSummary = ({ intervals, work }) => {
      const stat = (values) => {
        if (!values.length) return 'none';
        const v = [...values].sort((a, b) => a - b);
        return `median ${v[Math.floor(v.length / 2)].toFixed(1)}, 95th ${v[Math.floor(v.length * 0.95)].toFixed(1)}, worst ${v[v.length - 1].toFixed(1)}`;
      };
      return (
        `${intervals.length} frames: interval ${stat(intervals)} ms (${intervals.filter((d) => d > 17.5).length} over 17.5 ms); ` +
        `script a frame ${stat(work)} ms`
      );
    };
    const nodesDrawn = await page.evaluate(async () => (await import('/assets/graph.js')).frameStats().nodes);
    say(`graph, a note's graph shown, then "All notes" to the first frame with ${nodesDrawn} nodes placed: ${Math.round(firstFrame)} ms`);
    say('graph settling: ' + frameSummary(await watchFrames(5000)));
    const first = await page.evaluate(async () => {
      const graph = await import('/assets/graph.js');
      return graph.whereIs(graph.frameStats().first);
    });
    if (first) {
      await page.mouse.move(first.x, first.y);
      await page.mouse.down();
      const watching = watchFrames(3000);
      for (let i = 1; i <= 120; i++) {
        await page.mouse.move(first.x + i * 2, first.y + i);
        await sleep(16);
      }
      await page.mouse.up();
      say('graph dragging a node: ' + frameSummary(await watching));
    }
    await page.keyboard.press('Escape');
  } catch (err) {
    say('stopped: ' + String(err.message || err).split('\n')[0]);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    proc.kill('SIGTERM');
  }
}

const [binary, ...folders] = process.argv.slice(2);
if (!binary || !folders.length) {
  console.error('usage: node browser_bench.mjs QUIRELLE_BINARY FOLDER...');
  process.exit(2);
}
for (const dir of folders) await measureFolder(binary, dir);
