// Code highlighting, typeset formulas and named task boxes in the preview:
// each library loads only for a note that needs it, under the page's
// content security policy, and nothing a note writes runs script or loads
// anything from outside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startQuirelle, openBrowser, openApp, screenshot, cspViolations, tempDir, writeNotes } from './helpers.mjs';

const axeSource = fs.readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');

const rich = [
  '# Rich',
  '',
  '```js',
  'const answer = 42; // the answer',
  '```',
  '',
  '```nosuchlanguage',
  'plain <text>',
  '```',
  '',
  'Energy $E = mc^2$, prices $5 and $10, and $\\frac{1}{$ broken.',
  '',
  '$$',
  '\\int_0^1 x^2\\,dx = \\frac{1}{3}',
  '$$',
  '',
  'Trying: $\\href{javascript:alert(1)}{click}$ $\\url{javascript:alert(2)}$ $\\includegraphics{https://example.org/x.png}$',
  '',
  '- [ ] buy *rye* flour',
  '- [x] feed the starter',
  '',
].join('\n');

/** Opens `id` from the list and waits for its preview. */
async function openNote(page, title) {
  await page.click(`#list a:has-text("${title}")`);
  await page.waitForFunction((t) => document.getElementById('title').value === t, title);
}

test('code, formulas and task boxes in the preview, each library only when needed', async (t) => {
  const dir = tempDir('qx-rich-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  writeNotes(dir, { 'Rich.md': rich, 'Plain.md': '# Plain\n\nNo code, no math.\n' });
  const app = await startQuirelle(t, dir);
  const { page, errors } = await openBrowser(t);
  const vendor = [];
  page.on('response', (res) => {
    const u = new URL(res.url());
    // The editor's own bundle comes with every page; the preview's come
    // only for notes that need them.
    if (u.pathname.startsWith('/assets/vendor/') && u.pathname !== '/assets/vendor/codemirror.js') {
      vendor.push([u.pathname, res.headers()['content-type']]);
    }
  });
  const outside = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.hostname.endsWith('localhost') && u.hostname !== '127.0.0.1') outside.push(req.url());
  });
  await openApp(page, app);

  await openNote(page, 'Plain');
  await page.waitForSelector('#preview h1');
  assert.deepEqual(vendor, [], 'a plain note loads no preview library');

  await openNote(page, 'Rich');
  // Code: the known language highlighted, the unknown one left plain.
  await page.waitForSelector('#preview code.language-js.hljs .hljs-keyword');
  assert.equal(await page.textContent('#preview code.language-js'), 'const answer = 42; // the answer');
  assert.equal(await page.$$eval('#preview code.language-nosuchlanguage.hljs', (e) => e.length), 0);
  assert.equal(await page.textContent('#preview code.language-nosuchlanguage'), 'plain <text>');

  // Formulas: typeset, the display one as a block; prices stay text; the
  // broken one keeps its source with a mark and the reason.
  await page.waitForSelector('#preview div.math.typeset .katex-display');
  await page.waitForSelector('#preview span.math.typeset .katex');
  assert.match(await page.textContent('#preview p:has(.math)'), /prices \$5 and \$10/);
  const broken = await page.$eval('#preview .math-error', (e) => [e.textContent, e.title]);
  assert.equal(broken[0], '\\frac{1}{');
  assert.match(broken[1], /KaTeX parse error/);
  // KaTeX's fonts came from the program, as fonts.
  await page.evaluate(() => document.fonts.ready);
  assert.ok(await page.evaluate(() => document.fonts.check('16px KaTeX_Main')));
  const fonts = vendor.filter(([p]) => p.endsWith('.woff2'));
  assert.ok(fonts.length > 0);
  for (const [, type] of fonts) assert.equal(type, 'font/woff2');
  assert.ok(vendor.some(([p, type]) => p === '/assets/vendor/katex.css' && type.startsWith('text/css')));

  // Nothing a formula writes becomes a link or loads a picture.
  assert.equal(await page.$$eval('#preview a[href^="javascript"], #preview .math a, #preview .math img', (e) => e.length), 0);
  assert.deepEqual(outside, []);

  // Task boxes are named by their item's text.
  const names = await page.$$eval('#preview li.task input', (boxes) => boxes.map((b) => b.getAttribute('aria-label')));
  assert.deepEqual(names, ['buy rye flour', 'feed the starter']);

  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `rich-${scheme}`);
  }
  assert.deepEqual(await cspViolations(page), []);
  assert.deepEqual(errors, []);
});

