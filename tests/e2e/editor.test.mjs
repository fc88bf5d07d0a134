import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  apiResponse,
  cspViolations,
  noteText,
  openApp,
  openBrowser,
  placeCursor,
  startQuirelle,
  writeNotes,
} from './helpers.mjs';

async function openNote(page, app, id) {
  await openApp(page, app);
  await page.evaluate((hash) => {
    location.hash = hash;
  }, '#/note/' + encodeURIComponent(id));
  await page.waitForFunction((want) => document.getElementById('path').textContent.startsWith(want), id);
  await page.waitForFunction(() => window.__qxText && window.__qxText.isReady());
}

// The labels of the completion list, in order, once it shows `first`.
async function completions(page, first) {
  await page.waitForFunction(
    (want) => document.querySelector('.cm-tooltip-autocomplete li .cm-completionLabel')?.textContent === want,
    first,
  );
  return page.$$eval('.cm-tooltip-autocomplete li', (lis) =>
    lis.map((li) => {
      const detail = li.querySelector('.cm-completionDetail');
      return li.querySelector('.cm-completionLabel').textContent + (detail ? ' · ' + detail.textContent : '');
    }),
  );
}

// Chooses the option at `index` with the arrow keys and Enter. The editor
// takes Enter as a choice only once the list has shown for 75 ms (so that
// typing on quickly does not choose), and the list for the last key may
// still be on its way: no event marks either.
async function choose(page, index = 0) {
  await page.waitForTimeout(100);
  for (let i = 0; i < index; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
}

async function typeAtEnd(page, text) {
  await page.click('#text');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

test('the editor is styled under the page policy and shows Markdown as it is typed', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, {
    'Styled.md': '# Heading\n\nSome *soft* and **bold** text, `code`, a [[Styled]] link and a #tag.\n\n> quoted\n',
  });
  const { page, errors } = await openBrowser(t);
  await openNote(page, app, 'Styled.md');
  // The component's own style sheet came in with the page's nonce: its
  // scroller is a flex box, which no rule of the page's sets.
  assert.equal(await page.$eval('#text-box .cm-scroller', (e) => getComputedStyle(e).display), 'flex');
  const marks = await page.evaluate(() =>
    ['.md-h1', '.md-em', '.md-strong', '.md-code', '.md-wikilink', '.md-tag', '.md-quote'].map(
      (s) => Array.from(document.querySelectorAll('#text-box ' + s), (e) => e.textContent).join(''),
    ),
  );
  assert.deepEqual(marks, ['# Heading', '*soft*', '**bold**', 'code', '[[Styled]]', '#tag', '> quoted']);
  // One element takes the focus and carries the label and spell checking.
  const attrs = await page.$eval('#text', (e) => [e.getAttribute('aria-label'), e.getAttribute('spellcheck'), e.isContentEditable]);
  assert.deepEqual(attrs, ['Note text', 'true', true]);
  await page.focus('#title');
  await page.keyboard.press('Tab');
  for (let i = 0; i < 4; i++) await page.keyboard.press('Tab'); // the mode buttons and Delete
  assert.equal(await page.evaluate(() => document.activeElement.id), 'text');
  await page.keyboard.press('Tab');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'text', 'Tab leaves the text again');
  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('a page whose editor cannot load says so and saves nothing', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Kept.md': 'kept text\n' });
  const { page, errors } = await openBrowser(t);
  await page.route('**/assets/vendor/codemirror.js', (route) => route.abort());
  let saves = 0;
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/note') saves++;
  });
  await openApp(page, app);
  await page.waitForSelector('.text-failed');
  assert.match(await page.textContent('.text-failed'), /^The editor could not be loaded/);
  await page.waitForFunction(() => document.getElementById('preview').textContent.includes('kept text'));
  assert.equal(saves, 0);
  assert.equal(fs.readFileSync(path.join(app.dir, 'Kept.md'), 'utf8'), 'kept text\n');
  assert.ok(errors.every((e) => /codemirror|Failed to fetch|ERR_FAILED|dynamically imported/i.test(e)), errors.join('\n'));
});

