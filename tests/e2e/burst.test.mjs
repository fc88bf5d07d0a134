import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, noteText, writeNotes } from './helpers.mjs';

// A pull or a sync engine changes thousands of files at once: renames,
// rewrites, new notes, deletes, and temporary files that stay behind.
test('a burst of 5,000 changes ends in the folder’s list, and the open note keeps its typing', async (t) => {
  const app = await startQuirelle(t);
  const start = { 'Typing.md': '# Typing\n' };
  for (let i = 0; i < 2000; i++) start[`Note ${i}.md`] = `# Note ${i}\n`;
  writeNotes(app.dir, start);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.goto(new URL(app.url).origin + '/#/note/Typing.md');
  await page.waitForFunction(() => document.getElementById('count').textContent === '2001');
  await page.waitForFunction(() => document.getElementById('title').value === 'Typing');
  await page.click('#text');
  await page.keyboard.press('Control+End');

  const typing = page.keyboard.type('typed during the burst', { delay: 5 });
  const dir = app.dir;
  for (let i = 0; i < 1000; i++) fs.renameSync(path.join(dir, `Note ${i}.md`), path.join(dir, `Moved ${i}.md`));
  for (let i = 1000; i < 2000; i++) fs.appendFileSync(path.join(dir, `Note ${i}.md`), 'rewritten\n');
  for (let i = 0; i < 2000; i++) fs.writeFileSync(path.join(dir, `New ${i}.md`), `# New ${i}\n`);
  for (let i = 0; i < 500; i++) fs.rmSync(path.join(dir, `Moved ${i}.md`));
  for (let i = 0; i < 500; i++) fs.writeFileSync(path.join(dir, `.syncthing.New ${i}.md.tmp`), 'never renamed');
  await typing;

  const onDisk = fs
    .readdirSync(dir)
    .filter((f) => f.endsWith('.md'))
    .sort();
  assert.equal(onDisk.length, 1 + 500 + 1000 + 2000);
  await page.waitForFunction((n) => document.getElementById('count').textContent === String(n), onDisk.length, { timeout: 30000 });
  const listed = await page.evaluate(async () => (await import('/assets/side.js')).plainNotes().map((n) => n.id));
  assert.deepEqual(listed.sort(), onDisk);
  assert.equal(await noteText(page), '# Typing\ntyped during the burst');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(dir, 'Typing.md'), 'utf8'), '# Typing\ntyped during the burst');
  assert.equal(await page.isHidden('#conflict'), true);
  assert.deepEqual(errors, []);
});
