import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { apiResponse, cspViolations, noteText, openApp, openBrowser, startQuirelle, writeNotes } from './helpers.mjs';

// Every version kept in a program's history folder: file and text.
function keptVersions(stateDir) {
  return fs
    .readdirSync(stateDir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && e.name.endsWith('.md'))
    .map((e) => {
      const file = path.join(e.parentPath ?? e.path, e.name);
      return { file, text: fs.readFileSync(file, 'utf8') };
    });
}

// The rows of the History dialog's difference view, folds aside.
const diffRows = (page) =>
  page.$$eval('#history-diff .dl:not(.fold)', (els) => els.map((e) => e.textContent.replace(/\s+$/, '')));

const closed = (page) => page.waitForFunction(() => !document.getElementById('history').open);

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

test('History compares a kept version with the text and restores it through the ordinary save', async (t) => {
  const app = await startQuirelle(t);
  const file = path.join(app.dir, 'Plan.md');
  writeNotes(app.dir, { 'Plan.md': 'Goals\nold line\n' });
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 404/] });
  const saves = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/note') saves.push(r.postDataJSON());
  });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan');

  // Nothing kept yet: the dialog says so, and Escape puts the focus back.
  await page.click('#text');
  await page.keyboard.press('Control+Shift+H');
  await page.waitForSelector('#history[open]');
  await page.waitForFunction(() => document.getElementById('history-message').textContent.startsWith('No earlier'));
  assert.equal(await focusedId(page), 'history-list');
  assert.equal(await page.isDisabled('#history-restore'), true);
  await page.keyboard.press('Escape');
  await closed(page);
  assert.equal(await focusedId(page), 'text');

  // The first save keeps the text before it.
  let saved = apiResponse(page, '/api/note', 'POST');
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText('Goals\nnew line\n');
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');

  // From the menu: the newest version is selected and compared with the text.
  await page.click('#menu summary');
  await page.click('#history-open');
  await page.waitForSelector('#history-option-0[aria-selected="true"]');
  assert.equal(await page.$$eval('#history-list [role="option"]', (els) => els.length), 1);
  assert.match(await page.textContent('#history-option-0 .history-why'), /^saved$/);
  assert.notEqual(await page.textContent('#history-option-0 .history-time'), '');
  await page.waitForSelector('#history-diff .dl.add');
  assert.deepEqual(await diffRows(page), [' Goals', '−old line', '+new line']);
  assert.match(await page.textContent('#history-legend'), /^− the version of .+ \+ your text$/);

  // Enter restores: the old text is an unsaved change, saved by the ordinary
  // checked save, which asks to keep the text it replaces.
  const before = saves.length;
  saved = apiResponse(page, '/api/note', 'POST');
  await page.keyboard.press('Enter');
  await closed(page);
  assert.equal(await noteText(page), 'Goals\nold line\n');
  assert.equal(await focusedId(page), 'text');
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(saves.length, before + 1);
  assert.equal(saves[before].body, 'Goals\nold line\n');
  assert.equal(saves[before].keep, '1');
  assert.notEqual(saves[before].mtime, '', 'checked against the file last seen');
  assert.equal(fs.readFileSync(file, 'utf8'), 'Goals\nold line\n');
  const kept = keptVersions(app.stateDir).map((v) => v.text);
  assert.deepEqual(kept.sort(), ['Goals\nnew line\n', 'Goals\nold line\n']);

  // The replaced text is the newest version now. A version thinned away
  // while the dialog is open says so when chosen.
  await page.keyboard.press('Control+Shift+H');
  await page.waitForSelector('#history-option-1');
  await page.waitForSelector('#history-diff .dl.add');
  assert.deepEqual(await diffRows(page), [' Goals', '−new line', '+old line']);
  const oldest = keptVersions(app.stateDir).find((v) => v.text === 'Goals\nold line\n');
  fs.rmSync(oldest.file);
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.getElementById('history-diff').textContent.includes('removed by thinning'));
  assert.equal(await page.isDisabled('#history-restore'), true);
  await page.keyboard.press('ArrowUp');
  await page.waitForSelector('#history-diff .dl.add');
  assert.equal(await page.isDisabled('#history-restore'), false);
  await page.keyboard.press('Escape');
  await closed(page);

  // The restore was typing as far as the text area knows: undo takes it back.
  saved = apiResponse(page, '/api/note', 'POST');
  await page.keyboard.press('Control+Z');
  assert.equal(await noteText(page), 'Goals\nnew line\n');
  assert.equal((await saved).status(), 200);
  assert.equal(saves.at(-1).keep, undefined, 'only the restore asks to keep');

  assert.deepEqual(errors, []);
  assert.deepEqual(await cspViolations(page), []);
});

test("another program's change offers the text it replaced in the status line", async (t) => {
  const app = await startQuirelle(t);
  const file = path.join(app.dir, 'Log.md');
  writeNotes(app.dir, { 'Log.md': 'kept by hand\n' });
  const { page, errors } = await openBrowser(t, { colorScheme: 'dark' });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Log');
  await page.click('#text');

  fs.writeFileSync(file, 'rewritten elsewhere\n');
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(file, later, later);
  await page.waitForFunction(() => window.__qxText?.value() === 'rewritten elsewhere\n');
  await page.waitForSelector('#status .status-action');
  assert.equal(await page.textContent('#status'), 'Updated from disk Show the earlier version');

  await page.click('#status .status-action');
  await page.waitForSelector('#history-option-0[aria-selected="true"]');
  assert.match(await page.textContent('#history-option-0 .history-why'), /^changed by another program$/);
  await page.waitForSelector('#history-diff .dl.add');
  assert.deepEqual(await diffRows(page), ['−kept by hand', '+rewritten elsewhere']);
  assert.equal(await page.isDisabled('#history-restore'), false);
  await page.keyboard.press('Escape');
  await closed(page);
  assert.equal(await focusedId(page), 'text');
  assert.equal(await noteText(page), 'rewritten elsewhere\n');

  assert.deepEqual(errors, []);
  assert.deepEqual(await cspViolations(page), []);
});
