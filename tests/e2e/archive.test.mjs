import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startQuirelle, openBrowser, openApp, apiResponse, zipNames, tempDir } from './helpers.mjs';

async function importThroughMenu(page, files) {
  await page.click('#menu summary');
  const chooser = page.waitForEvent('filechooser');
  await page.click('#import');
  assert.equal(await page.isHidden('.menu-panel'), true, 'the menu closes');
  const answer = apiResponse(page, '/api/import', 'POST');
  await (await chooser).setFiles(files);
  const res = await answer;
  assert.equal(res.status(), 200);
  return res.json();
}

test('imported notes come back in the Markdown export, which imports again elsewhere', async (t) => {
  const app = await startQuirelle(t);
  const { context, page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForSelector('#empty:not([hidden])');

  const report = await importThroughMenu(page, [
    { name: 'Recipes.md', mimeType: 'text/markdown', buffer: Buffer.from('# Recipes\n\nBread #baking\n') },
    { name: 'Shopping list.txt', mimeType: 'text/plain', buffer: Buffer.from('milk\r\neggs\r\n') },
    { name: 'photo.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([1, 2, 3]) },
  ]);
  assert.deepEqual(report.imported.sort(), ['Recipes.md', 'Shopping list.md']);
  assert.deepEqual(report.skipped, ['photo.bin']);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Imported: 2, skipped: 1');
  await page.waitForFunction(() => document.querySelectorAll('#list li').length === 2);
  await page.waitForSelector('#tags a[href="#/tag/baking"]');
  assert.equal(await page.inputValue('#import-file'), '', 'the file chooser is cleared');

  await page.click('#menu summary');
  const download = page.waitForEvent('download');
  await page.click('#export-md');
  const file = await download;
  assert.match(file.suggestedFilename(), /^quirelle-\d{4}-\d{2}-\d{2}-md\.zip$/);
  const zipPath = path.join(tempDir('qx-export-'), file.suggestedFilename());
  t.after(() => fs.rmSync(path.dirname(zipPath), { recursive: true, force: true }));
  await file.saveAs(zipPath);
  assert.deepEqual(zipNames(fs.readFileSync(zipPath)).sort(), ['Recipes.md', 'Shopping list.md']);

  // A second, empty notes folder takes the archive back in.
  const other = await startQuirelle(t);
  const page2 = await context.newPage();
  await openApp(page2, other);
  await page2.waitForSelector('#empty:not([hidden])');
  const again = await importThroughMenu(page2, [zipPath]);
  assert.deepEqual(again.imported.sort(), ['Recipes.md', 'Shopping list.md']);
  await page2.waitForFunction(() => document.querySelectorAll('#list li').length === 2);
  assert.equal(fs.readFileSync(path.join(other.dir, 'Recipes.md'), 'utf8'), '# Recipes\n\nBread #baking\n');
  assert.equal(fs.readFileSync(path.join(other.dir, 'Shopping list.md'), 'utf8'), 'milk\neggs\n');

  // The HTML export downloads as well, and its pages work from disk.
  await page.click('#menu summary');
  const htmlDownload = page.waitForEvent('download');
  await page.click('#export-html');
  const htmlFile = await htmlDownload;
  assert.match(htmlFile.suggestedFilename(), /^quirelle-\d{4}-\d{2}-\d{2}-html\.zip$/);
  const site = tempDir('qx-site-');
  t.after(() => fs.rmSync(site, { recursive: true, force: true }));
  await htmlFile.saveAs(path.join(site, 'site.zip'));
  execFileSync('unzip', ['-q', 'site.zip', '-d', 'out'], { cwd: site });
  const offline = await context.newPage();
  const offlineErrors = [];
  offline.on('pageerror', (e) => offlineErrors.push(String(e)));
  offline.on('console', (m) => { if (m.type() === 'error') offlineErrors.push(m.text()); });
  await offline.goto('file://' + path.join(site, 'out', 'index.html'));
  await offline.click('a:text-is("Recipes")');
  await offline.waitForURL(/Recipes\.html$/);
  assert.equal(await offline.textContent('h1'), 'Recipes');
  const color = await offline.evaluate(() => getComputedStyle(document.body).color);
  assert.notEqual(color, '', 'the stylesheet applies');
  assert.deepEqual(offlineErrors, []);
  assert.deepEqual(errors, []);
});
