import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { apiResponse, noteText, openApp, openBrowser, startQuirelle, writeNotes } from './helpers.mjs';

// A real 1×1 PNG, so that the preview can show it.
const kPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

async function openNote(page, app, id) {
  await openApp(page, app);
  await page.evaluate((hash) => {
    location.hash = hash;
  }, '#/note/' + encodeURIComponent(id));
  await page.waitForFunction((want) => document.getElementById('path').textContent.startsWith(want), id);
}

// Fires a paste (or a drop) on the note text carrying `files`, each given as
// [name, type, base64 content]; a paste puts the cursor at `at` first.
async function fire(page, kind, files, at = 0) {
  await page.evaluate(
    ({ kind, files, at }) => {
      const dt = new DataTransfer();
      for (const [name, type, b64] of files) {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        dt.items.add(new File([bytes], name, { type }));
      }
      const text = document.getElementById('text');
      window.__qxText.focus();
      if (kind === 'paste') {
        window.__qxText.select(at, at);
        text.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      } else {
        const box = text.getBoundingClientRect();
        const init = { dataTransfer: dt, bubbles: true, cancelable: true, clientX: box.left + 5, clientY: box.top + 5 };
        text.dispatchEvent(new DragEvent('dragover', init));
        text.dispatchEvent(new DragEvent('drop', init));
      }
    },
    { kind, files, at },
  );
}

const textValue = (page) => noteText(page);

test('a pasted picture is stored beside the note, linked at the cursor and shown in the preview', async (t) => {
  const app = await startQuirelle(t);
  writeNotes(app.dir, { 'Trip/Day.md': 'Before\nAfter\n' });
  const { page, errors } = await openBrowser(t);
  await openNote(page, app, 'Trip/Day.md');

  const uploaded = apiResponse(page, '/api/picture', 'POST');
  await fire(page, 'paste', [['image.png', 'image/png', kPng.toString('base64')]], 7);
  const answer = await (await uploaded).json();
  assert.match(answer.path, /^Trip\/Pasted \d{4}-\d\d-\d\d \d{6}\.png$/);
  assert.deepEqual(fs.readFileSync(path.join(app.dir, answer.path)), kPng);

  const stem = answer.name.slice(0, -4);
  const link = '![' + stem + '](' + answer.name.replaceAll(' ', '%20') + ')';
  await page.waitForFunction((want) => window.__qxText?.value().includes(want), link);
  assert.equal(await textValue(page), 'Before\n' + link + 'After\n');

  const img = await page.waitForSelector('#preview img');
  await page.waitForFunction((i) => i.complete && i.naturalWidth === 1, img);
  assert.equal(await img.getAttribute('src'), '/files/Trip/' + encodeURIComponent(answer.name));
  assert.equal(await img.getAttribute('alt'), stem);

  // The link reaches the note on disk with the next save.
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Trip/Day.md'), 'utf8'), 'Before\n' + link + 'After\n');
  assert.deepEqual(errors, []);
});

test('dropped pictures are linked, refused ones leave the text alone and text files are imported', async (t) => {
  const app = await startQuirelle(t);
  const original = 'First line\nSecond line\n';
  writeNotes(app.dir, { 'Trip/Day.md': original, 'Trip/my photo (1).png': 'taken' });
  const { page, errors } = await openBrowser(t, { allowErrors: [/status of 400/] });
  await openNote(page, app, 'Trip/Day.md');

  // A name with spaces and parentheses, already taken in the folder.
  const uploaded = apiResponse(page, '/api/picture', 'POST');
  await fire(page, 'drop', [['my photo (1).png', 'image/png', kPng.toString('base64')]]);
  const answer = await (await uploaded).json();
  assert.equal(answer.path, 'Trip/my photo (1) 2.png');
  assert.equal(fs.readFileSync(path.join(app.dir, 'Trip/my photo (1).png'), 'utf8'), 'taken');
  assert.deepEqual(fs.readFileSync(path.join(app.dir, answer.path)), kPng);
  const link = '![my photo (1) 2](my%20photo%20%281%29%202.png)';
  await page.waitForFunction((want) => window.__qxText?.value().includes(want), link);
  const withLink = await textValue(page);
  assert.equal(withLink.replace(link, ''), original, 'only the link was added');
  const img = await page.waitForSelector('#preview img');
  await page.waitForFunction((i) => i.complete && i.naturalWidth === 1, img);
  assert.equal(await img.getAttribute('src'), '/files/Trip/my%20photo%20%281%29%202.png');

  // A picture whose content is not what its ending says: a message, and the
  // text as it was (the placeholder gone).
  const refused = apiResponse(page, '/api/picture', 'POST');
  await fire(page, 'drop', [['fake.png', 'image/png', Buffer.from('not a picture').toString('base64')]]);
  assert.equal((await refused).status(), 400);
  await page.waitForFunction(() => /fake\.png was not added/.test(document.getElementById('toast').textContent));
  await page.waitForFunction((want) => window.__qxText?.value() === want, withLink);
  assert.equal(fs.existsSync(path.join(app.dir, 'Trip/fake.png')), false);

  // A Markdown file dropped on the text is imported as a note.
  const imported = apiResponse(page, '/api/import', 'POST');
  await fire(page, 'drop', [['Dropped.md', 'text/markdown', Buffer.from('# Dropped\n').toString('base64')]]);
  assert.deepEqual((await (await imported).json()).imported, ['Dropped.md']);
  assert.equal(fs.readFileSync(path.join(app.dir, 'Dropped.md'), 'utf8'), '# Dropped\n');
  assert.equal(await textValue(page), withLink);

  // Any other file is stored beside the note as an attachment and linked;
  // the preview's link downloads it, and an HTML file never runs.
  const attached = apiResponse(page, '/api/attachment', 'POST');
  const html = '<script>document.title = "ran"</script>';
  await fire(page, 'drop', [['Report (v2).html', 'text/html', Buffer.from(html).toString('base64')]]);
  const stored = await (await attached).json();
  assert.equal(stored.path, 'Trip/Report (v2).html');
  assert.equal(fs.readFileSync(path.join(app.dir, stored.path), 'utf8'), html);
  const fileLink = '[Report (v2).html](Report%20%28v2%29.html)';
  await page.waitForFunction((want) => window.__qxText?.value().includes(want), fileLink);
  const a = await page.waitForSelector('#preview a.file');
  assert.equal(await a.getAttribute('href'), '/files/Trip/Report%20%28v2%29.html');
  const served = await page.evaluate(async (href) => {
    const r = await fetch(href);
    return [r.headers.get('content-disposition'), r.headers.get('content-type')];
  }, await a.getAttribute('href'));
  assert.match(served[0], /^attachment;/);
  assert.equal(served[1], 'application/octet-stream');
  assert.notEqual(await page.title(), 'ran');
  assert.deepEqual(errors, []);
});
