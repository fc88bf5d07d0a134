import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, apiResponse, cspViolations } from './helpers.mjs';

// Writes notes with modification times: `older` minutes before now each, so
// that the list order (newest first) is known.
function writeAged(dir, notes) {
  const now = Date.now();
  for (const [id, older] of Object.entries(notes)) {
    const file = path.join(dir, id);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'text of ' + id + '\n');
    const when = new Date(now - older * 60000);
    fs.utimesSync(file, when, when);
  }
}

// What the switcher shows: the options in the page in order, their marked
// letters, the chosen option, the "create" option and the focus.
const state = (page) =>
  page.evaluate(() => {
    const input = document.getElementById('switcher-input');
    const options = Array.from(document.querySelectorAll('#switcher-rows [role="option"]')).sort(
      (a, b) => Number(a.getAttribute('aria-posinset')) - Number(b.getAttribute('aria-posinset')),
    );
    const activeId = input.getAttribute('aria-activedescendant');
    const active = activeId ? document.getElementById(activeId) : null;
    const create = document.getElementById('switcher-create');
    return {
      open: !document.getElementById('switcher').hidden,
      titles: options.map((o) => o.querySelector('.sw-t').textContent),
      folders: options.map((o) => o.querySelector('.sw-f').textContent),
      marks: options.map((o) => Array.from(o.querySelectorAll('mark')).map((m) => m.textContent)),
      setSize: options.length ? Number(options[0].getAttribute('aria-setsize')) : 0,
      active: active ? active.querySelector('.sw-t').textContent : null,
      activeSelected: active ? active.getAttribute('aria-selected') : null,
      selectedCount: document.querySelectorAll('#switcher [aria-selected="true"]').length,
      create: create.hidden ? null : create.querySelector('.sw-t').textContent,
      count: document.getElementById('switcher-count').textContent,
      focused: document.activeElement ? document.activeElement.id : '',
    };
  });

const type = async (page, text) => {
  await page.fill('#switcher-input', '');
  await page.keyboard.type(text);
};

