import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { cspViolations, noteText, openApp, placeCursor, openBrowser, startQuirelle, writeNotes } from './helpers.mjs';

// Another program rewrites the file and moves its time, so the store sees it
// changed whatever the file system's time resolution is.
function editOnDisk(file, text, secondsAhead) {
  fs.writeFileSync(file, text);
  const when = new Date(Date.now() + secondsAhead * 1000);
  fs.utimesSync(file, when, when);
}

// Counts the saves the page sends from now on.
function countSaves(page) {
  const counter = { saves: 0 };
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/note') counter.saves++;
  });
  return counter;
}

function lines(from, to) {
  const out = [];
  for (let i = from; i <= to; i++) out.push('line ' + i);
  return out.join('\n') + '\n';
}

test('a note changed on disk: a clean editor takes the text in place, a dirty one shows the conflict at once', async (t) => {
  const app = await startQuirelle(t);
  const file = path.join(app.dir, 'Shared.md');
  writeNotes(app.dir, { 'Shared.md': lines(1, 40) });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => window.__qxText?.value().startsWith('line 1\n'));
  const counter = countSaves(page);

  // The cursor stands on line 30 and the text is scrolled down a way.
  await page.click('#text');
  const pos = (await noteText(page)).indexOf('line 30');
  await placeCursor(page, pos);
  // The line at the top of the text's view.
  const topLine = () =>
    page.evaluate(() => {
      const top = document.querySelector('#text-box .cm-scroller').getBoundingClientRect().top;
      return Array.from(document.querySelectorAll('#text .cm-line')).find((l) => l.getBoundingClientRect().bottom > top + 1)
        ?.textContent;
    });
  await page.evaluate(() => {
    document.querySelector('#text-box .cm-scroller').scrollTop = 200;
  });
  const before = { pos, top: await topLine() };
  assert.notEqual(before.top, 'line 1');
  const added = 'A new first line\n';
  editOnDisk(file, added + lines(1, 40), 5);
  await page.waitForFunction((text) => window.__qxText?.value() === text, added + lines(1, 40));
  const after = await page.evaluate(() => ({
    start: window.__qxText.selection().from,
    focused: window.__qxText.hasFocus(),
  }));
  // The same text stays in view, the cursor with it.
  assert.deepEqual({ ...after, top: await topLine() }, { start: before.pos + added.length, focused: true, top: before.top });
  await page.waitForFunction(() => document.getElementById('preview').textContent.includes('A new first line'));
  // The history kept the text replaced, and the status line offers it.
  assert.equal(await page.textContent('#status'), 'Updated from disk Show the earlier version');
  assert.equal(await page.isHidden('#conflict'), true);
  assert.equal(counter.saves, 0, 'nothing is saved');
  assert.equal(fs.readFileSync(file, 'utf8'), added + lines(1, 40));

  // With unsaved text the conflict box shows before any save is tried.
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText('MINE\n');
  editOnDisk(file, lines(1, 38) + 'changed elsewhere\n', 10);
  await page.waitForSelector('#conflict:not([hidden])');
  assert.equal(counter.saves, 0, 'no save was tried');
  assert.equal(await noteText(page), added + lines(1, 40) + 'MINE\n');

  // The difference view: the file's lines against the editor's, the long
  // unchanged stretch folded.
  await page.click('#show-diff');
  await page.waitForSelector('#diff:not([hidden]) .dl.add');
  const rows = async () =>
    page.$$eval('#diff-body .dl', (els) =>
      els.map((e) => (e.classList.contains('fold') ? 'fold' : e.textContent.replace(/\s+$/, ''))),
    );
  assert.deepEqual(await rows(), [
    '+A new first line',
    ' line 1',
    ' line 2',
    ' line 3',
    'fold',
    ' line 36',
    ' line 37',
    ' line 38',
    '−changed elsewhere',
    '+line 39',
    '+line 40',
    '+MINE',
  ]);
  assert.equal(await page.textContent('#diff-body .fold'), '⋯ 32 unchanged lines');
  await page.click('#diff-body .fold');
  assert.equal((await rows()).length, 11 + 32);

  // "Keep mine" writes the editor's text; our own change is not a conflict.
  await page.click('#overwrite');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(file, 'utf8'), added + lines(1, 40) + 'MINE\n');
  assert.equal(await page.isHidden('#conflict'), true);
  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('a note moved on disk follows its name; a note deleted on disk keeps the text', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Moving.md': 'the same text\n', 'Other.md': 'other\n' });
  const older = new Date(Date.now() - 3600 * 1000);
  fs.utimesSync(path.join(app.dir, 'Other.md'), older, older);
  // The page learns that the note is gone from a 404 answer.
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 404/] });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Moving');

  fs.mkdirSync(path.join(app.dir, 'archive'));
  fs.renameSync(path.join(app.dir, 'Moving.md'), path.join(app.dir, 'archive', 'Moved.md'));
  await page.waitForFunction(() => document.getElementById('title').value === 'Moved');
  assert.equal(new URL(page.url()).hash, '#/note/' + encodeURIComponent('archive/Moved.md'));
  assert.equal(await noteText(page), 'the same text\n');
  await page.waitForSelector('#list a.active[href="#/note/archive%2FMoved.md"]');
  assert.equal(await page.$('#list a[href="#/note/Moving.md"]'), null);

  // Deleted: the message shows, the text stays, and typing saves nothing.
  const counter = countSaves(page);
  fs.rmSync(path.join(app.dir, 'archive', 'Moved.md'));
  await page.waitForSelector('#gone:not([hidden])');
  assert.equal(await page.textContent('#gone span'), 'This note no longer exists.');
  assert.equal(await noteText(page), 'the same text\n');
  await page.waitForFunction(() => !document.querySelector('#list a[href="#/note/archive%2FMoved.md"]'));
  await page.click('#text');
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText('kept');
  // Leaving asks first: the typed text exists nowhere else.
  const asked = page.waitForEvent('dialog');
  await page.click('#list a[href="#/note/Other.md"]', { noWaitAfter: true });
  const dialog = await asked;
  assert.equal(dialog.message(), 'The open note has changes that could not be saved. Go on without them?');
  await dialog.dismiss();
  await page.waitForFunction(() => location.hash === '#/note/archive%2FMoved.md');
  assert.equal(await noteText(page), 'the same text\nkept');
  assert.equal(counter.saves, 0);

  // "Save my text here again" writes it back under the same name.
  await page.click('#save-again');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(app.dir, 'archive', 'Moved.md'), 'utf8'), 'the same text\nkept');
  assert.equal(await page.isHidden('#gone'), true);
  await page.waitForSelector('#list a[href="#/note/archive%2FMoved.md"]');
  assert.deepEqual(errors, []);
});

