import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, apiResponse, cspViolations } from './helpers.mjs';

// A folder long enough that a list holding every entry would show at once:
// note i is i minutes older than note 0, so the list order is n0000, n0001...
const kNotes = 3000;
const name = (i) => 'n' + String(i).padStart(4, '0');

function writeLongFolder(dir) {
  const now = Date.now();
  for (let i = 0; i < kNotes; i++) {
    const file = path.join(dir, name(i) + '.md');
    // The first 150 notes carry a tag of their own: more than the tag list
    // shows at first.
    const tag = i < 150 ? ` #t${String(i).padStart(3, '0')}` : '';
    fs.writeFileSync(file, `# ${name(i)}\n\ncommon text of note ${i}${tag}\n`);
    const when = new Date(now - i * 60000);
    fs.utimesSync(file, when, when);
  }
}

// What the list looks like: rows in the page, the focused entry, which
// entries are fully visible in the side column, and its scroll position.
const listState = (page) =>
  page.evaluate(() => {
    const side = document.getElementById('side').getBoundingClientRect();
    const rows = Array.from(document.querySelectorAll('#list li'));
    const visible = rows
      .filter((li) => {
        const r = li.getBoundingClientRect();
        return r.top >= side.top && r.bottom <= side.bottom;
      })
      .map((li) => li.querySelector('.t').textContent)
      .sort();
    const focused = document.activeElement && document.activeElement.closest('#list li');
    return {
      rows: rows.length,
      sizes: Array.from(new Set(rows.map((li) => li.getAttribute('aria-setsize')))),
      tabStops: rows.filter((li) => li.querySelector('a').tabIndex === 0).length,
      visible,
      focused: focused ? focused.querySelector('.t').textContent : null,
      focusedPos: focused ? Number(focused.getAttribute('aria-posinset')) : 0,
      active: Array.from(document.querySelectorAll('#list a.active .t')).map((e) => e.textContent),
      scrollTop: document.getElementById('side').scrollTop,
    };
  });

