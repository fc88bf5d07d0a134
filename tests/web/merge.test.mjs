import { test } from 'node:test';
import assert from 'node:assert/strict';
import { changedLines, diffHunks, merge, mergedText, pickBase } from '../../web/merge.js';

const L = (...lines) => lines.join('\n') + '\n';

test('three-way merges take each side’s changes and mark only the overlapping ones', () => {
  const base = L('one', 'two', 'three', 'four', 'five');
  const cases = [
    {
      name: 'changes apart',
      mine: L('ONE', 'two', 'three', 'four', 'five'),
      theirs: L('one', 'two', 'three', 'four', 'FIVE'),
      conflicts: 0,
      text: L('ONE', 'two', 'three', 'four', 'FIVE'),
    },
    {
      name: 'changes on neighbouring lines',
      mine: L('one', 'TWO', 'three', 'four', 'five'),
      theirs: L('one', 'two', 'THREE', 'four', 'five'),
      conflicts: 0,
      text: L('one', 'TWO', 'THREE', 'four', 'five'),
    },
    {
      name: 'the same change on both sides',
      mine: L('one', 'two', 'tres', 'four', 'five'),
      theirs: L('one', 'two', 'tres', 'four', 'five', 'six'),
      conflicts: 0,
      text: L('one', 'two', 'tres', 'four', 'five', 'six'),
    },
    {
      name: 'one line changed differently',
      mine: L('one', 'two', 'mine', 'four', 'five'),
      theirs: L('one', 'two', 'theirs', 'four', 'five'),
      conflicts: 1,
      sides: [['mine'], ['theirs'], ['three']],
      text: L('one', 'two', 'mine', 'theirs', 'four', 'five'),
    },
    {
      name: 'overlapping stretches form one conflict',
      mine: L('one', 'A', 'B', 'four', 'five'),
      theirs: L('one', 'two', 'C', 'D', 'five'),
      conflicts: 1,
      sides: [['A', 'B', 'four'], ['two', 'C', 'D'], ['two', 'three', 'four']],
      text: L('one', 'A', 'B', 'four', 'two', 'C', 'D', 'five'),
    },
    {
      name: 'a delete against an edit of the same line',
      mine: L('one', 'two', 'four', 'five'),
      theirs: L('one', 'two', 'THREE', 'four', 'five'),
      conflicts: 1,
      sides: [[], ['THREE'], ['three']],
      text: L('one', 'two', 'THREE', 'four', 'five'),
    },
    {
      name: 'a delete beside an edit',
      mine: L('one', 'three', 'four', 'five'),
      theirs: L('one', 'two', 'three', 'FOUR', 'five'),
      conflicts: 0,
      text: L('one', 'three', 'FOUR', 'five'),
    },
    {
      name: 'both delete the same lines',
      mine: L('one', 'five'),
      theirs: L('one', 'five'),
      conflicts: 0,
      text: L('one', 'five'),
    },
    {
      name: 'two insertions at one place',
      mine: L('one', 'two', 'mine', 'three', 'four', 'five'),
      theirs: L('one', 'two', 'theirs', 'three', 'four', 'five'),
      conflicts: 1,
      sides: [['mine'], ['theirs'], []],
      text: L('one', 'two', 'mine', 'theirs', 'three', 'four', 'five'),
    },
    {
      name: 'additions at the end of both',
      mine: base + 'mine\n',
      theirs: base + 'theirs\n',
      conflicts: 1,
      text: base + 'mine\ntheirs\n',
    },
    {
      name: 'everything deleted on one side, one line edited on the other',
      mine: '',
      theirs: L('one', 'TWO', 'three', 'four', 'five'),
      conflicts: 1,
      text: L('one', 'TWO', 'three', 'four', 'five'),
    },
  ];
  for (const c of cases) {
    const r = merge(base, c.mine, c.theirs);
    assert.equal(r.conflicts, c.conflicts, c.name);
    if (c.sides) {
      const k = r.chunks.find((x) => x.kind === 'conflict');
      assert.deepEqual([k.mine, k.theirs, k.base], c.sides, c.name);
    }
    assert.equal(mergedText(r, []), c.text, c.name + ' (both kept)');
    // Taking one side everywhere gives that side wherever the other did not change alone.
    if (c.conflicts === 1 && c.sides) {
      assert.equal(mergedText(r, ['mine']), c.mine, c.name + ' (mine)');
      assert.equal(mergedText(r, ['theirs']), c.theirs, c.name + ' (theirs)');
    }
  }
});