test('a note whose file grows past 8 MB is not taken for deleted, and nothing is saved over it', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Log.md': 'small text\n' });
  const file = path.join(app.dir, 'Log.md');
  // The page learns that the file is too large from a 413 answer.
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 413/] });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Log');
  const counter = countSaves(page);

  // Another program appends 9 MB: the note leaves the list, its text stays.
  fs.appendFileSync(file, 'x'.repeat(9 * 1024 * 1024));
  const size = fs.statSync(file).size;
  await page.waitForSelector('#gone-large:not([hidden])');
  assert.equal(await page.isHidden('#gone-removed'), true);
  assert.equal(await page.isHidden('#save-again'), true);
  assert.equal(await noteText(page), 'small text\n');

  // Neither typing nor Ctrl+S writes over the large file.
  await page.click('#text');
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText('mine!');
  await page.keyboard.press('Control+s');
  await page.waitForTimeout(1000);
  assert.equal(counter.saves, 0);
  assert.equal(fs.statSync(file).size, size);

  // The text goes into a new note beside it, which opens.
  await page.click('#save-as-new');
  await page.waitForFunction(() => document.getElementById('title').value === 'Log 2');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Log 2.md'), 'utf8'), 'small text\nmine!');
  assert.equal(await page.isHidden('#gone'), true);
  assert.equal(fs.statSync(file).size, size);
  assert.deepEqual(errors, []);
});