const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('a long list holds only the rows in view: scrolling, keyboard, opening far down, reloads', async (t) => {
  const app = await startQuirelle(t);
  writeLongFolder(app.dir);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'n0000');
  assert.equal(await page.textContent('#count'), String(kNotes));

  let s = await listState(page);
  assert.ok(s.rows < 80, `${s.rows} rows in the page`);
  assert.deepEqual(s.sizes, [String(kNotes)]);
  assert.equal(s.tabStops, 1);
  assert.ok(s.visible.includes('n0000') && s.visible.includes('n0005'), s.visible.join());
  assert.deepEqual(s.active, ['n0000']);

  // Scrolling to the end of the list (the tags follow it) shows the last
  // entries, still with few rows.
  await page.$eval('#side', (side) => {
    const list = document.getElementById('list');
    side.scrollTop = list.offsetTop + list.offsetHeight - side.clientHeight;
  });
  await nextFrame(page);
  s = await listState(page);
  assert.ok(s.rows < 80, `${s.rows} rows in the page`);
  assert.ok(s.visible.includes(name(kNotes - 1)), s.visible.join());
  assert.equal(await page.getAttribute('#list li:has(a[href="#/note/n2999.md"])', 'aria-posinset'), String(kNotes));

  // Opening a note far down.
  await page.click('#list a[href="#/note/n2999.md"]');
  await page.waitForFunction(() => document.getElementById('title').value === 'n2999');
  assert.deepEqual((await listState(page)).active, ['n2999']);

  // Keyboard: Home, arrows, End, Page Up; the focus follows into view.
  await page.focus('#list a[href="#/note/n2999.md"]');
  await page.keyboard.press('Home');
  s = await listState(page);
  assert.equal(s.focused, 'n0000');
  assert.equal(s.scrollTop < 60, true);
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  s = await listState(page);
  assert.equal(s.focused, 'n0002');
  assert.equal(s.tabStops, 1);
  await page.keyboard.press('End');
  s = await listState(page);
  assert.equal(s.focused, name(kNotes - 1));
  assert.ok(s.visible.includes(name(kNotes - 1)));
  await page.keyboard.press('PageUp');
  s = await listState(page);
  assert.ok(s.focusedPos < kNotes - 3 && s.visible.includes(s.focused), JSON.stringify(s));
  const target = s.focused;
  await page.keyboard.press('Enter');
  await page.waitForFunction((t) => document.getElementById('title').value === t, target);

  // A reload of the list (the window regains focus) keeps the scroll
  // position and the focused entry.
  await page.focus(`#list a[href="#/note/${target}.md"]`);
  const before = await listState(page);
  const reloaded = apiResponse(page, '/api/list');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await reloaded;
  await nextFrame(page);
  s = await listState(page);
  assert.equal(s.focused, target);
  assert.equal(s.scrollTop, before.scrollTop);
  assert.deepEqual(s.visible, before.visible);

  // Opened from elsewhere (a link, the history): the entry scrolls into view.
  await page.keyboard.press('Home');
  await page.evaluate(() => {
    location.hash = '#/note/n1500.md';
  });
  await page.waitForFunction(() => document.getElementById('title').value === 'n1500');
  s = await listState(page);
  assert.deepEqual(s.active, ['n1500']);
  assert.ok(s.visible.includes('n1500'), s.visible.join());

  // A save moves the note to the top without fetching the whole list again.
  let listLoads = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/list') listLoads++;
  });
  const saved = apiResponse(page, '/api/note', 'POST');
  await page.click('#text');
  await page.keyboard.insertText('edit');
  assert.equal((await saved).status(), 200);
  await page.$eval('#side', (side) => {
    side.scrollTop = 0;
  });
  await page.waitForFunction(() => document.querySelector('#list li[aria-posinset="1"] .t')?.textContent === 'n1500');
  assert.equal(listLoads, 0);
  assert.equal(await page.textContent('#list li[aria-posinset="2"] .t'), 'n0000');

  // Search results are a virtual list too (the server answers at most 200).
  await page.fill('#search', 'common');
  await page.waitForFunction(() => /^200 found/.test(document.getElementById('list-title').textContent));
  s = await listState(page);
  assert.ok(s.rows < 80, `${s.rows} rows in the page`);
  assert.deepEqual(s.sizes, ['200']);
  assert.equal(await page.locator('#list .s mark').first().textContent(), 'common');
  await page.$eval('#side', (side) => {
    side.scrollTop = side.scrollHeight;
  });
  await nextFrame(page);
  assert.equal(await page.locator('#list li[aria-posinset="200"]').count(), 1);

  // The tag list shows the most used tags first and the rest on demand.
  assert.equal(await page.locator('#tags a').count(), 100);
  assert.equal(await page.textContent('#tags button.more'), '50 more');
  await page.click('#tags button.more');
  assert.equal(await page.locator('#tags a').count(), 150);
  assert.equal(await page.locator('#tags button.more').count(), 0);

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('the page shows the newest rows and their first note before the whole list arrives', async (t) => {
  const app = await startQuirelle(t);
  writeLongFolder(app.dir);
  const { page, errors } = await openBrowser(t);
  // The whole list is held back until the first screen has been checked.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(
    (u) => u.pathname === '/api/list' && !u.searchParams.has('first'),
    async (route) => {
      await held;
      await route.continue();
    },
  );
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'n0000');
  let s = await listState(page);
  assert.ok(s.visible.includes('n0000') && s.visible.includes('n0005'), s.visible.join());
  assert.equal(await page.textContent('#count'), String(kNotes));
  assert.equal(s.sizes.length, 1);
  assert.ok(Number(s.sizes[0]) < kNotes, 'only the first rows so far');

  const whole = apiResponse(page, '/api/list');
  release();
  await whole;
  await page.waitForFunction((n) => document.querySelector('#list li')?.getAttribute('aria-setsize') === String(n), kNotes);
  s = await listState(page);
  assert.deepEqual(s.active, ['n0000']);
  assert.equal(await page.inputValue('#title'), 'n0000');
  assert.deepEqual(errors, []);
});