test('notes with ten thousand formulas or two hundred diagrams open and draw those in view first', async (t) => {
  const dir = tempDir('qx-rich-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const lines = [];
  for (let i = 0; i < 10000; i++) lines.push(`Line ${i}: $x_{${i}}^2 + \\alpha$`, '');
  const charts = [];
  for (let i = 0; i < 200; i++) charts.push('```mermaid', `graph LR`, `  A${i} --> B${i}`, '```', '');
  writeNotes(dir, { 'Many.md': lines.join('\n'), 'Charts.md': charts.join('\n') });
  const app = await startQuirelle(t, dir);
  const { page, errors } = await openBrowser(t, { allowErrors: refusedByPolicy });
  await openApp(page, app);
  await openNote(page, 'Many');
  await page.waitForSelector('#preview p:first-child .math.typeset');
  // The last formula waits until it comes near the view.
  assert.equal(await page.$eval('#preview p:last-child .math', (e) => e.classList.contains('typeset')), false);
  await page.$eval('#preview p:last-child', (e) => e.scrollIntoView());
  await page.waitForSelector('#preview p:last-child .math.typeset');

  await openNote(page, 'Charts');
  await page.waitForSelector('#preview > .diagram svg');
  assert.ok(await page.$$eval('#preview pre code.language-mermaid', (e) => e.length > 100), 'most wait');
  for (const end of ['first', 'last']) {
    await page.$eval(`#preview > :${end}-child`, (e) => e.scrollIntoView());
    await page.waitForSelector(`#preview > .diagram:${end}-child svg`);
  }
  assert.deepEqual(errors, []);
});

const diagrams = [
  '# Diagrams',
  '',
  '```mermaid',
  'graph TD',
  '  A[Start] --> B{Is it?}',
  '  B -->|Yes| C[OK]',
  '  B -->|No| D[Stop]',
  '  click A callback "x"',
  '  click C href "javascript:alert(1)"',
  '  E["<img src=https://example.org/x.png onerror=alert(2)>"] --> F["<script>alert(3)</script>"]',
  '```',
  '',
  '```mermaid',
  'sequenceDiagram',
  '  Alice->>Bob: Hello',
  '  Bob-->>Alice: Hi',
  '```',
  '',
  '```mermaid',
  'graph TD',
  '  A -->',
  '```',
  '',
].join('\n');

// The library still sets style attributes while it measures and tries the
// hostile label's handler; the policy refuses both, and the console says so.
const refusedByPolicy = [/Applying inline style violates/, /Executing inline event handler violates/];

test('diagrams drawn in the preview; hostile ones run nothing and load nothing', async (t) => {
  const dir = tempDir('qx-rich-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  writeNotes(dir, { 'Diagrams.md': diagrams, 'Plain.md': 'plain' });
  const app = await startQuirelle(t, dir);
  const { page, context, errors } = await openBrowser(t, { allowErrors: refusedByPolicy });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__qxRefused = window.__qxRefused || [];
      window.__qxRefused.push([e.violatedDirective, e.blockedURI, e.sourceFile.replace(/^.*\/assets\//, '')]);
    });
  });
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  const outside = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.hostname.endsWith('localhost') && u.hostname !== '127.0.0.1') outside.push(req.url());
  });
  await openApp(page, app);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await openNote(page, 'Plain');
    await openNote(page, 'Diagrams');
    await page.waitForFunction(() => document.querySelectorAll('#preview .diagram svg').length === 2);
    await page.waitForSelector('#preview .diagram-error');
    await screenshot(page, `diagrams-${scheme}`);
  }
  // Styled: the shapes take the diagram's own colours, not the default black.
  const fill = await page.$eval('#preview .diagram svg .node rect', (r) => getComputedStyle(r).fill);
  assert.notEqual(fill, 'rgb(0, 0, 0)');
  assert.match(await page.textContent('#preview .diagram:first-of-type svg'), /Is it\?/);
  // The broken one keeps its source, with the reason under it.
  assert.equal(await page.textContent('#preview pre.diagram-source code'), 'graph TD\n  A -->');
  assert.match(await page.textContent('#preview .diagram-error'), /Parse error/);
  // Nothing hostile survives: no links to scripts, no pictures, no scripts,
  // no HTML inside the drawings; nothing ran and nothing was fetched.
  assert.equal(
    await page.$$eval('#preview .diagram :is(a[href^="javascript"], [onclick], img, script, foreignObject)', (e) => e.length),
    0,
  );
  await page.click('#preview .diagram .node >> nth=0');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(outside, []);
  // What the policy refused: style and handler attributes, and the style
  // elements of the library's sanitiser, which parses drawings in a scratch
  // document of the page's; never a style element of a drawing shown, a
  // script or a picture.
  const refused = await page.evaluate(() => window.__qxRefused || []);
  assert.ok(refused.length > 0);
  for (const [directive, blocked, source] of refused) {
    assert.equal(blocked, 'inline');
    assert.ok(
      /^(style-src-attr|script-src-attr)$/.test(directive) ||
        (directive === 'style-src-elem' && source === 'vendor/mermaid.js'),
      `${directive} from ${source}`,
    );
  }
  assert.deepEqual(errors, []);
});