test('a burst of 500 files from another program: the list is complete and the page keeps focus and place', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Open.md': 'typing here\n' });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Open');
  await page.click('#text');
  await page.keyboard.press('Control+End');

  const old = Date.now() - 24 * 3600 * 1000;
  for (let i = 0; i < 500; i++) {
    const file = path.join(app.dir, 'burst', `Note ${String(i).padStart(3, '0')}.md`);
    if (i === 0) fs.mkdirSync(path.dirname(file));
    fs.writeFileSync(file, `burst note ${i} #burst\n`);
    const when = new Date(old + i * 1000);
    fs.utimesSync(file, when, when);
  }
  // The page answers input while the burst arrives.
  await page.keyboard.insertText(' and more');
  await page.waitForFunction(() => document.getElementById('count').textContent === '501');
  await page.waitForSelector('#tags a[href="#/tag/burst"]');
  assert.equal(await page.textContent('#tags a[href="#/tag/burst"]'), '#burst 500');
  assert.equal(await noteText(page), 'typing here\n and more');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'text');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');

  // Scrolled down with a list entry focused, more files arrive on top: the
  // same entries stay in view and the focus stays.
  await page.evaluate(() => {
    document.getElementById('side').scrollTop = 3000;
  });
  // The entry in the middle of the side column, once the rows there exist.
  const middle = async () =>
    (
      await page.waitForFunction(() => {
        const side = document.getElementById('side').getBoundingClientRect();
        const hit = document.elementFromPoint(side.left + 40, side.top + side.height / 2);
        const a = hit && hit.closest('#list a');
        return a ? /** @type {HTMLElement} */ (a).dataset.id : null;
      })
    ).jsonValue();
  const shown = await middle();
  assert.ok(shown && shown.startsWith('burst/'), String(shown));
  await page.focus(`#list a[data-id="${shown}"]`);
  writeNotes(app.dir, { 'Late 1.md': 'late\n', 'Late 2.md': 'late\n' });
  await page.waitForFunction(() => document.getElementById('count').textContent === '503');
  assert.equal(await middle(), shown);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.dataset.id), shown);
  assert.deepEqual(errors, []);
});

test('the stream lost and restored: the page reconnects and loads its lists once', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'First.md': 'first\n' });
  // The refused polls are what this test makes happen.
  const { page, errors } = await openBrowser(t, { allowErrors: [/ERR_FAILED/] });
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'First');

  // From now on every new poll fails; the one waiting ends with the next
  // change, which still reaches the list.
  let refused = 0;
  let twoRefused;
  const bothRefused = new Promise((resolve) => (twoRefused = resolve));
  const isPoll = (url) => new URL(url).pathname === '/api/changes';
  await page.route(isPoll, (route) => {
    if (++refused === 2) twoRefused();
    route.abort();
  });
  writeNotes(app.dir, { 'Second.md': 'second\n' });
  await page.waitForSelector('#list a[href="#/note/Second.md"]');
  // While the stream is lost, a third note arrives unseen.
  await bothRefused;
  writeNotes(app.dir, { 'Third.md': 'third\n' });

  let lists = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/list') lists++;
  });
  await page.unroute(isPoll);
  await page.waitForSelector('#list a[href="#/note/Third.md"]');
  assert.equal(lists, 1);
  assert.equal(await page.inputValue('#title'), 'First');
  assert.deepEqual(errors, []);
});

test("a sync tool's copy is marked in the list, and its note offers to compare", async (t) => {
  const app = await startQuirelle(t);
  const copy = 'Plan.sync-conflict-20261215-101500-ABCDEFG.md';
  writeNotes(app.dir, { 'Plan.md': 'shared\nmine\n', [copy]: 'shared\ntheirs\n' });
  const older = new Date(Date.now() - 3600 * 1000);
  fs.utimesSync(path.join(app.dir, copy), older, older);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan');
  await page.waitForSelector(`#list a[data-id="${copy}"] .sync-copy`);
  assert.equal(await page.$('#list a[data-id="Plan.md"] .sync-copy'), null);

  await page.waitForSelector('#copies:not([hidden])');
  assert.equal(await page.textContent('#copies-list a'), copy.slice(0, -3));
  await page.click('#copies-list button');
  await page.waitForSelector('#diff:not([hidden]) .dl.add');
  const rows = await page.$$eval('#diff-body .dl', (els) => els.map((e) => e.className + ':' + e.textContent));
  assert.deepEqual(rows, ['dl same: shared', 'dl del:−mine', 'dl add:+theirs']);
  assert.equal(await page.textContent('#diff-legend'), '− this note    + ' + copy.slice(0, -3));

  // Opening the copy itself shows no copies bar.
  await page.click(`#list a[data-id="${copy}"]`);
  await page.waitForFunction((title) => document.getElementById('title').value === title, copy.slice(0, -3));
  assert.equal(await page.isHidden('#copies'), true);
  assert.equal(await page.isHidden('#diff'), true);
  assert.deepEqual(errors, []);
});
