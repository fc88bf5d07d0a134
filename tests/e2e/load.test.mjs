import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQuirelle, openBrowser, openApp, cspViolations, writeNotes, tempDir } from './helpers.mjs';

test('an empty folder loads the empty page without errors and with the other sections hidden', async (t) => {
  const app = await startQuirelle(t);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);

  assert.equal(await page.isVisible('#empty'), true);
  for (const id of ['#editor', '#conflict', '#toast', '#import-file']) {
    assert.equal(await page.isHidden(id), true, id + ' should be hidden');
  }
  // The page as served carries the key and version instead of placeholders.
  const html = await page.content();
  assert.doesNotMatch(html, /\{\{TOKEN\}\}|\{\{VERSION\}\}/);
  assert.match(await page.getAttribute('meta[name="qx-token"]', 'content'), /^[0-9a-f]{64}$/);
  // The same version as the program reports.
  const info = await page.evaluate(async () => {
    const key = document.querySelector('meta[name="qx-token"]').content;
    return (await fetch('/api/info', { headers: { 'X-Quirelle-Token': key } })).json();
  });
  assert.match(info.version, /^\d+\.\d+\.\d+$/);
  assert.equal(await page.getAttribute('meta[name="qx-version"]', 'content'), info.version);
  assert.equal(await page.textContent('#list-title'), 'Notes');
  assert.equal(await page.textContent('#tags'), 'No tags yet');
  await page.waitForFunction(() => document.getElementById('empty-dir').textContent.startsWith('Notes folder: '));

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('a folder with notes opens the newest note, its preview and backlinks', async (t) => {
  const dir = tempDir('qx-notes-');
  t.after(() => import('node:fs').then((fs) => fs.rmSync(dir, { recursive: true, force: true })));
  writeNotes(dir, {
    'Older.md': 'Points to [[Newest#Second part]].\n',
    'Newest.md':
      '# Newest\n\nText with #idea. Jump to [[#Second part]].\n\n| Item | Qty |\n|:--|--:|\n| rye | 50 g |\n\n' +
      'Filler paragraph.\n\n'.repeat(40) +
      '## Second part\n\nMore.\n',
  });
  const older = new Date(Date.now() - 86400000 * 3);
  (await import('node:fs')).utimesSync(`${dir}/Older.md`, older, older);
  const app = await startQuirelle(t, dir);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);

  await page.waitForFunction(() => location.hash === '#/note/Newest.md');
  assert.equal(await page.inputValue('#title'), 'Newest');
  assert.equal(await page.title(), 'Newest — Quirelle');
  assert.equal(await page.isVisible('#empty'), false);
  assert.equal(await page.textContent('#preview h2'), 'Second part');
  assert.equal(await page.textContent('#backlinks a'), 'Older');
  // Column alignment shows although the page allows no inline styles.
  assert.equal(await page.$eval('#preview td:last-child', (td) => getComputedStyle(td).textAlign), 'right');
  assert.equal(await page.textContent('#list a.active .t'), 'Newest');
  assert.equal(await page.textContent('#count'), '2');
  // A link to a heading of the same note scrolls the preview and keeps the location.
  const headingId = await page.getAttribute('#preview h2', 'id');
  assert.equal(await page.getAttribute('#preview a.wikilink', 'href'), '#' + headingId);
  assert.equal(await page.$eval('#preview', (p) => p.scrollTop), 0);
  const hashesBefore = await page.evaluate(() => window.__qxHashes.length);
  await page.click('#preview a.wikilink');
  await page.waitForFunction(() => document.getElementById('preview').scrollTop > 0);
  assert.equal(new URL(page.url()).hash, '#/note/Newest.md');
  assert.equal(await page.evaluate(() => window.__qxHashes.length), hashesBefore);

  await page.waitForSelector('#tags a[href="#/tag/idea"]');
  assert.equal(await page.textContent('#tags a'), '#idea 1');

  // A link to a heading of another note opens it at that heading.
  await page.click('#list a[href="#/note/Older.md"]');
  await page.waitForFunction(() => document.getElementById('title').value === 'Older');
  assert.equal(await page.textContent('#backlinks li'), 'No other note links here yet.');
  await page.click('#preview a');
  await page.waitForFunction(() => document.getElementById('title').value === 'Newest');

  // A note written by another program shows up when the window regains focus
  // (the server rescans at most once a second, so focus is given repeatedly).
  writeNotes(dir, { 'Outside.md': 'written elsewhere #outside\n' });
  await page.waitForFunction(
    () => {
      window.dispatchEvent(new Event('focus'));
      return Array.from(document.querySelectorAll('#list .t')).some((e) => e.textContent === 'Outside');
    },
    null,
    { polling: 250 },
  );
  await page.waitForSelector('#tags a[href="#/tag/outside"]');
  assert.equal(await page.inputValue('#title'), 'Newest');

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});
