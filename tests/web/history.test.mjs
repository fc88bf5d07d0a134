// What the History dialog makes of the server's list: a row's words, the
// versions it can show, and which one it selects first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { describe, firstChoice, versionsOf } from '../../web/history.js';

/** A version as "/api/history" lists it. */
function version(reason, id = 'Plan.md', time = '2026-12-18T05:44:39.123Z') {
  return { id, version: time.replace('T', ' ').replace(/:/g, '-') + ' ' + reason + '.md', time, size: 4, reason };
}

test('a row says why a version was kept, and the earlier name of a renamed note', () => {
  const cases = [
    [version('save'), 'saved'],
    [version('outside'), 'changed by another program'],
    [version('rename'), 'before rename'],
    [version('delete'), 'before delete'],
    [version('links'), 'links rewritten'],
    [version('conflict'), 'overwritten after a conflict'],
    // A reason this page does not know yet is shown as the server names it.
    [version('merge'), 'merge'],
    [version('rename', 'Old plan.md'), 'before rename · earlier name: Old plan.md'],
    [version('save', 'Work/Plan.md'), 'saved · earlier name: Work/Plan.md'],
  ];
  for (const [v, words] of cases) assert.equal(describe(v, 'Plan.md'), words, v.id + ' ' + v.reason);
});

test('only well-formed versions are shown, in the order given', () => {
  const a = version('save', 'Plan.md', '2026-12-18T06:00:00.000Z');
  const b = version('outside', 'Plan.md', '2026-12-18T05:00:00.000Z');
  assert.deepEqual(versionsOf({ versions: [a, null, { id: 'Plan.md' }, { ...b, time: 7 }, b] }), [a, b]);
  for (const data of [null, {}, { versions: 'none' }, { enabled: false, problem: 'x' }]) {
    assert.deepEqual(versionsOf(data), [], JSON.stringify(data));
  }
});

test('the first selection is the newest version, or the newest of the reason asked for', () => {
  const list = [version('save'), version('rename'), version('outside'), version('outside')];
  assert.equal(firstChoice(list), 0);
  assert.equal(firstChoice(list, 'outside'), 2);
  assert.equal(firstChoice([version('save')], 'outside'), 0, 'none of that reason: the newest');
  assert.equal(firstChoice([], 'outside'), -1);
  assert.equal(firstChoice([]), -1);
});
