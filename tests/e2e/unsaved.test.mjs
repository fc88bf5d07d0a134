import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { apiResponse, noteText, setNoteText, openApp, openBrowser, startQuirelle, writeNotes } from './helpers.mjs';

// Holds back the server's answer to the first request that `matches` until
// `release()` is called. `arrived` resolves once that request was sent;
// `done` once its answer has reached the page (a test that ends before then
// would stop the server under the held request).
async function holdAnswer(page, matches) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let seen;
  const arrived = new Promise((resolve) => (seen = resolve));
  let answered;
  const done = new Promise((resolve) => (answered = resolve));
  let used = false;
  await page.route(
    () => true,
    async (route) => {
      const req = route.request();
      if (used || !matches(req)) return route.fallback();
      used = true;
      seen();
      // Fetched from here, outside the browser: the system's resolver may
      // not know the names under localhost that browsers resolve
      // themselves, so it goes to the loopback address.
      const url = new URL(req.url());
      url.hostname = '127.0.0.1';
      const response = await route.fetch({ url: url.href });
      await gate;
      await route.fulfill({ response });
      answered();
    },
  );
  return { arrived, release, done };
}

const where = (req) => new URL(req.url()).pathname;
const isSave = (req) => req.method() === 'POST' && where(req) === '/api/note';

// Two notes, Alpha newest (so it opens first).
function twoNotes(app) {
  writeNotes(app.dir, { 'Alpha.md': 'alpha\n', 'Beta.md': 'beta\n' });
  const older = new Date(Date.now() - 60000);
  fs.utimesSync(path.join(app.dir, 'Beta.md'), older, older);
}

async function typeAtEnd(page, text) {
  await page.click('#text');
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText(text);
}

// Every way of leaving the note: each asks first; declining keeps the text
// and the location, accepting goes on without the changes.
const leaving = [
  { name: 'another note', act: (page) => page.click('#list a[href="#/note/Beta.md"]') },
  { name: 'the start page', act: (page) => page.evaluate(() => (location.hash = '#/')) },
  { name: 'a #/new/ link', act: (page) => page.evaluate(() => (location.hash = '#/new/Gamma')) },
  { name: 'New note', act: (page) => page.click('#new') },
  {
    name: 'export',
    act: async (page) => {
      await page.click('#menu summary');
      await page.click('#export-md');
    },
  },
  {
    name: 'quit',
    act: async (page) => {
      await page.click('#menu summary');
      await page.click('#quit');
    },
  },
];

async function declineEachWayOut(page, app, text) {
  let requests = [];
  // Saves of the open note may be retried meanwhile; anything else counts.
  const watch = (req) => {
    if (isSave(req) && req.postDataJSON().id === 'Alpha.md') return;
    requests.push(req.method() + ' ' + where(req));
  };
  page.on('request', watch);
  for (const way of leaving) {
    requests = [];
    const asked = page.waitForEvent('dialog');
    // The dialog holds the page, so the action ends only once it is answered.
    const acted = way.act(page);
    const dialog = await asked;
    assert.equal(dialog.type(), 'confirm', way.name);
    assert.equal(dialog.message(), 'The open note has changes that could not be saved. Go on without them?');
    await dialog.dismiss();
    await acted;
    await page.waitForFunction(() => location.hash === '#/note/Alpha.md');
    assert.equal(await noteText(page), text, way.name);
    assert.equal(await page.inputValue('#title'), 'Alpha', way.name);
    // Nothing was created, exported or stopped.
    assert.deepEqual(
      requests.filter((r) => /^(POST \/api\/(note|quit)|GET \/api\/(note|export))$/.test(r)),
      [],
      way.name,
    );
  }
  page.off('request', watch);
  assert.equal(fs.existsSync(path.join(app.dir, 'Gamma.md')), false);
  assert.equal(fs.existsSync(path.join(app.dir, 'Untitled.md')), false);
}

