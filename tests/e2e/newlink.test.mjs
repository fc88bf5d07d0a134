import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, apiResponse, writeNotes } from './helpers.mjs';

test('following a link to a missing note creates it and leaves no #/new/ entry in the history', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Start.md': 'See [[Fresh idea]] later.\n' });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForSelector('#preview a.missing');
  assert.equal(await page.getAttribute('#preview a.missing', 'href'), '#/new/Fresh%20idea');

  const created = apiResponse(page, '/api/note', 'POST');
  await page.click('#preview a.missing');
  const answer = await (await created).json();
  assert.equal(answer.note.title, 'Fresh idea');
  await page.waitForFunction(() => document.getElementById('title').value === 'Fresh idea');
  assert.equal(new URL(page.url()).hash, '#/note/' + encodeURIComponent(answer.note.id));
  assert.equal(fs.readFileSync(path.join(app.dir, answer.note.id), 'utf8'), '# Fresh idea\n\n');

  // Going back never returns to the #/new/ location, so nothing is created twice.
  await page.goBack();
  await page.waitForFunction(() => location.hash.startsWith('#/note/'));
  const notes = fs.readdirSync(app.dir).filter((f) => f.endsWith('.md')).sort();
  assert.deepEqual(notes, ['Fresh idea.md', 'Start.md']);
  const hashes = await page.evaluate(() => window.__qxHashes);
  assert.equal(hashes.filter((h) => h.startsWith('#/new/')).length, 1, 'only the click itself visits #/new/: ' + hashes);
  assert.deepEqual(errors, []);
});
