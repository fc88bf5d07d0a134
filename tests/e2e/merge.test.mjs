import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, cspViolations, noteText, setNoteText, writeNotes } from './helpers.mjs';

const L = (...lines) => lines.join('\n') + '\n';
const copy = 'Plan.sync-conflict-20261215-101500-ABCDEFG.md';

// The texts of the versions a program's history folder keeps, any note.
function keptTexts(app) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(fs.readFileSync(p, 'utf8'));
    }
  };
  if (fs.existsSync(app.stateDir)) walk(app.stateDir);
  return out;
}

async function openMerge(page) {
  await page.waitForSelector('#copies:not([hidden])');
  await page.click('#copies-list button:has-text("Merge")');
  await page.waitForSelector('#merge[open]');
  await page.waitForFunction(() => !document.getElementById('merge-message').textContent.startsWith('Loading'));
}

test('a copy merges against the version both started from: apart changes by themselves, overlapping ones by choice', async (t) => {
  const app = await startQuirelle(t);
  const base = L('# Plan', 'one', 'two', 'three', 'four', 'five');
  writeNotes(app.dir, { 'Plan.md': base });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan');

  // This device's edit is saved through the page, which keeps the base in the history.
  const mine = L('# Plan', 'ONE', 'two', 'mine', 'four', 'five');
  await setNoteText(page, mine);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Plan.md'), 'utf8'), mine);
  // The other device's text arrives as a copy.
  fs.writeFileSync(path.join(app.dir, copy), L('# Plan', 'one', 'two', 'theirs', 'four', 'FIVE'));

  await openMerge(page);
  assert.match(await page.textContent('#merge-message'), /^Merged against the version of .+ 2 changes merged by themselves; 1 overlap/);
  const sides = await page.$$eval('.merge-conflict .merge-side', (els) => els.map((e) => e.textContent));
  assert.deepEqual(sides, ['This notemine', 'The copytheirs']);
  assert.equal(await page.textContent('#merge-save'), '1 change to choose');
  assert.equal(await page.isDisabled('#merge-save'), true);

  await page.click('.merge-choices button:has-text("Take both")');
  assert.equal(await page.getAttribute('.merge-choices button:has-text("Take both")', 'aria-pressed'), 'true');
  await page.click('#merge-save');
  await page.waitForSelector('#merge', { state: 'hidden' });
  const merged = L('# Plan', 'ONE', 'two', 'mine', 'theirs', 'four', 'FIVE');
  await page.waitForFunction(() => !document.querySelector('#list a[data-id^="Plan.sync-conflict"]'));
  assert.equal(fs.readFileSync(path.join(app.dir, 'Plan.md'), 'utf8'), merged);
  assert.equal(await noteText(page), merged);
  assert.equal(fs.existsSync(path.join(app.dir, copy)), false);
  await page.waitForSelector('#copies', { state: 'hidden' });
  // Nothing is lost: the note's text before the merge and the copy's text are both kept.
  const waitKept = async (text) => {
    for (let i = 0; i < 100 && !keptTexts(app).includes(text); i++) await page.waitForTimeout(50);
    assert.ok(keptTexts(app).includes(text), 'kept: ' + text);
  };
  await waitKept(mine);
  await waitKept(L('# Plan', 'one', 'two', 'theirs', 'four', 'FIVE'));
  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('without a kept base every difference is a choice, and "Keep both" changes nothing', async (t) => {
  const app = await startQuirelle(t);
  const theirs = Buffer.concat([Buffer.from('shared\ntheirs \xff\n', 'latin1')]);
  writeNotes(app.dir, { 'Plan.md': L('shared', 'mine') });
  fs.writeFileSync(path.join(app.dir, copy), theirs);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.goto(new URL(app.url).origin + '/#/note/Plan.md');
  await page.waitForFunction(() => document.getElementById('title').value === 'Plan');
  await openMerge(page);
  assert.match(await page.textContent('#merge-message'), /^No earlier version both started from/);
  assert.equal(await page.$$eval('.merge-conflict', (els) => els.length), 1);
  await page.click('#merge-keep');
  await page.waitForSelector('#merge', { state: 'hidden' });
  assert.equal(fs.readFileSync(path.join(app.dir, 'Plan.md'), 'utf8'), L('shared', 'mine'));
  assert.deepEqual(fs.readFileSync(path.join(app.dir, copy)), theirs);
  assert.equal(await page.isVisible('#copies'), true);

  // Taking theirs where the copy has bytes that are not UTF-8 says so first.
  await openMerge(page);
  assert.match(await page.textContent('#merge-message'), /bytes that are not UTF-8/);
  await page.click('.merge-choices button:has-text("Take theirs")');
  await page.click('#merge-save');
  await page.waitForSelector('#copies', { state: 'hidden' });
  assert.equal(fs.readFileSync(path.join(app.dir, 'Plan.md'), 'utf8'), L('shared', 'theirs \ufffd'));
  assert.deepEqual(errors, []);
});

test('a copy of a note that no longer exists says so, and a copy of a copy belongs to that copy', async (t) => {
  const app = await startQuirelle(t);
  const copyOfCopy = 'Plan.sync-conflict-20261215-101500-ABCDEFG.sync-conflict-20261216-090000-HIJKLMN.md';
  writeNotes(app.dir, { [copy]: 'theirs\n', [copyOfCopy]: 'third\n', 'Other.md': 'other\n' });
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.goto(new URL(app.url).origin + '/#/note/' + encodeURIComponent(copy));
  await page.waitForFunction((title) => document.getElementById('title').value === title, copy.slice(0, -3));
  await page.waitForSelector('#copies:not([hidden])');
  // The copy's own copy is offered on it, as on any note.
  assert.equal(await page.textContent('#copies-list a'), copyOfCopy.slice(0, -3));
  fs.rmSync(path.join(app.dir, copyOfCopy));
  await page.waitForFunction(() => document.getElementById('copies-list').textContent.startsWith('This is a copy of “Plan”, which no longer exists'));
  await page.click('#list a[data-id="Other.md"]');
  await page.waitForSelector('#copies', { state: 'hidden' });
  assert.deepEqual(errors, []);
});