test('leaving a note in conflict asks first, and staying keeps the text', async (t) => {
  const app = await startQuirelle(t);
  twoNotes(app);
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 409/] });
  await openApp(page, app);
  await page.waitForFunction(() => window.__qxText?.value() === 'alpha\n');

  // Another program changes the file before the typing is saved.
  const file = path.join(app.dir, 'Alpha.md');
  await typeAtEnd(page, 'MINE');
  fs.writeFileSync(file, 'from another program\n');
  const when = new Date(Date.now() + 5000);
  fs.utimesSync(file, when, when);
  await page.waitForSelector('#conflict:not([hidden])');

  await declineEachWayOut(page, app, 'alpha\nMINE');
  assert.equal(await page.isVisible('#conflict'), true);

  // A rename would move the file as the other program left it, without the
  // changes: it is refused and the title stays.
  let renames = 0;
  const countRenames = (req) => {
    if (where(req) === '/api/rename') renames++;
  };
  page.on('request', countRenames);
  await page.fill('#title', 'Renamed');
  await page.press('#title', 'Enter');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Save the changes first: the note was not renamed');
  page.off('request', countRenames);
  assert.equal(renames, 0);
  assert.equal(await page.inputValue('#title'), 'Alpha');
  assert.equal(await noteText(page), 'alpha\nMINE');

  // Going on drops the changes; the file on disk stays as the other
  // program left it.
  page.once('dialog', (d) => d.accept());
  await page.click('#list a[href="#/note/Beta.md"]', { noWaitAfter: true });
  await page.waitForFunction(() => document.getElementById('title').value === 'Beta');
  assert.equal(await page.isHidden('#conflict'), true);
  assert.equal(fs.readFileSync(file, 'utf8'), 'from another program\n');
  assert.deepEqual(errors, []);
});

test('leaving a note after a failed save asks first', async (t) => {
  const app = await startQuirelle(t);
  twoNotes(app);
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 500/, /disk full/] });
  await openApp(page, app);
  await page.waitForFunction(() => window.__qxText?.value() === 'alpha\n');

  const failing = (route) =>
    isSave(route.request())
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk full"}' })
      : route.fallback();
  const any = () => true;
  await page.route(any, failing);
  await typeAtEnd(page, 'typed');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Could not save');

  await declineEachWayOut(page, app, 'alpha\ntyped');

  // Once the server saves again, leaving saves first and asks nothing.
  await page.unroute(any, failing);
  // A retry refused before the route was lifted may still answer first.
  const saved = page.waitForResponse((res) => isSave(res.request()) && res.status() === 200);
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.message());
    d.dismiss();
  });
  await page.click('#list a[href="#/note/Beta.md"]');
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => document.getElementById('title').value === 'Beta');
  assert.deepEqual(asked, []);
  assert.equal(fs.readFileSync(path.join(app.dir, 'Alpha.md'), 'utf8'), 'alpha\ntyped');
  assert.deepEqual(errors, []);
});

// Plan (open first), Other and Gone; `saves` collects the bodies of saves.
async function threeNotes(t) {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Plan.md': '# Plan\n', 'Other.md': 'other\n', 'Gone.md': 'gone\n' });
  const older = new Date(Date.now() - 60000);
  fs.utimesSync(path.join(app.dir, 'Other.md'), older, older);
  fs.utimesSync(path.join(app.dir, 'Gone.md'), older, older);
  const { page, errors } = await openBrowser(t);
  const saves = [];
  page.on('request', (req) => {
    if (isSave(req)) saves.push(req.postDataJSON());
  });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan');
  return { app, page, errors, saves };
}

test('typing during a rename goes with the note to its new name', async (t) => {
  const { app, page, errors, saves } = await threeNotes(t);
  const rename = await holdAnswer(page, (req) => where(req) === '/api/rename');
  await page.fill('#title', 'Master plan');
  await page.press('#title', 'Enter');
  await rename.arrived;
  await typeAtEnd(page, 'typed during the rename');
  await page.waitForTimeout(1200); // past the automatic save's delay
  assert.deepEqual(saves, []);
  const saved = apiResponse(page, '/api/note', 'POST');
  rename.release();
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.deepEqual(
    saves.map((s) => s.id),
    ['Master plan.md'],
  );
  assert.equal(await page.evaluate(() => location.hash), '#/note/Master%20plan.md');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Master plan.md'), 'utf8'), '# Plan\ntyped during the rename');
  assert.equal(fs.existsSync(path.join(app.dir, 'Plan.md')), false);
  assert.deepEqual(errors, []);
});

