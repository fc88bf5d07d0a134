import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, apiResponse, writeNotes } from './helpers.mjs';

test('renaming a note updates the links in other notes', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, {
    'Plan.md': '# Plan\n',
    'Taken.md': 'taken\n',
    'Diary.md': 'Today: [[Plan]] and [[plan#Goals|goals]].\n',
  });
  const older = new Date(Date.now() - 60000);
  fs.utimesSync(path.join(app.dir, 'Diary.md'), older, older);
  fs.utimesSync(path.join(app.dir, 'Taken.md'), older, older);
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 409/] });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan');

  // A name that is taken keeps the old title.
  let renamed = apiResponse(page, '/api/rename');
  await page.fill('#title', 'Taken');
  await page.press('#title', 'Enter');
  assert.equal((await renamed).status(), 409);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'A note with this name already exists in the folder');
  assert.equal(await page.inputValue('#title'), 'Plan');

  // Blanks or the same title send nothing.
  let renames = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/rename') renames++;
  });
  await page.fill('#title', '   ');
  await page.press('#title', 'Enter');
  assert.equal(await page.inputValue('#title'), 'Plan');

  renamed = apiResponse(page, '/api/rename');
  await page.fill('#title', 'Master plan');
  await page.press('#title', 'Enter');
  assert.equal((await renamed).status(), 200);
  assert.equal(renames, 1);
  await page.waitForFunction(() => location.hash === '#/note/Master%20plan.md');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Renamed; links updated in 1 note(s)');
  assert.equal(await page.inputValue('#title'), 'Master plan');
  assert.equal(await page.textContent('#backlinks a'), 'Diary');
  assert.equal(fs.existsSync(path.join(app.dir, 'Plan.md')), false);
  assert.equal(fs.readFileSync(path.join(app.dir, 'Master plan.md'), 'utf8'), '# Plan\n');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Diary.md'), 'utf8'), 'Today: [[Master plan]] and [[Master plan#Goals|goals]].\n');
  await page.waitForSelector('#list a[href="#/note/Master%20plan.md"]');
  assert.deepEqual(errors, []);
});