test('completion offers titles as the switcher ranks them, headings and tags', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, {
    'Alpha.md': '# Alpha\n\n## Intro\n\n```\n# not a heading\n```\n\n## Second part\n',
    'Alphabet soup.md': 'soup #project\n',
    'Home/Plan.md': 'home plan #project #personal\n',
    'Work/Plan.md': 'work plan #profit\n',
    'Draft.md': 'draft\n',
  });
  const { page, errors } = await openBrowser(t);
  await openNote(page, app, 'Draft.md');

  // The quick switcher's order for the same letters.
  await page.keyboard.press('Control+o');
  await page.keyboard.type('alp');
  await page.waitForFunction(() => document.querySelectorAll('#switcher-rows .sw-row').length === 2);
  const ranked = await page.$$eval('#switcher-rows .sw-row .sw-t', (rows) => rows.map((r) => r.textContent));
  await page.keyboard.press('Escape');
  assert.deepEqual(ranked.slice().sort(), ['Alpha', 'Alphabet soup']);

  await typeAtEnd(page, '[[alp');
  assert.deepEqual(await completions(page, ranked[0]), ranked);
  await choose(page, ranked.indexOf('Alpha'));
  assert.equal(await noteText(page), 'draft\n[[Alpha]]');

  // Titles that repeat show their folders; the note a bare title does not
  // lead to is linked by its path.
  await page.keyboard.type(' [[plan');
  const plans = await completions(page, 'Plan');
  assert.deepEqual(plans.slice().sort(), ['Plan · Home', 'Plan · Work']);
  await choose(page, plans.indexOf('Plan · Work'));
  assert.equal(await noteText(page), 'draft\n[[Alpha]] [[Work/Plan]]');

  await page.keyboard.type(' [[Alpha#');
  assert.deepEqual(await completions(page, 'Alpha'), ['Alpha', 'Intro', 'Second part']);
  await page.keyboard.type('sec');
  await completions(page, 'Second part');
  await choose(page);
  assert.equal(await noteText(page), 'draft\n[[Alpha]] [[Work/Plan]] [[Alpha#Second part]]');

  // Tags, most used first.
  await page.keyboard.type(' #p');
  const tags = await completions(page, '#project');
  assert.deepEqual(tags.slice(1).sort(), ['#personal · 1', '#profit · 1']);
  assert.equal(tags[0], '#project · 2');
  await page.keyboard.type('ro');
  await completions(page, '#project');
  await choose(page, 1);
  assert.equal(await noteText(page), 'draft\n[[Alpha]] [[Work/Plan]] [[Alpha#Second part]] #profit');
  assert.deepEqual(errors, []);
});

test('lists continue and indent, and keys format, move lines, search and replace', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Lists.md': '' });
  const { page, errors } = await openBrowser(t);
  await openNote(page, app, 'Lists.md');
  await page.click('#text');

  // Enter continues each kind of item; on an empty item it ends the list
  // (a quote takes one empty line as a paragraph break first).
  const cases = [
    ['- one', '- one\n- two\n- ', '- one\n- two\n'],
    ['1. one', '1. one\n2. two\n3. ', '1. one\n2. two\n'],
    ['- [ ] one', '- [ ] one\n- [ ] two\n- [ ] ', '- [ ] one\n- [ ] two\n'],
    ['> one', '> one\n> two\n> ', '> one\n> two\n>\n> ', '> one\n> two\n\n'],
  ];
  for (const [start, ...steps] of cases) {
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await page.keyboard.type(start);
    await page.keyboard.press('Enter');
    await page.keyboard.type('two');
    for (const want of steps) {
      await page.keyboard.press('Enter');
      assert.equal(await noteText(page), want, start);
    }
  }

  // Tab and Shift+Tab indent a list item; elsewhere Tab is left alone.
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Delete');
  await page.keyboard.type('- a');
  await page.keyboard.press('Enter');
  await page.keyboard.type('b');
  await page.keyboard.press('Tab');
  assert.equal(await noteText(page), '- a\n  - b');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await noteText(page), '- a\n- b');

  // Ctrl+B and Ctrl+I wrap the selection and take the marks away again;
  // Ctrl+K makes it a link with the cursor where the address goes.
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Delete');
  await page.keyboard.type('word');
  await page.keyboard.press('Shift+Home');
  await page.keyboard.press('Control+b');
  assert.equal(await noteText(page), '**word**');
  await page.keyboard.press('Control+b');
  assert.equal(await noteText(page), 'word');
  await page.keyboard.press('Control+i');
  assert.equal(await noteText(page), '*word*');
  await page.keyboard.press('Control+i');
  await page.keyboard.press('Control+k');
  await page.keyboard.type('https://example.org');
  assert.equal(await noteText(page), '[word](https://example.org)');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'text', 'Ctrl+K with a selection stays in the text');

  // Alt+Up and Alt+Down move the line.
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText('first\nsecond\nthird');
  await page.keyboard.press('Alt+ArrowUp');
  assert.equal(await noteText(page), 'first\nthird\nsecond');
  await page.keyboard.press('Alt+ArrowDown');
  assert.equal(await noteText(page), 'first\nsecond\nthird');

  // Ctrl+F: search and replace within the note.
  await page.keyboard.press('Control+f');
  await page.waitForSelector('.cm-search input[name="search"]');
  await page.fill('.cm-search input[name="search"]', 'ir');
  await page.fill('.cm-search input[name="replace"]', 'IR');
  await page.click('.cm-search button[name="replaceAll"]');
  assert.equal(await noteText(page), 'fIRst\nsecond\nthIRd');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('.cm-search'), true);

  // Undo reaches back across an automatic save.
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Lists.md'), 'utf8'), 'fIRst\nsecond\nthIRd');
  await page.click('#text');
  await page.keyboard.press('Control+z');
  assert.equal(await noteText(page), 'first\nsecond\nthird');
  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('the vim keys turn on and off from the menu and are remembered', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Vim.md': 'one\ntwo\n' });
  const { page, errors } = await openBrowser(t);
  await openNote(page, app, 'Vim.md');
  await page.click('#menu summary');
  await page.check('#vim');
  await page.reload();
  await page.waitForFunction(() => window.__qxText && window.__qxText.isReady());
  await page.waitForFunction(() => document.getElementById('path').textContent.startsWith('Vim.md'));
  assert.equal(await page.isChecked('#vim'), true);
  await placeCursor(page, 0);
  await page.keyboard.press('Escape');
  await page.keyboard.type('dd');
  assert.equal(await noteText(page), 'two\n');
  await page.keyboard.type('ix');
  assert.equal(await noteText(page), 'xtwo\n');

  await page.click('#menu summary');
  await page.uncheck('#vim');
  assert.equal(await page.evaluate(() => localStorage.getItem('qx-vim')), '');
  await placeCursor(page, 0);
  await page.keyboard.type('dd');
  assert.equal(await noteText(page), 'ddxtwo\n');
  assert.deepEqual(errors, []);
});