test('a note clicked while a rename runs is where the user ends up', async (t) => {
  const { app, page, errors } = await threeNotes(t);
  // The clicked note is still loading when the rename answers.
  const rename = await holdAnswer(page, (req) => where(req) === '/api/rename');
  const other = await holdAnswer(page, (req) => req.method() === 'GET' && req.url().includes('id=Other.md'));
  await page.fill('#title', 'Final plan');
  await page.press('#title', 'Enter');
  await rename.arrived;
  await page.click('#list a[href="#/note/Other.md"]');
  await other.arrived;
  const renamed = apiResponse(page, '/api/rename');
  rename.release();
  await renamed;
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Renamed'));
  other.release();
  await page.waitForFunction(() => document.getElementById('title').value === 'Other');
  await page.waitForTimeout(300);
  assert.equal(await page.inputValue('#title'), 'Other');
  assert.equal(await page.evaluate(() => location.hash), '#/note/Other.md');
  assert.equal(fs.existsSync(path.join(app.dir, 'Final plan.md')), true);
  assert.deepEqual(errors, []);
});

test('typing during a delete does not bring the note back', async (t) => {
  const { app, page, errors, saves } = await threeNotes(t);
  await page.click('#list a[href="#/note/Gone.md"]');
  await page.waitForFunction(() => document.getElementById('title').value === 'Gone');
  const del = await holdAnswer(page, (req) => where(req) === '/api/delete');
  page.once('dialog', (d) => d.accept());
  await page.click('#delete');
  await del.arrived;
  await typeAtEnd(page, 'typed during the delete');
  await page.waitForTimeout(1200);
  const deleted = apiResponse(page, '/api/delete');
  del.release();
  assert.equal((await deleted).status(), 200);
  await page.waitForFunction(() => location.hash !== '#/note/Gone.md');
  await page.waitForTimeout(1200);
  assert.deepEqual(saves, []);
  assert.equal(fs.existsSync(path.join(app.dir, 'Gone.md')), false);
  assert.deepEqual(errors, []);
});

test('the save started as the page closes outlives it when small enough', async (t) => {
  const app = await startQuirelle(t);
  twoNotes(app);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => window.__qxText?.value() === 'alpha\n');
  await page.evaluate(() => {
    const send = window.fetch;
    window.__qxKeepalive = [];
    window.fetch = (url, init) => {
      if (init && init.method === 'POST' && url === '/api/note') window.__qxKeepalive.push(!!init.keepalive);
      return send(url, init);
    };
  });
  const closing = async (text) => {
    const saved = apiResponse(page, '/api/note', 'POST');
    await setNoteText(page, text);
    await page.evaluate(() => window.dispatchEvent(new Event('beforeunload', { cancelable: true })));
    assert.equal((await saved).status(), 200);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  };
  await closing('short');
  await closing('x'.repeat(70 * 1024));
  assert.deepEqual(await page.evaluate(() => window.__qxKeepalive), [true, false]);
  assert.deepEqual(errors, []);
});

test('closing the page while a save is under way asks first', async (t) => {
  const app = await startQuirelle(t);
  twoNotes(app);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => window.__qxText?.value() === 'alpha\n');
  // The automatic save reaches the server, but its answer is held: the
  // text is not known to be saved yet, and nothing was typed since.
  const save = await holdAnswer(page, isSave);
  await typeAtEnd(page, 'on its way');
  await save.arrived;
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saving…');
  // Without a question the page just closes, and the wait ends with it.
  const asked = page.waitForEvent('dialog').catch(() => null);
  await page.close({ runBeforeUnload: true });
  const dialog = await asked;
  if (!dialog) save.release();
  assert.ok(dialog, 'the page closed without asking');
  assert.equal(dialog.type(), 'beforeunload');
  await dialog.dismiss();
  // Staying lets the save finish as usual.
  save.release();
  await save.done;
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Alpha.md'), 'utf8'), 'alpha\non its way');
  assert.deepEqual(errors, []);
});

test('a new language reaches the tag list even when a later load finds the same tags', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Plain.md': 'no tags here\n' });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => document.querySelector('#tags .muted')?.textContent === 'No tags yet');
  // The load asked for by the language switch answers last, so it is
  // superseded by a plain reload (the window regaining focus).
  const relabel = await holdAnswer(page, (req) => where(req) === '/api/tags');
  await page.click('#menu summary');
  await page.selectOption('#lang', 'de');
  await relabel.arrived;
  const reloaded = apiResponse(page, '/api/tags');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await reloaded;
  relabel.release();
  await relabel.done;
  await page.waitForFunction(() => document.querySelector('#tags .muted')?.textContent === 'Noch keine Tags');
  assert.deepEqual(errors, []);
});