test('the exported pages highlight, typeset and draw from disk, with nothing from a network', async (t) => {
  const dir = tempDir('qx-rich-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  writeNotes(dir, { 'Rich.md': rich, 'deep/Diagrams.md': diagrams, 'Plain.md': 'plain' });
  const app = await startQuirelle(t, dir);
  const { page, context } = await openBrowser(t);
  await openApp(page, app);
  await page.click('#menu summary');
  const download = page.waitForEvent('download');
  await page.click('#export-html');
  const site = tempDir('qx-site-');
  t.after(() => fs.rmSync(site, { recursive: true, force: true }));
  await (await download).saveAs(path.join(site, 'site.zip'));
  execFileSync('unzip', ['-q', 'site.zip', '-d', 'out'], { cwd: site });
  assert.ok(fs.existsSync(path.join(site, 'out', 'assets', 'katex-fonts', 'KaTeX_Main-Regular.woff2')));

  const offline = await context.newPage();
  const problems = [];
  offline.on('pageerror', (e) => problems.push(String(e)));
  // The pages' own policy refuses the hostile label's handler, as the
  // application's does.
  offline.on('console', (m) => {
    if (m.type() === 'error' && !refusedByPolicy.some((re) => re.test(m.text()))) problems.push(m.text());
  });
  offline.on('dialog', (d) => {
    problems.push('dialog ' + d.message());
    d.dismiss();
  });
  offline.on('request', (req) => {
    if (!req.url().startsWith('file:')) problems.push('fetched ' + req.url());
  });
  for (const scheme of ['light', 'dark']) {
    await offline.emulateMedia({ colorScheme: scheme });
    await offline.goto('file://' + path.join(site, 'out', 'Rich.html'));
    await offline.waitForSelector('article code.language-js.hljs .hljs-keyword');
    await offline.waitForSelector('article div.math.typeset .katex-display');
    await offline.waitForSelector('article .math-error');
    await offline.evaluate(() => document.fonts.ready);
    assert.ok(await offline.evaluate(() => document.fonts.check('16px KaTeX_Main')));
    await screenshot(offline, `export-rich-${scheme}`);
    await offline.goto('file://' + path.join(site, 'out', 'deep', 'Diagrams.html'));
    await offline.waitForFunction(() => document.querySelectorAll('article .diagram svg').length === 2);
    await offline.waitForSelector('article .diagram-error');
    assert.notEqual(await offline.$eval('article .diagram svg .node rect', (r) => getComputedStyle(r).fill), 'rgb(0, 0, 0)');
    await screenshot(offline, `export-diagrams-${scheme}`);
  }
  assert.equal(await offline.$$eval('article a[href^="javascript"], article .diagram img', (e) => e.length), 0);
  // A page with nothing to show loads no script.
  await offline.goto('file://' + path.join(site, 'out', 'Plain.html'));
  assert.equal(await offline.$$eval('script', (e) => e.length), 0);
  assert.deepEqual(problems, []);
});

test('a note with every construct has no accessibility violations, light and dark, wide and narrow', async (t) => {
  const dir = tempDir('qx-rich-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const every = [
    rich,
    '## More',
    '',
    'Text with *emphasis*, **strong**, ~~gone~~, `code`, a [link](https://example.org), [[Plain]], [[Missing]] and #tag.',
    '',
    '> A quote',
    '',
    '1. first',
    '2. second',
    '   - [ ] nested task',
    '',
    '| Name | Qty |',
    '|:--|--:|',
    '| rye | 50 g |',
    '',
    '---',
    '',
    diagrams.split('\n').slice(2, 13).join('\n'),
    '',
  ].join('\n');
  writeNotes(dir, { 'Every.md': every, 'Plain.md': 'plain' });
  const app = await startQuirelle(t, dir);
  const { page, errors } = await openBrowser(t, { allowErrors: refusedByPolicy });
  await openApp(page, app);
  await openNote(page, 'Every');
  await page.waitForSelector('#preview .diagram svg');
  await page.waitForSelector('#preview div.math.typeset');
  // Run from the test's side: the page's policy admits no injected script.
  await page.evaluate(axeSource);
  await page.mouse.move(0, 0);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [1280, 600]) {
      await page.setViewportSize({ width, height: 800 });
      const found = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ['violations'] });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      assert.deepEqual(found, [], `${scheme} ${width}`);
    }
  }
  assert.deepEqual(errors, []);
});
