import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, apiResponse, writeNotes, cspViolations } from './helpers.mjs';

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

test('keyboard: shortcuts, new note with its title selected, focus ring, delete', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Alpha.md': 'apple pie\n' });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Alpha');

  // Alt+N creates an untitled note and selects its title for typing.
  const created = apiResponse(page, '/api/note', 'POST');
  await page.keyboard.press('Alt+n');
  assert.equal((await created).status(), 200);
  await page.waitForFunction(() => document.getElementById('title').value === 'Untitled');
  await page.waitForFunction(() => document.activeElement.id === 'title');
  assert.equal(await page.evaluate(() => {
    const el = document.getElementById('title');
    return el.value.slice(el.selectionStart, el.selectionEnd);
  }), 'Untitled');
  // The keyboard focus ring shows.
  assert.equal(await page.$eval('#title', (el) => getComputedStyle(el).outlineStyle), 'solid');

  // Typing a title and Enter renames and moves on to the text.
  const renamed = apiResponse(page, '/api/rename');
  await page.keyboard.type('Shopping');
  await page.keyboard.press('Enter');
  assert.equal((await renamed).status(), 200);
  assert.equal(await focusedId(page), 'text');
  await page.waitForFunction(() => location.hash === '#/note/Shopping.md');

  // Ctrl+E cycles the editor modes and remembers the last one.
  assert.equal(await page.getAttribute('#panes', 'data-mode'), 'split');
  await page.keyboard.press('Control+e');
  assert.equal(await page.getAttribute('#panes', 'data-mode'), 'preview');
  await page.keyboard.press('Control+e');
  assert.equal(await page.getAttribute('#panes', 'data-mode'), 'edit');
  assert.equal(await page.isHidden('#preview'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('qx-mode')), 'edit');
  await page.keyboard.press('Control+e');

  // Ctrl+K, a query, Enter: the first result opens.
  await page.keyboard.press('Control+k');
  assert.equal(await focusedId(page), 'search');
  await page.keyboard.type('apple');
  await page.waitForFunction(() => /^1 found/.test(document.getElementById('list-title').textContent));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('title').value === 'Alpha');
  await page.press('#search', 'Escape');
  await page.waitForFunction(() => document.getElementById('list-title').textContent === 'Notes');

  // Delete asks first; declining keeps the note, accepting moves it to .trash.
  page.once('dialog', (d) => d.dismiss());
  await page.click('#delete');
  assert.equal(fs.existsSync(path.join(app.dir, 'Alpha.md')), true);
  page.once('dialog', (d) => {
    assert.equal(d.message(), 'Move “Alpha” to the .trash folder?');
    d.accept();
  });
  const deleted = apiResponse(page, '/api/delete');
  await page.click('#delete');
  assert.equal((await deleted).status(), 200);
  await page.waitForFunction(() => document.getElementById('title').value === 'Shopping');
  assert.equal(fs.existsSync(path.join(app.dir, 'Alpha.md')), false);
  assert.equal(fs.existsSync(path.join(app.dir, '.trash')), true);
  await page.waitForFunction(() => document.querySelectorAll('#list li').length === 1);

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});
