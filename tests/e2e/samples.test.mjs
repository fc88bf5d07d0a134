import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQuirelle, openBrowser, openApp } from './helpers.mjs';

const welcomeHeadings = { en: 'Welcome to Quirelle', ru: 'Добро пожаловать в Квирель', de: 'Willkommen bei Quirelle' };
const sets = {
  en: ['Welcome', 'Sourdough log', 'Flour suppliers'],
  ru: ['Добро пожаловать', 'Дневник закваски', 'Где брать муку'],
  de: ['Willkommen', 'Sauerteig-Tagebuch', 'Mehl kaufen'],
};

// What the rendered preview of the open note holds.
function previewFacts(page) {
  return page.evaluate(() => {
    const p = document.getElementById('preview');
    const all = (sel) => Array.from(p.querySelectorAll(sel));
    return {
      links: all('a[href^="#/note/"]').map((a) => decodeURIComponent(a.getAttribute('href').slice(7))),
      missing: all('a.missing').length,
      tags: all('a.tag').length,
      h2: all('h2').length,
      done: all('li.task.done').length,
      open: all('li.task:not(.done)').length,
      columns: all('table thead th').length,
      rows: all('table tbody tr').length,
      strongCells: all('td strong').length,
      quotes: all('blockquote').length,
      ordered: all('ol > li').length,
    };
  });
}

test('the sample notes of each language link to each other as described', async (t) => {
  const { context, errors } = await openBrowser(t);
  for (const [lang, titles] of Object.entries(sets)) {
    const app = await startQuirelle(t);
    const page = await context.newPage();
    await openApp(page, app);
    await page.click('#menu summary');
    await page.selectOption('#lang', lang);
    await page.click('#main');
    await page.click('#samples');
    await page.waitForFunction((t0) => document.getElementById('title').value === t0, titles[0]);
    await page.waitForFunction(() => document.querySelectorAll('#list li').length === 3);
    const ids = titles.map((x) => x + '.md');

    const first = await previewFacts(page);
    assert.deepEqual(first.links, [ids[1]], lang);
    assert.equal(first.missing, 1, lang);
    assert.ok(first.tags >= 1, lang);
    assert.equal(first.h2, 1, lang);
    assert.deepEqual([first.done, first.open], [1, 1], lang);
    assert.equal(await page.textContent('#preview h1'), welcomeHeadings[lang]);

    await page.click(`#list a[href="#/note/${encodeURIComponent(ids[1])}"]`);
    await page.waitForFunction((t1) => document.getElementById('title').value === t1, titles[1]);
    const second = await previewFacts(page);
    assert.deepEqual(second.links.sort(), [ids[2], ids[0]].sort(), lang);
    assert.equal(second.missing, 0, lang);
    assert.ok(second.tags >= 1, lang);
    assert.deepEqual([second.columns, second.rows, second.strongCells, second.quotes], [4, 3, 1, 1], lang);

    await page.click(`#list a[href="#/note/${encodeURIComponent(ids[2])}"]`);
    await page.waitForFunction((t2) => document.getElementById('title').value === t2, titles[2]);
    const third = await previewFacts(page);
    assert.deepEqual(third.links, [ids[1]], lang);
    assert.equal(third.tags, 2, lang);
    assert.deepEqual([third.ordered, third.open, third.done], [2, 1, 0], lang);
    await page.close();
  }
  assert.deepEqual(errors, []);
});
