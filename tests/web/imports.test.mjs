// Every client module but the one that starts the page loads under Node:
// none looks at the page, the network or storage at import, so any of them
// can be tested here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const web = new URL('../../web/', import.meta.url);
const modules = fs.readdirSync(web).filter((f) => f.endsWith('.js') && f !== 'app.js');

test('each module imports without a page', async () => {
  assert.ok(modules.includes('ui.js'));
  for (const f of modules) await import(new URL(f, web).href);
});
