import { test } from 'node:test';
import assert from 'node:assert/strict';
import { syncCopyOf, syncCopiesOf } from '../../web/synccopies.js';

test('the copies sync tools leave are told from notes with similar names', () => {
  const cases = [
    ['Plan.sync-conflict-20261215-101500-ABCDEFG.md', 'Plan.md'],
    ['work/Plan (conflicted copy 2026-12-15).md', 'work/Plan.md'],
    ["Plan (Anna's conflicted copy 2026-12-15).md", 'Plan.md'],
    ['Plan (conflicted copy 2026-12-15 101500).md', 'Plan.md'],
    ['Plan (conflicted copy 2026-12-15) (2).md', 'Plan.md'],
    ['Plan_conflict-20261215-101500.md', 'Plan.md'],
    ['Plan (SFConflict anna@example.com 2026-12-15-10-15-00).md', 'Plan.md'],
    ['Plan (Conflict 2026-12-15 10-15-00).md', 'Plan.md'],
    ['Plan.sync-conflict-20261215-101500-ABCDEFG.MD', 'Plan.MD'],
    // Notes of their own.
    ['Plan.md', null],
    ['Plan (2).md', null],
    ['Plan-laptop.md', null],
    ['Meeting (conflicted copy).md', null],
    ['.sync-conflict-20261215-101500-ABCDEFG.md', null],
    ['Plan.sync-conflict-20261215-101500-ABCDEFG.txt', null],
  ];
  for (const [id, of] of cases) assert.equal(syncCopyOf(id), of, id);

  const notes = [{ id: 'Plan.md' }, { id: 'Plan (conflicted copy 2026-12-15).md' }, { id: 'a/Plan (conflicted copy 2026-12-15).md' }];
  assert.deepEqual(syncCopiesOf('Plan.md', notes), [notes[1]]);
});
