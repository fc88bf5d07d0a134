// Shared fixtures for the browser tests: a Quirelle process on a fresh notes
// folder, and a headless Chromium with a fresh profile that records console
// errors and content-security-policy violations.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { chromium } from 'playwright-core';

export const binary = process.env.QUIRELLE_BIN || '';
const chromiumPath = process.env.QUIRELLE_CHROMIUM || '/usr/bin/chromium';
const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const screenshotDir = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Writes notes into a folder: an object from identifier to text.
export function writeNotes(dir, notes) {
  for (const [id, text] of Object.entries(notes)) {
    const file = path.join(dir, id);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
}

// Starts Quirelle on `dir` (a fresh temporary folder when not given) and
// resolves once it has printed the address to open. With `opener`, the
// program opens the browser itself (the environment `env` added), as
// without -no-browser.
export async function startQuirelle(t, dir, { opener = false, env = {} } = {}) {
  if (!binary) throw new Error('QUIRELLE_BIN is not set');
  const ownDir = !dir;
  const notesDir = dir || tempDir('qx-notes-');
  const args = ['-port', '0', '-dir', notesDir];
  if (!opener) args.unshift('-no-browser');
  // Earlier versions go to a folder of the test's own, never the home's.
  const stateDir = tempDir('qx-state-');
  const proc = spawn(binary, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, XDG_STATE_HOME: stateDir, ...env },
  });
  const app = { proc, dir: notesDir, stateDir, stdout: '', stderr: '', url: '', exitCode: null };
  app.exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      app.exitCode = code === null ? signal : code;
      resolve(app.exitCode);
    });
  });
  proc.stderr.on('data', (d) => {
    app.stderr += d;
  });
  app.url = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      app.stdout += d;
      const m = /^Open in the browser: (\S+)$/m.exec(app.stdout);
      if (m) resolve(m[1]);
    });
    proc.on('error', reject);
    proc.on('exit', () => reject(new Error('quirelle ended before printing its address:\n' + app.stdout + app.stderr)));
  });
  app.stop = async () => {
    if (app.exitCode === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await app.exited;
      clearTimeout(timer);
    }
    if (ownDir) fs.rmSync(notesDir, { recursive: true, force: true });
    // Only once the program ended: its history thread may still be writing.
    fs.rmSync(stateDir, { recursive: true, force: true });
  };
  t.after(app.stop);
  return app;
}

// Launches Chromium with a fresh profile and opens one page. `errors` collects
// console errors, uncaught exceptions and CSP violations; `allowErrors` lists
// patterns of console errors a test expects (such as a 409 it provokes).
export async function openBrowser(t, options = {}) {
  const profile = tempDir('qx-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    viewport: options.viewport || { width: 1280, height: 800 },
    colorScheme: options.colorScheme || 'light',
    locale: options.locale || 'en-GB',
    acceptDownloads: true,
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  context.setDefaultTimeout(15000);
  const errors = [];
  const allow = options.allowErrors || [];
  const watch = (p) => {
    p.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (allow.some((re) => re.test(text))) return;
      errors.push('console: ' + text);
    });
    p.on('pageerror', (err) => errors.push('page error: ' + err.message));
  };
  const existing = context.pages()[0];
  if (existing) watch(existing);
  context.on('page', watch);
  await context.addInitScript(() => {
    window.__qxHashes = [];
    window.addEventListener('hashchange', (e) => window.__qxHashes.push(new URL(e.newURL).hash));
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__qxCsp = window.__qxCsp || [];
      window.__qxCsp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
    // The application's editor module, the one instance the page uses, for
    // reading the note text: the editor draws only the lines in view.
    document.addEventListener('DOMContentLoaded', () => {
      if (!document.querySelector('meta[name="qx-token"]')) return;
      import('/assets/text.js').then((m) => {
        window.__qxText = m;
      });
    });
  });
  const page = existing || (await context.newPage());
  return { context, page, errors };
}

// Opens the application through the printed address (which logs in and
// lands on the page) and waits until it has shown the empty page or a note.
export async function openApp(page, app) {
  const res = await page.goto(app.url);
  if (!res || !res.ok()) throw new Error('the application page answered ' + (res ? res.status() : 'nothing'));
  await page.waitForSelector('#empty:not([hidden]), #editor:not([hidden])');
}

// The open note's whole text as the editor holds it.
export async function noteText(page) {
  await page.waitForFunction(() => window.__qxText && window.__qxText.isReady());
  return page.evaluate(() => window.__qxText.value());
}

// Replaces the open note's whole text as typing would (filling the editor
// through the browser's own editing would bring its inline styles along).
export async function setNoteText(page, text) {
  await page.waitForFunction(() => window.__qxText && window.__qxText.isReady());
  await page.evaluate((t) => {
    window.__qxText.focus();
    window.__qxText.replaceAll(t);
  }, text);
}

// Puts the cursor at an offset of the note text, focused.
export async function placeCursor(page, at) {
  await page.waitForFunction(() => window.__qxText && window.__qxText.isReady());
  await page.evaluate((pos) => {
    window.__qxText.focus();
    window.__qxText.select(pos, pos);
  }, at);
}

export async function cspViolations(page) {
  return page.evaluate(() => window.__qxCsp || []);
}

// Resolves with the next API answer for `pathname` (and method, when given).
export function apiResponse(page, pathname, method) {
  return page.waitForResponse((res) => {
    const u = new URL(res.url());
    return u.pathname === pathname && (!method || res.request().method() === method);
  });
}

// The names of the entries of a ZIP archive, read from its central directory.
export function zipNames(bytes) {
  const buf = Buffer.from(bytes);
  let end = -1;
  for (let i = buf.length - 22; i >= Math.max(0, buf.length - 65557); i--) {
    if (buf.readUInt32LE(i) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error('not a ZIP archive');
  const count = buf.readUInt16LE(end + 10);
  let pos = buf.readUInt32LE(end + 16);
  const names = [];
  for (let n = 0; n < count; n++) {
    if (buf.readUInt32LE(pos) !== 0x02014b50) throw new Error('broken central directory');
    const nameLen = buf.readUInt16LE(pos + 28);
    const extraLen = buf.readUInt16LE(pos + 30);
    const commentLen = buf.readUInt16LE(pos + 32);
    names.push(buf.toString('utf8', pos + 46, pos + 46 + nameLen));
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return names;
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png') });
}

export { once };
