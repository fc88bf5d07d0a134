import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, tempDir, writeNotes, once } from './helpers.mjs';

// A web server of someone else's on 127.0.0.1 that records the cookies it
// is sent.
async function otherServer(t) {
  const cookies = [];
  const server = http.createServer((req, res) => {
    cookies.push(req.headers.cookie || '');
    res.end('another server');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  return { port: server.address().port, cookies };
}

test('the session cookie reaches no other local server, and two copies in one browser keep their sessions', async (t) => {
  const one = await startQuirelle(t);
  const two = await startQuirelle(t);
  writeNotes(one.dir, { 'One.md': 'first copy\n' });
  writeNotes(two.dir, { 'Two.md': 'second copy\n' });
  const other = await otherServer(t);
  const { context, page, errors } = await openBrowser(t);

  // Both log in through their printed addresses, under names of their own.
  await openApp(page, one);
  const second = await context.newPage();
  await openApp(second, two);
  assert.match(new URL(page.url()).hostname, /^quirelle-\d+\.localhost$/);
  assert.notEqual(new URL(page.url()).host, new URL(second.url()).host);

  // The cookie holds neither key, and belongs to its own name only.
  const cookies = await context.cookies();
  assert.equal(cookies.length, 2);
  for (const c of cookies) {
    assert.equal(c.name, 'qx_session');
    assert.match(c.domain, /^quirelle-\d+\.localhost$/);
    for (const app of [one, two]) assert.notEqual(c.value, new URL(app.url).searchParams.get('token'));
  }

  // Typed addresses of another server on the same machine get no cookie.
  const third = await context.newPage();
  for (const host of ['127.0.0.1', 'localhost']) await third.goto(`http://${host}:${other.port}/`);
  // (The browser may ask for an icon too.)
  assert.ok(other.cookies.length >= 2);
  assert.deepEqual(other.cookies.filter((c) => c !== ''), []);

  // The first login was not undone by the second: both pages load again,
  // with their notes and pictures' cookie check.
  for (const [p, title] of [
    [page, 'One'],
    [second, 'Two'],
  ]) {
    const res = await p.reload();
    assert.equal(res.status(), 200);
    await p.waitForFunction((want) => document.getElementById('title').value === want, title);
  }
  assert.deepEqual(errors, []);
});

test('the browser opener gets a page only its user can read, never the login code', async (t) => {
  // A stand-in opener records its arguments; the test's browser then opens
  // what it was given, as a desktop's opener would.
  const bin = tempDir('qx-bin-');
  const run = tempDir('qx-run-');
  const record = path.join(bin, 'args');
  fs.writeFileSync(
    path.join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\n`,
    { mode: 0o700 },
  );
  t.after(() => {
    fs.rmSync(bin, { recursive: true, force: true });
    fs.rmSync(run, { recursive: true, force: true });
  });
  const app = await startQuirelle(t, undefined, {
    opener: true,
    env: { PATH: bin + ':' + process.env.PATH, XDG_RUNTIME_DIR: run },
  });
  const key = new URL(app.url).searchParams.get('token');
  for (let i = 0; i < 100 && !fs.existsSync(record); i++) await new Promise((r) => setTimeout(r, 50));
  const args = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
  assert.equal(args.length, 1);
  const file = args[0];
  assert.equal(path.dirname(path.dirname(file)), run);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
  const code = /token=([0-9a-f]{64})/.exec(fs.readFileSync(file, 'utf8'))[1];
  assert.notEqual(code, key);
  assert.equal(args[0].includes(code), false);

  // Opened from disk, the page logs in once and lands on the application.
  const { page, errors } = await openBrowser(t);
  await page.goto('file://' + file);
  await page.waitForSelector('#empty:not([hidden])');
  assert.match(new URL(page.url()).host, /^quirelle-\d+\.localhost:\d+$/);
  // Used up, the page is gone; a second use of the code is refused.
  for (let i = 0; i < 100 && fs.existsSync(path.dirname(file)); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(fs.existsSync(path.dirname(file)), false);
  const again = await page.goto(new URL('/auth?token=' + code, page.url()).href);
  assert.equal(again.status(), 403);
  assert.deepEqual(errors.filter((e) => !/status of 403/.test(e)), []);
});
