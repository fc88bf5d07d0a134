import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, cspViolations, screenshot, writeNotes } from './helpers.mjs';

// The titles listed beside the drawing, in the list's order.
const listed = (page) => page.$$eval('#graph-list .graph-name', (els) => els.map((e) => e.textContent));

// Where a node is drawn, once the layout has settled.
async function settledPoint(page, id) {
  const handle = await page.waitForFunction(async (nodeId) => {
    const graph = await import('/assets/graph.js');
    const p = graph.whereIs(nodeId);
    return p && p.settled ? p : null;
  }, id);
  return handle.jsonValue();
}

test('Graph draws the open note’s links, follows changes, and opens a note by click and by keyboard', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, {
    'Hub.md': 'See [[Alpha]], [[Beta]], [[Hub]] and [[Nowhere]]. #plan\n',
    'Alpha.md': 'Back to [[Hub]]; on to [[Work/Deep]].\n',
    'Beta.md': 'Nothing else.\n',
    'Work/Deep.md': 'Far away.\n',
    'Lone.md': 'No links at all.\n',
  });
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 404/] });
  await openApp(page, app);
  await page.evaluate(() => (location.hash = '#/note/' + encodeURIComponent('Hub.md')));
  await page.waitForFunction(() => document.getElementById('title').value === 'Hub');

  // One step: the note's links, a missing target among them, no self-link.
  await page.click('#text');
  await page.keyboard.press('Control+Shift+G');
  await page.waitForSelector('#graph[open]');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'graph-list');
  await page.selectOption('#graph-depth', '1');
  await page.waitForFunction(() => document.querySelectorAll('#graph-list .graph-row').length === 4);
  assert.deepEqual((await listed(page)).sort(), ['Alpha', 'Beta', 'Hub', 'Nowhere']);
  assert.equal(await page.$eval('#graph-list .missing .graph-where', (e) => e.textContent), 'no note yet');

  // Two steps reach Work/Deep through Alpha.
  await page.selectOption('#graph-depth', '2');
  await page.waitForFunction(() => document.querySelectorAll('#graph-list .graph-row').length === 5);
  assert.ok((await listed(page)).includes('Deep'));

  // Another program links Beta to Lone: the open graph takes it in.
  fs.writeFileSync(path.join(app.dir, 'Beta.md'), 'Now [[Lone]].\n');
  await page.waitForFunction(() => [...document.querySelectorAll('#graph-list .graph-name')].some((e) => e.textContent === 'Lone'));
  await screenshot(page, 'graph-note-light');

  // A click on a node opens its note and closes the dialog.
  const alpha = await settledPoint(page, 'Alpha.md');
  await page.mouse.move(alpha.x, alpha.y);
  await page.waitForFunction(() => !document.getElementById('graph-tip').hidden);
  assert.match(await page.textContent('#graph-tip'), /^Alpha · /);
  await page.mouse.click(alpha.x, alpha.y);
  await page.waitForFunction(() => !document.getElementById('graph').open);
  await page.waitForFunction(() => document.getElementById('title').value === 'Alpha');

  // The whole folder, narrowed to a folder; then by keyboard: the list
  // chooses and Enter opens.
  await page.keyboard.press('Control+Shift+G');
  await page.waitForSelector('#graph[open]');
  await page.selectOption('#graph-scope', 'all');
  await page.waitForFunction(() => document.querySelectorAll('#graph-list .graph-row').length === 6);
  await page.fill('#graph-filter', 'Work/');
  await page.waitForFunction(() => document.querySelectorAll('#graph-list .graph-row').length === 1);
  await page.fill('#graph-filter', 'no such words');
  await page.waitForFunction(() => document.getElementById('graph-message').textContent === 'No notes match.');
  await page.fill('#graph-filter', '#plan');
  // The tagged note and the target it links to that has no note.
  await page.waitForFunction(() => document.querySelectorAll('#graph-list .graph-row').length === 2);
  assert.deepEqual(await listed(page), ['Hub', 'Nowhere']);
  await page.focus('#graph-list');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('graph').open);
  await page.waitForFunction(() => document.getElementById('title').value === 'Hub');

  // Escape closes and gives the focus back.
  await page.click('#text');
  await page.keyboard.press('Control+Shift+G');
  await page.waitForSelector('#graph[open]');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('graph').open);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'text');

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('Graph of a note deleted while shown says so and keeps the others; dark and narrow', async (t) => {
  const app = await startQuirelle(t);
  const notes = { 'Centre.md': '' };
  for (let i = 0; i < 40; i++) notes[`N${i}.md`] = `[[Centre]] [[N${(i + 1) % 40}]]\n`;
  writeNotes(app.dir, notes);
  const { page, errors } = await openBrowser(t, { colorScheme: 'dark', viewport: { width: 420, height: 800 }, allowErrors: [/status of 404/] });
  await openApp(page, app);
  await page.evaluate(() => (location.hash = '#/note/' + encodeURIComponent('Centre.md')));
  await page.waitForFunction(() => document.getElementById('title').value === 'Centre');
  await page.keyboard.press('Control+Shift+G');
  await page.waitForFunction(() => document.querySelectorAll('#graph-list .graph-row').length === 41);
  await settledPoint(page, 'Centre.md');
  await screenshot(page, 'graph-note-dark-narrow');

  fs.unlinkSync(path.join(app.dir, 'Centre.md'));
  await page.waitForFunction(() => document.getElementById('graph-message').textContent === 'This note is no longer there.');
  assert.equal(await page.$$eval('#graph-list .graph-row', (els) => els.length), 41);
  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});
