import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { apiResponse, noteText, openApp, openBrowser, startQuirelle, writeNotes } from './helpers.mjs';

// Another program rewrites the file and moves its time, so the store sees it
// changed whatever the file system's time resolution is.
function editOnDisk(file, text, secondsAhead) {
  fs.writeFileSync(file, text);
  const when = new Date(Date.now() + secondsAhead * 1000);
  fs.utimesSync(file, when, when);
}

// Types `text` and has another program change the file before the typing
// is saved: the conflict box shows, whether the page hears of the change
// first or its save is refused.
async function typeUntilConflict(page, file, diskText, secondsAhead, text) {
  await page.click('#text');
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText(text);
  editOnDisk(file, diskText, secondsAhead);
  await page.waitForSelector('#conflict:not([hidden])');
  assert.match(await page.textContent('#status'), /^(Could not save|Not saved yet)$/);
}

test('a change on disk during editing shows the conflict box; both choices resolve it', async (t) => {
  const app = await startQuirelle(t);
  const file = path.join(app.dir, 'Shared.md');
  writeNotes(app.dir, { 'Shared.md': 'original\n' });
  // The 409 answers are expected here; Chromium logs each as a failed load.
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 409/] });
  await openApp(page, app);
  await page.waitForFunction(() => window.__qxText?.value() === 'original\n');

  // Keep mine: the editor's text overwrites the file.
  await typeUntilConflict(page, file, 'from another program\n', 5, 'mine');
  assert.equal(await noteText(page), 'original\nmine');
  assert.equal(fs.readFileSync(file, 'utf8'), 'from another program\n');

  // Typing while the box is shown only marks the note unsaved: no automatic
  // save runs (it would be refused again) until the user chooses.
  let saves = 0;
  const countSaves = (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/note') saves++;
  };
  page.on('request', countSaves);
  await page.keyboard.insertText(' more');
  // Longer than the automatic save's delay: a save would have been sent.
  await page.waitForTimeout(1500);
  page.off('request', countSaves);
  assert.equal(saves, 0);
  assert.equal(await page.isVisible('#conflict'), true);
  assert.match(await page.textContent('#status'), /^(Could not save|Not saved yet)$/);
  assert.equal(await noteText(page), 'original\nmine more');
  const overwrite = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/note');
  await page.click('#overwrite');
  const req = await overwrite;
  assert.equal(req.postDataJSON().mtime, '');
  assert.equal((await req.response()).status(), 200);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(await page.isHidden('#conflict'), true);
  assert.equal(fs.readFileSync(file, 'utf8'), 'original\nmine more');

  // Load the version on disk: the editor shows the other program's text.
  await typeUntilConflict(page, file, 'second outside edit\n', 10, ' again');
  // Leaving now asks first, since the changes are not saved.
  const leaving = page.waitForEvent('dialog');
  await page.close({ runBeforeUnload: true });
  const dialog = await leaving;
  assert.equal(dialog.type(), 'beforeunload');
  await dialog.dismiss();
  const reloaded = apiResponse(page, '/api/note', 'GET');
  await page.click('#reload');
  assert.equal((await reloaded).status(), 200);
  await page.waitForFunction(() => window.__qxText?.value() === 'second outside edit\n');
  assert.equal(await page.isHidden('#conflict'), true);
  assert.equal(fs.readFileSync(file, 'utf8'), 'second outside edit\n');
  assert.deepEqual(errors, []);
});