test('bad input: invalid UTF-8 stays unsaved until edited, a long line and line ends', async (t) => {
  const app = await startQuirelle(t);
  const bad = Buffer.from([0x61, 0xff, 0x62, 0x0a]);
  fs.writeFileSync(path.join(app.dir, 'Bad.md'), bad);
  fs.writeFileSync(path.join(app.dir, 'Crlf.md'), 'one\r\ntwo\r\n');
  writeNotes(app.dir, { 'Long.md': 'x'.repeat(1024 * 1024) + '\n' });
  const { page, errors } = await openBrowser(t);
  let saves = 0;
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/note') saves++;
  });
  await openNote(page, app, 'Bad.md');
  assert.equal(await noteText(page), 'a\uFFFDb\n');
  // Leaving the unedited note saves nothing.
  await page.evaluate(() => {
    location.hash = '#/note/Long.md';
  });
  await page.waitForFunction(() => document.getElementById('path').textContent.startsWith('Long.md'));
  assert.equal((await noteText(page)).length, 1024 * 1024 + 1);
  assert.equal(saves, 0);
  assert.deepEqual(fs.readFileSync(path.join(app.dir, 'Bad.md')), bad);

  // A 1 MiB line takes typing at its end.
  const saved = apiResponse(page, '/api/note', 'POST');
  await placeCursor(page, 1024 * 1024);
  await page.keyboard.type('!');
  assert.equal((await saved).status(), 200);
  assert.equal(fs.readFileSync(path.join(app.dir, 'Long.md'), 'utf8'), 'x'.repeat(1024 * 1024) + '!\n');

  // The editor holds "\n" for each line end, as the text area did, and
  // a note only read is never written: its CR LF stay.
  await page.evaluate(() => {
    location.hash = '#/note/Crlf.md';
  });
  await page.waitForFunction(() => document.getElementById('path').textContent.startsWith('Crlf.md'));
  assert.equal(await noteText(page), 'one\ntwo\n');
  await page.evaluate(() => {
    location.hash = '#/note/Bad.md';
  });
  await page.waitForFunction(() => document.getElementById('path').textContent.startsWith('Bad.md'));
  assert.equal(saves, 1);
  assert.equal(fs.readFileSync(path.join(app.dir, 'Crlf.md'), 'utf8'), 'one\r\ntwo\r\n');
  assert.deepEqual(errors, []);
});