test('quick switcher: filter and rank, highlight, keys, create, Escape and focus, menu, narrow layout', async (t) => {
  const app = await startQuirelle(t);
  writeAged(app.dir, {
    'Workshop plan.md': 1,
    'Sheep hop.md': 2,
    'Shopping list.md': 3,
    'Shop.md': 4,
    'Plan B.md': 5,
    'Plan A.md': 6,
    'Straße Ёжик.md': 7,
    'projects/alpha/Budget.md': 8,
    'work/Meeting notes.md': 9,
  });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Workshop plan');

  // Ctrl+O opens it (the browser's own action suppressed), with the focus in
  // a combobox over a listbox; a blank query lists every note, newest first.
  await page.focus('#search');
  await page.evaluate(() => {
    document.addEventListener('keydown', (e) => {
      if (e.key === 'o') window.__prevented = e.defaultPrevented;
    });
  });
  await page.keyboard.press('Control+o');
  assert.equal(await page.evaluate(() => window.__prevented), true);
  let s = await state(page);
  assert.equal(s.open, true);
  assert.equal(s.focused, 'switcher-input');
  assert.equal(await page.getAttribute('#switcher-input', 'role'), 'combobox');
  assert.equal(await page.getAttribute('#switcher-input', 'aria-controls'), 'switcher-list');
  assert.equal(await page.getAttribute('#switcher-list', 'role'), 'listbox');
  assert.equal(s.titles.length, 9);
  assert.equal(s.titles[0], 'Workshop plan');
  assert.equal(s.active, 'Workshop plan');
  assert.equal(s.create, null);

  // Ranking: the whole title, then a prefix, then word starts, then letters
  // in order; ties newest first. Matched letters are marked.
  await type(page, 'shop');
  s = await state(page);
  assert.deepEqual(s.titles, ['Shop', 'Shopping list', 'Sheep hop', 'Workshop plan']);
  assert.deepEqual(s.marks, [['Shop'], ['Shop'], ['S', 'hop'], ['shop']]);
  assert.equal(s.count, '4 notes');
  assert.equal(s.create, null, 'no "create" option when a title equals the query');

  // Folding as the server's search: "ß" is "ss", "ё" is "е"; the marks fall
  // on the characters typed.
  await type(page, 'STRASSE');
  s = await state(page);
  assert.deepEqual(s.titles, ['Straße Ёжик']);
  assert.deepEqual(s.marks, [['Straße']]);
  await type(page, 'еж');
  assert.deepEqual((await state(page)).marks, [['Ёж']]);

  // The folder counts too: its letters and the title's together.
  await type(page, 'proj bud');
  s = await state(page);
  assert.deepEqual(s.titles, ['Budget']);
  assert.deepEqual(s.folders, ['projects/alpha']);
  assert.deepEqual(s.marks, [['Bud', 'proj']]);

  // Up and Down move the choice (aria-activedescendant follows); the
  // "create" option comes after the last match; Enter opens.
  await type(page, 'plan');
  s = await state(page);
  assert.deepEqual(s.titles, ['Plan B', 'Plan A', 'Workshop plan']);
  assert.equal(s.create, 'Create “plan”');
  await page.keyboard.press('ArrowDown');
  s = await state(page);
  assert.equal(s.active, 'Plan A');
  assert.equal(s.activeSelected, 'true');
  assert.equal(s.selectedCount, 1);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute('#switcher-input', 'aria-activedescendant'), 'switcher-create');
  await page.keyboard.press('ArrowDown'); // stays on the last option
  assert.equal(await page.getAttribute('#switcher-create', 'aria-selected'), 'true');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal((await state(page)).active, 'Plan A');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan A');
  s = await state(page);
  assert.equal(s.open, false);
  assert.equal(s.focused, 'text');
  assert.equal(await page.evaluate(() => location.hash), '#/note/Plan%20A.md');

  // A save while the switcher is open moves that note to the top of the
  // list; the switcher's choices still open the notes they show.
  await page.keyboard.type('more text');
  const saved = apiResponse(page, '/api/note', 'POST');
  await page.keyboard.press('Control+o');
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => document.querySelector('#list li[aria-posinset="1"] .t').textContent === 'Plan A');
  await type(page, 'shopping');
  assert.deepEqual((await state(page)).titles, ['Shopping list']);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('title').value === 'Shopping list');
  await page.click('#list a[href="#/note/Plan%20A.md"]');
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan A');

  // A note opened recently wins a tie, whichever way it was opened.
  await page.keyboard.press('Control+o');
  await type(page, 'plan');
  assert.deepEqual((await state(page)).titles, ['Plan A', 'Plan B', 'Workshop plan']);
  await page.keyboard.press('Escape');
  await page.click('#list a[href="#/note/Plan%20B.md"]');
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan B');
  await page.keyboard.press('Control+o');
  await type(page, 'plan');
  assert.deepEqual((await state(page)).titles, ['Plan B', 'Plan A', 'Workshop plan']);

  // Escape closes and puts the focus back where it was: on the list entry
  // clicked, or in the search box.
  await page.keyboard.press('Escape');
  assert.equal((await state(page)).open, false);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('href')), '#/note/Plan%20B.md');
  await page.focus('#search');
  await page.keyboard.press('Control+o');
  await page.keyboard.press('Escape');
  assert.equal((await state(page)).focused, 'search');

  // Shift+Enter creates a note with the typed title, even with a match.
  await page.keyboard.press('Control+o');
  await type(page, 'Shopping');
  let created = apiResponse(page, '/api/note', 'POST');
  await page.keyboard.press('Shift+Enter');
  assert.equal((await created).status(), 200);
  await page.waitForFunction(() => document.getElementById('title').value === 'Shopping');
  assert.equal((await state(page)).focused, 'text');
  assert.ok(fs.existsSync(path.join(app.dir, 'Shopping.md')));

  // So does a click on the "create" option; nothing matches here.
  await page.keyboard.press('Control+o');
  await type(page, 'zzz quarterly');
  s = await state(page);
  assert.deepEqual(s.titles, []);
  assert.equal(s.count, 'No matching notes');
  assert.equal(await page.getAttribute('#switcher-input', 'aria-activedescendant'), 'switcher-create');
  created = apiResponse(page, '/api/note', 'POST');
  await page.click('#switcher-create');
  assert.equal((await created).status(), 200);
  await page.waitForFunction(() => document.getElementById('title').value === 'zzz quarterly');
  assert.ok(fs.existsSync(path.join(app.dir, 'zzz quarterly.md')));

  // The menu entry opens it; Escape returns to the menu's button.
  await page.click('#menu summary');
  await page.click('#open-note');
  s = await state(page);
  assert.equal(s.open, true);
  assert.equal(s.focused, 'switcher-input');
  assert.equal(await page.evaluate(() => document.getElementById('menu').open), false);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#menu summary')), true);

  // During a search the side column's plain list is not kept fresh: the
  // switcher fetches the notes again, so a note made since then is found.
  await page.fill('#search', 'text');
  await page.waitForFunction(() => /found/.test(document.getElementById('list-title').textContent));
  await page.evaluate(async () => {
    const token = document.querySelector('meta[name="qx-token"]').content;
    const res = await fetch('/api/note', {
      method: 'POST',
      headers: { 'X-Quirelle-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ title: 'Late arrival', body: 'late' }),
    });
    if (!res.ok) throw new Error('create: ' + res.status);
  });
  await page.keyboard.press('Control+o');
  await page.keyboard.type('late arr');
  await page.waitForFunction(() => document.querySelector('#switcher-rows .sw-t')?.textContent === 'Late arrival');
  await page.keyboard.press('Escape');

  // The narrow layout: the dialog fits the window and works the same.
  await page.setViewportSize({ width: 380, height: 700 });
  await page.keyboard.press('Control+o');
  const box = await page.$eval('.switcher-box', (b) => {
    const r = b.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top };
  });
  assert.ok(box.left >= 0 && box.right <= 380 && box.top >= 0, JSON.stringify(box));
  await page.keyboard.type('budg');
  assert.equal(await page.isVisible('#switcher-rows [role="option"]'), true);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('title').value === 'Budget');

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('quick switcher: folding as the server does it, the texts in German and Russian', async (t) => {
  const app = await startQuirelle(t);
  writeAged(app.dir, { 'Straße.md': 1, 'İstanbul.md': 2, 'ΟΔΟΣ.md': 3, 'Ёлка.md': 4, 'Ǆemal.md': 5 });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);

  // The client's fold against a table, and against the server's: a wiki link
  // written in another case resolves exactly when both fold alike.
  const cases = [
    ['STRASSE', 'strasse'],
    ['Straße', 'strasse'],
    ['ẞ', 'ss'],
    ['Ёлка', 'елка'],
    ['İstanbul', 'istanbul'],
    ['ΟΔΟΣ', 'οδοσ'],
    ['ς', 'ς'],
    ['Ǆemal', 'ǆemal'],
    ['ÀÉÎ Ø', 'àéî ø'],
    ['a😀B', 'a😀b'],
  ];
  const got = await page.evaluate(async (cases) => {
    const { fold, foldWithOrigin } = await import('/assets/fuzzy.js');
    return cases.map(([s]) => [fold(s), foldWithOrigin(s).folded]);
  }, cases);
  cases.forEach(([s, want], k) => {
    assert.equal(got[k][0], want, s);
    assert.equal(got[k][1], want, 'character by character: ' + s);
  });
  const resolves = await page.evaluate(async (targets) => {
    const token = document.querySelector('meta[name="qx-token"]').content;
    const out = [];
    for (const target of targets) {
      const res = await fetch('/api/render', {
        method: 'POST',
        headers: { 'X-Quirelle-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: 'x.md', body: '[[' + target + ']]' }),
      });
      out.push(!(await res.json()).html.includes('missing'));
    }
    return out;
  }, ['STRASSE', 'ISTANBUL', 'οδοσ', 'ЕЛКА', 'ǅEMAL']);
  assert.deepEqual(resolves, [true, true, true, true, true]);
  const viaSwitcher = [];
  for (const q of ['STRASSE', 'ISTANBUL', 'οδοσ', 'ЕЛКА', 'ǅEMAL']) {
    await page.keyboard.press('Control+o');
    await type(page, q);
    viaSwitcher.push((await state(page)).titles[0]);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(viaSwitcher, ['Straße', 'İstanbul', 'ΟΔΟΣ', 'Ёлка', 'Ǆemal']);

  for (const [lang, placeholder, count, create] of [
    ['de', 'Titel oder Ordner eingeben', '1 Notiz', '„ялк“ anlegen'],
    ['ru', 'Введите название или папку', '1 заметка', 'Создать «ялк»'],
  ]) {
    await page.click('#menu summary');
    await page.selectOption('#lang', lang);
    await page.keyboard.press('Control+o');
    assert.equal(await page.getAttribute('#switcher-input', 'placeholder'), placeholder);
    await type(page, 'елк');
    assert.equal((await state(page)).count, count);
    await type(page, 'ялк');
    assert.equal((await state(page)).create, create);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(errors, []);
});

test('quick switcher: incremental filtering equals filtering from scratch, and the ranking rule', async (t) => {
  const app = await startQuirelle(t);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  const problems = await page.evaluate(async () => {
    const { Matcher, tierOf, fold } = await import('/assets/fuzzy.js');
    // A small alphabet makes many partial and tied matches.
    let seed = 7;
    const rand = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const alphabet = 'abcAB ß-ё';
    const word = (len) => Array.from({ length: len }, () => alphabet[rand(alphabet.length)]).join('');
    const notes = Array.from({ length: 2000 }, (_, i) => ({
      id: 'n' + i + '.md',
      title: word(1 + rand(12)),
      folder: rand(3) ? '' : word(1 + rand(5)),
    }));
    const recent = ['n5.md', 'n1999.md', 'n40.md', 'missing.md'];
    const incremental = new Matcher();
    incremental.setNotes(notes);
    incremental.setRecent(recent);
    const out = [];
    for (let round = 0; round < 60; round++) {
      const query = word(1 + rand(6));
      for (let len = 1; len <= query.length; len++) {
        const q = query.slice(0, len);
        const got = incremental.filter(q);
        const fresh = new Matcher();
        fresh.setNotes(notes);
        fresh.setRecent(recent);
        const want = fresh.filter(q);
        if (got.items.join() !== want.items.join() || got.tiers.join() !== want.tiers.join()) {
          out.push('incremental differs for ' + JSON.stringify(q));
        }
        // The rule itself: by tier, then recently opened, then list order.
        const pq = { full: fold(q.trim()), letters: fold(q.trim()).replace(/\s+/g, '') };
        const rank = (i) => {
          const r = recent.indexOf(notes[i].id);
          return r < 0 ? recent.length : r;
        };
        const plain = [];
        notes.forEach((n, i) => {
          const title = fold(n.title);
          const tier = pq.letters ? tierOf(title, n.folder ? fold(n.folder) + '/' + title : title, pq) : 0;
          if (tier >= 0) plain.push([tier, rank(i), i]);
        });
        plain.sort((a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2]);
        if (plain.map((x) => x[2]).join() !== want.items.join()) out.push('order differs for ' + JSON.stringify(q));
      }
    }
    return out;
  });
  assert.deepEqual(problems.slice(0, 5), []);
  assert.deepEqual(errors, []);
});

test('quick switcher over 10,000 notes: counts, few rows in the page, far choices', async (t) => {
  const app = await startQuirelle(t);
  const kNotes = 10000;
  const words = ['alpha', 'budget', 'garden', 'meeting', 'recipe', 'travel', 'review', 'sketch'];
  const notes = [];
  const now = Date.now();
  for (let i = 0; i < kNotes; i++) {
    const folder = i % 4 === 0 ? 'area' + (i % 7) : '';
    const title = `${words[i % words.length]} ${words[(i * 3) % words.length]} ${i}`;
    const id = (folder ? folder + '/' : '') + title + '.md';
    const file = path.join(app.dir, id);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'x\n');
    const when = new Date(now - i * 1000);
    fs.utimesSync(file, when, when);
    notes.push({ folder, title });
  }
  // The expected number of matches: the letters in order in folder/title.
  const expected = (q) => {
    const letters = q.toLowerCase().replace(/\s+/g, '');
    return notes.filter(({ folder, title }) => {
      const hay = (folder ? folder + '/' : '') + title;
      let p = 0;
      for (const c of letters) {
        p = hay.indexOf(c, p);
        if (p < 0) return false;
        p++;
      }
      return true;
    }).length;
  };

  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction((n) => document.getElementById('count').textContent === String(n), kNotes);
  await page.keyboard.press('Control+o');
  let s = await state(page);
  assert.equal(s.setSize, kNotes);
  assert.ok(s.titles.length < 60, `${s.titles.length} rows in the page`);

  // Each keystroke narrows; the counts match a plain scan.
  let typed = '';
  for (const c of 'bud rev 1') {
    await page.keyboard.type(c);
    typed += c;
    s = await state(page);
    const want = expected(typed);
    assert.equal(s.setSize, want, typed);
    assert.ok(s.titles.length <= Math.min(want, 60), typed);
  }
  // Backspace widens again.
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  assert.equal((await state(page)).setSize, expected('bud rev'));

  // The whole title first, whatever its age.
  await type(page, 'sketch travel 9999');
  s = await state(page);
  assert.equal(s.titles[0], 'sketch travel 9999');

  // Far down the list with Page Down: the chosen row is in the page, and
  // Enter opens it.
  await type(page, 'garden');
  const count = (await state(page)).setSize;
  assert.equal(count, expected('garden'));
  for (let i = 0; i < 40; i++) await page.keyboard.press('PageDown');
  s = await state(page);
  assert.ok(s.titles.length < 60, `${s.titles.length} rows in the page`);
  assert.ok(s.active && s.titles.includes(s.active), JSON.stringify(s.active));
  const posinset = await page.$eval('#switcher-input', (input) =>
    Number(document.getElementById(input.getAttribute('aria-activedescendant')).getAttribute('aria-posinset')),
  );
  assert.ok(posinset > 300, String(posinset));
  const chosen = s.active;
  await page.keyboard.press('Enter');
  await page.waitForFunction((title) => document.getElementById('title').value === title, chosen);

  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});
