// Two devices sharing one notes folder through a real sync engine, each with
// its own Quirelle and its own page: what one device does reaches the other
// page, concurrent edits lose no text, typing is never dropped when the
// engine replaces a note, and a device that was off catches up at start.
// Runs apart from the other browser tests (CTest: e2e_two_devices), as it
// needs the engine and takes longer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, noteText, setNoteText, writeNotes } from '../helpers.mjs';
import { haveSyncthing, startDevices, until } from './devices.mjs';

// The engine's own delay is about a second per change (its watcher's delay
// and a scan); the waits allow many times that on a loaded machine.
const kArrive = 30000;

/** The page's list of notes: identifiers, in order. */
const listed = (page) => page.$$eval('#list a[data-id]', (els) => els.map((e) => e.dataset.id));

/** One call to a device's Quirelle from its page, as the page makes them. */
function call(page, url, body) {
  return page.evaluate(
    async ([u, b]) => {
      const token = document.querySelector('meta[name="qx-token"]').content;
      const res = await fetch(u, {
        method: 'POST',
        headers: { 'X-Quirelle-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(b),
      });
      if (!res.ok) throw new Error(u + ' answered ' + res.status);
      return res.json();
    },
    [url, body],
  );
}

const read = (dir, id) => {
  try {
    return fs.readFileSync(path.join(dir, id), 'utf8');
  } catch {
    return null;
  }
};

/** Starts a device's Quirelle and its page, opened on the note `id`. */
async function device(t, dev, id, options = {}) {
  const app = await startQuirelle(t, dev.dir);
  const { page, errors } = await openBrowser(t, options);
  await openApp(page, app);
  await page.goto(new URL(app.url).origin + '/#/note/' + encodeURIComponent(id));
  await page.waitForFunction((want) => document.getElementById('title').value === want, id.replace(/\.md$/, ''));
  return { app, page, errors };
}

test('two devices through the sync engine', { skip: !haveSyncthing() && 'syncthing is not installed' }, async (t) => {
  const pair = await startDevices();
  t.after(pair.stop);
  const { a, b } = pair;
  writeNotes(a.dir, { 'Plan.md': '# Plan\n\nfirst line\n', 'Other.md': '# Other\n' });
  await until(() => read(b.dir, 'Plan.md') && read(b.dir, 'Other.md'), kArrive, 'the first notes to arrive');

  const allow = { allowErrors: [/status of 409/, /ERR_FAILED/] };
  const A = await device(t, a, 'Plan.md', allow);
  const B = await device(t, b, 'Plan.md', allow);
  for (const d of [A, B]) await d.page.waitForFunction(() => (window.__qxText?.value() ?? '').includes('first line'));

  await t.test('an edit on either device reloads the clean open note on the other in place', async () => {
    for (const [from, to, dir, word] of [
      [A, B, a.dir, 'from the laptop'],
      [B, A, b.dir, 'from the desktop'],
    ]) {
      const text = (await noteText(from.page)) + word + '\n';
      await setNoteText(from.page, text);
      await until(() => read(dir, 'Plan.md') === text, kArrive, 'the save');
      await to.page.waitForFunction((want) => (window.__qxText?.value() ?? '') === want, text, { timeout: kArrive });
      assert.equal(await to.page.isHidden('#conflict'), true);
    }
  });

  await t.test('a new note, a rename and a delete on either device reach the other page', async () => {
    for (const [from, to, name] of [
      [A, B, 'Laptop idea'],
      [B, A, 'Desktop idea'],
    ]) {
      const made = await call(from.page, '/api/note', { title: name, folder: '', body: '# ' + name + '\n' });
      const id = made.note.id;
      await to.page.waitForSelector(`#list a[data-id="${id}"]`, { timeout: kArrive });
      const renamed = await call(from.page, '/api/rename', { id, title: name + ' renamed' });
      await to.page.waitForSelector(`#list a[data-id="${renamed.id}"]`, { timeout: kArrive });
      await to.page.waitForSelector(`#list a[data-id="${id}"]`, { state: 'detached', timeout: kArrive });
      await call(from.page, '/api/delete', { id: renamed.id });
      await to.page.waitForSelector(`#list a[data-id="${renamed.id}"]`, { state: 'detached', timeout: kArrive });
    }
    for (const d of [A, B]) assert.deepEqual((await listed(d.page)).sort(), ['Other.md', 'Plan.md']);
  });

  await t.test('typing on a note the engine replaces is kept, with the conflict box, and the replaced text is in the history', async () => {
    const before = await noteText(B.page);
    // The desktop's saves fail until its page has seen the engine's change,
    // so that the typing is still unsaved when the engine replaces the file.
    const refuse = (route) => (route.request().method() === 'POST' ? route.abort() : route.continue());
    await B.page.route('**/api/note', refuse);
    await B.page.click('#text');
    await B.page.keyboard.press('Control+End');
    await B.page.keyboard.insertText('typed on the desktop\n');
    const fromLaptop = before + 'saved on the laptop\n';
    await setNoteText(A.page, fromLaptop);
    await B.page.waitForSelector('#conflict:not([hidden])', { timeout: kArrive });
    await B.page.unroute('**/api/note', refuse);
    assert.equal(await noteText(B.page), before + 'typed on the desktop\n');
    assert.equal(read(b.dir, 'Plan.md'), fromLaptop);
    // The text the engine replaced on the desktop is kept there.
    const versions = await B.page.evaluate(async () => {
      const token = document.querySelector('meta[name="qx-token"]').content;
      const h = await (await fetch('/api/history?id=Plan.md', { headers: { 'X-Quirelle-Token': token } })).json();
      const texts = [];
      for (const v of h.versions) {
        const url = '/api/history/version?id=' + encodeURIComponent(v.id) + '&version=' + encodeURIComponent(v.version);
        texts.push((await (await fetch(url, { headers: { 'X-Quirelle-Token': token } })).json()).body);
      }
      return texts;
    });
    assert.ok(versions.includes(before), 'the replaced text is among the desktop’s versions');
    // Keeping mine resolves it; the laptop gets the desktop's text.
    await B.page.click('#overwrite');
    await B.page.waitForSelector('#conflict', { state: 'hidden' });
    await A.page.waitForFunction((want) => (window.__qxText?.value() ?? '') === want, before + 'typed on the desktop\n', { timeout: kArrive });
  });

  await t.test('both devices saving one note at once lose no text', async () => {
    const start = await noteText(A.page);
    await until(async () => (await noteText(B.page)) === start && read(a.dir, 'Plan.md') === read(b.dir, 'Plan.md'), kArrive, 'the devices to agree');
    const mine = start + 'concurrent laptop line\n';
    const theirs = start + 'concurrent desktop line\n';
    await Promise.all([setNoteText(A.page, mine), setNoteText(B.page, theirs)]);
    // Each text ends up on both devices, as the note or as a conflict copy.
    const texts = (dir) =>
      fs
        .readdirSync(dir)
        .filter((f) => f.startsWith('Plan'))
        .map((f) => read(dir, f));
    for (const dir of [a.dir, b.dir]) {
      await until(() => {
        const all = texts(dir);
        return all.includes(mine) && all.includes(theirs);
      }, kArrive, 'both texts in ' + dir);
    }
    // Each page lists the copy and offers it on the note.
    for (const d of [A, B]) {
      await d.page.waitForSelector('#list a[data-id^="Plan.sync-conflict-"]', { timeout: kArrive });
      await d.page.waitForSelector('#copies:not([hidden])');
    }
  });

  await t.test('a device whose Quirelle was stopped catches up at its next start', async () => {
    await B.app.stop();
    writeNotes(a.dir, { 'While away.md': '# While away\n' });
    fs.rmSync(path.join(a.dir, 'Other.md'));
    await until(() => read(b.dir, 'While away.md') && read(b.dir, 'Other.md') === null, kArrive, 'the changes to reach the stopped device');
    const again = await device(t, b, 'While away.md');
    await again.page.waitForSelector('#list a[data-id="While away.md"]');
    assert.equal(await again.page.$('#list a[data-id="Other.md"]'), null);
    assert.equal(await noteText(again.page), '# While away\n');
    assert.deepEqual(again.errors, []);
    await again.app.stop();
  });

  // The engine's temporary files are hidden and never listed.
  const ids = await listed(A.page);
  assert.ok(!ids.some((id) => id.includes('.syncthing.')), ids.join(', '));
  assert.deepEqual(A.errors, []);
  // The programs end before their history folders are removed.
  await A.app.stop();
});
