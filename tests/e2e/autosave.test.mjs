import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, apiResponse, writeNotes, cspViolations } from './helpers.mjs';

test('typing and then pausing saves the note exactly once', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Draft.md': 'first line\n', 'Other.md': 'other\n' });
  const older = new Date(Date.now() - 60000);
  fs.utimesSync(path.join(app.dir, 'Other.md'), older, older);
  const { page, errors } = await openBrowser(t);
  const saves = [];
  let tagLoads = 0;
  page.on('request', (req) => {
    const where = new URL(req.url()).pathname;
    if (req.method() === 'POST' && where === '/api/note') saves.push(req.postDataJSON());
    if (where === '/api/tags') tagLoads++;
  });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Draft');
  await page.waitForSelector('#tags .muted');
  const tagLoadsAtStart = tagLoads;

  const saved = apiResponse(page, '/api/note', 'POST');
  await page.click('#text');
  await page.keyboard.press('Control+End');
  // One input event, so the test cannot see a pause between keystrokes.
  await page.keyboard.insertText('second line');
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Draft.md'), 'utf8'), 'first line\nsecond line');
  // The preview followed the typing.
  await page.waitForFunction(() => document.getElementById('preview').textContent.includes('second line'));
  // The note's tags did not change, so the tag list was not fetched again.
  assert.equal(tagLoads, tagLoadsAtStart);

  // A save that adds a tag updates the tag list.
  const tagged = apiResponse(page, '/api/tags');
  await page.keyboard.insertText(' #fresh');
  assert.equal((await tagged).status(), 200);
  await page.waitForSelector('#tags a[href="#/tag/fresh"]');

  // Opening another note flushes pending changes: there are none left.
  await page.click('#list a[href="#/note/Other.md"]');
  await page.waitForFunction(() => document.getElementById('title').value === 'Other');
  assert.equal(saves.length, 2);
  assert.equal(saves[0].id, 'Draft.md');
  assert.notEqual(saves[0].mtime, '', 'an automatic save carries the time last seen');

  // Ctrl+S saves even without changes.
  const forced = apiResponse(page, '/api/note', 'POST');
  await page.keyboard.press('Control+s');
  assert.equal((await forced).status(), 200);
  assert.equal(saves.length, 3);
  assert.equal(saves[2].id, 'Other.md');

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});
