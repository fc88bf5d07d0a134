import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQuirelle, openBrowser, openApp, writeNotes } from './helpers.mjs';

// The accessible labels of the search box, the title, the text area and the
// mode group.
const labels = (page) =>
  page.evaluate(() => ['#search', '#title', '#text', '.modes'].map((s) => document.querySelector(s).getAttribute('aria-label')));

test('choosing a language relabels the page at once and survives a reload', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Note.md': 'text #tag\n' });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  assert.equal(await page.textContent('#new'), 'New note');
  assert.equal(await page.textContent('#import'), 'Import files…');
  assert.deepEqual(await labels(page), ['Search', 'Title', 'Note text', 'Mode']);

  await page.click('#menu summary');
  await page.selectOption('#lang', 'de');
  assert.equal(await page.textContent('#new'), 'Neue Notiz');
  assert.equal(await page.getAttribute('#search', 'placeholder'), 'Notizen durchsuchen  (Strg+K)');
  assert.equal(await page.textContent('[data-mode="preview"]'), 'Vorschau');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.deepEqual(await labels(page), ['Suche', 'Titel', 'Notiztext', 'Modus']);
  await page.waitForFunction(() => document.getElementById('list-title').textContent === 'Notizen');
  await page.waitForFunction(() => document.getElementById('info').textContent.startsWith('Notizordner: '));

  await page.reload();
  await page.waitForSelector('#editor:not([hidden])');
  assert.equal(await page.textContent('#new'), 'Neue Notiz');
  assert.equal(await page.inputValue('#lang'), 'de');
  assert.equal(await page.evaluate(() => localStorage.getItem('qx-lang')), 'de');

  await page.click('#menu summary');
  await page.selectOption('#lang', 'ru');
  assert.equal(await page.textContent('#quit'), 'Закрыть Квирель');
  assert.equal(await page.textContent('#new'), 'Новая заметка');
  assert.deepEqual(await labels(page), ['Поиск', 'Название', 'Текст заметки', 'Режим']);
  assert.deepEqual(errors, []);
});