test('line ends: a side that changed CR LF to LF changes no line, and the note’s ends are kept', () => {
  const crlf = (s) => s.replace(/\n/g, '\r\n');
  const base = L('one', 'two', 'three');
  const cases = [
    // [base, mine, theirs, expected]
    [base, crlf(L('ONE', 'two', 'three')), L('one', 'two', 'THREE'), crlf(L('ONE', 'two', 'THREE'))],
    [crlf(base), L('ONE', 'two', 'three'), crlf(L('one', 'two', 'THREE')), L('ONE', 'two', 'THREE')],
    [base, 'one\rtwo\rthree\r', L('one', 'TWO', 'three'), 'one\rTWO\rthree\r'],
    // No final line end on one side is a change of the last line only.
    ['one\ntwo', 'ONE\ntwo', 'one\ntwo\n', 'ONE\ntwo\n'],
  ];
  for (const [b, m, t, want] of cases) {
    const r = merge(b, m, t);
    assert.equal(r.conflicts, 0, JSON.stringify([b, m, t]));
    assert.equal(mergedText(r), want, JSON.stringify([b, m, t]));
  }
});

test('an empty base or an empty side merges as additions and deletions', () => {
  assert.equal(mergedText(merge('', 'a\n', '')), 'a\n');
  assert.equal(mergedText(merge('', '', '')), '');
  const both = merge('', 'a\n', 'b\n');
  assert.equal(both.conflicts, 1);
  assert.equal(mergedText(both, ['theirs']), 'b\n');
  assert.equal(mergedText(merge('a\n', 'a\n', '')), '');
});

test('without a base every difference is a conflict and the common lines stay once', () => {
  const r = merge(null, L('title', 'mine', 'middle', 'end'), L('title', 'middle', 'theirs', 'end'));
  assert.equal(r.conflicts, 2);
  assert.equal(r.merged, 0);
  assert.equal(mergedText(r, ['mine', 'mine']), L('title', 'mine', 'middle', 'end'));
  assert.equal(mergedText(r, ['theirs', 'theirs']), L('title', 'middle', 'theirs', 'end'));
  assert.equal(mergedText(r, ['both', 'both']), L('title', 'mine', 'middle', 'theirs', 'end'));
  assert.equal(merge(null, 'same\n', 'same\n').conflicts, 0);
});

// The plain rule: the length of a longest common subsequence, by dynamic
// programming; the fast diff must find an edit script of that length.
function lcsLength(a, b) {
  const row = new Array(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    let diag = 0;
    for (let j = 1; j <= b.length; j++) {
      const up = row[j];
      row[j] = a[i - 1] === b[j - 1] ? diag + 1 : Math.max(row[j], row[j - 1]);
      diag = up;
    }
  }
  return row[b.length];
}

test('the line diff is a shortest edit script on generated inputs', () => {
  let seed = 7;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let round = 0; round < 500; round++) {
    const a = Int32Array.from({ length: rand(30) }, () => rand(5));
    const b = Int32Array.from({ length: rand(30) }, () => rand(5));
    const hunks = diffHunks(a, b);
    // Applying the hunks to a gives b, and the runs between them are equal.
    const out = [];
    let x = 0;
    let y = 0;
    for (const h of hunks) {
      assert.ok(h.a0 >= x && h.b0 >= y && h.a0 - x === h.b0 - y, 'hunks in order');
      assert.ok(h.a1 > h.a0 || h.b1 > h.b0, 'no empty hunk');
      for (let i = x; i < h.a0; i++) assert.equal(a[i], b[y + i - x]);
      out.push(...a.slice(x, h.a0), ...b.slice(h.b0, h.b1));
      x = h.a1;
      y = h.b1;
    }
    out.push(...a.slice(x));
    assert.deepEqual(out, [...b]);
    const removed = hunks.reduce((s, h) => s + h.a1 - h.a0, 0);
    assert.equal(a.length - removed, lcsLength(a, b), JSON.stringify([[...a], [...b]]));
  }
});

test('the base is the earlier version closest to both texts, never one equal to a side', () => {
  const base = L('a', 'b', 'c', 'd');
  const mine = L('A', 'b', 'c', 'd');
  const theirs = L('a', 'b', 'c', 'D');
  const older = L('a');
  // Newest first: the copy's own text (kept when the note was replaced), the base, an older one.
  assert.equal(pickBase([theirs, base, older], mine, theirs), 1);
  assert.equal(pickBase([mine, theirs], mine, theirs), -1);
  assert.equal(pickBase([], mine, theirs), -1);
  // A tie goes to the newer version.
  assert.equal(pickBase([L('a', 'b', 'c', 'x'), L('a', 'b', 'c', 'y')], mine, theirs), 0);
  assert.equal(changedLines(base, mine), 2);
});
