import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQuirelle, openBrowser, openApp, apiResponse } from './helpers.mjs';

test('quit shows the stopped page and ends the program', async (t) => {
  const app = await startQuirelle(t);
  const { page, errors } = await openBrowser(t);
  await openApp(page, app);
  await page.click('#menu summary');
  const answer = apiResponse(page, '/api/quit', 'POST');
  await page.click('#quit');
  assert.equal((await answer).status(), 200);
  await page.waitForSelector('body > p.empty');
  assert.equal(await page.textContent('body'), 'Quirelle has stopped. You can close this tab.');
  assert.equal(await app.exited, 0);
  assert.match(app.stdout, /^Quirelle stopped\.$/m);
  assert.deepEqual(errors, []);
});
