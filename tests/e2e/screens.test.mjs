import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQuirelle, openBrowser, openApp, screenshot, cspViolations } from './helpers.mjs';

// Creates the sample notes through the empty page, checks them, and takes
// screenshots of the main screens in both colour schemes and both widths
// (written to screenshots/, for people to look at).
test('sample notes and the main screens in light and dark, wide and narrow', async (t) => {
  const app = await startQuirelle(t);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForSelector('#empty:not([hidden])');
  await page.waitForFunction(() => document.getElementById('empty-dir').textContent !== '');
  const shots = [];
  const shoot = async (name) => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [1280, 600]) {
        await page.setViewportSize({ width, height: width > 700 ? 800 : 900 });
        await screenshot(page, `${name}-${scheme}-${width}`);
        shots.push(name);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 800 });
  };
  await shoot('empty');

  await page.click('#samples');
  await page.waitForFunction(() => document.getElementById('title').value === 'Welcome');
  await page.waitForFunction(() => document.querySelectorAll('#list li').length === 3);
  const titles = await page.$$eval('#list .t', (els) => els.map((e) => e.textContent).sort());
  assert.deepEqual(titles, ['Flour suppliers', 'Sourdough log', 'Welcome']);
  assert.equal(await page.$$eval('#preview a.missing', (els) => els.length), 1);
  assert.equal(await page.$$eval('#preview li.task', (els) => els.length), 2);
  assert.equal(await page.textContent('#backlinks a'), 'Sourdough log');
  await page.waitForSelector('#tags a[href="#/tag/baking"]');
  await shoot('note');

  await page.click('#preview a[href="#/note/Sourdough%20log.md"]');
  await page.waitForFunction(() => document.getElementById('title').value === 'Sourdough log');
  assert.equal(await page.$$eval('#preview table tr', (els) => els.length), 4);
  await page.click('[data-mode="preview"]');
  assert.equal(await page.isHidden('#text'), true);
  assert.equal(await page.getAttribute('[data-mode="preview"]', 'aria-pressed'), 'true');
  await shoot('preview');
  await page.click('[data-mode="split"]');

  // Ctrl+K focuses the search box; results carry highlighted snippets.
  await page.keyboard.press('Control+k');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  await page.keyboard.type('flour');
  await page.waitForFunction(() => /^\d+ found · \d+\.\d ms$/.test(document.getElementById('list-title').textContent));
  await page.waitForSelector('#list .s mark');
  await shoot('search');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('list-title').textContent === 'Notes');
  await page.fill('#search', 'nosuchwordanywhere');
  await page.waitForFunction(() => document.getElementById('list-title').textContent === 'Nothing found');
  await page.keyboard.press('Escape');

  // A tag chip filters the list and keeps the open note.
  await page.click('#tags a[href="#/tag/shopping"]');
  await page.waitForFunction(() => document.getElementById('search').value === 'tag:shopping');
  await page.waitForFunction(() => document.querySelectorAll('#list li').length === 1);
  assert.equal(new URL(page.url()).hash, '#/note/Sourdough%20log.md');
  await page.press('#search', 'Escape');
  await page.waitForFunction(() => document.querySelectorAll('#list li').length === 3);

  await page.click('#menu summary');
  await shoot('menu');
  await page.click('#main');
  assert.equal(await page.isHidden('.menu-panel'), true);

  // The conflict box and a message, for the look of them.
  await page.evaluate(() => {
    document.getElementById('conflict').hidden = false;
  });
  await shoot('conflict');

  assert.ok(shots.length > 0);
  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});
