// The virtual lists' arithmetic (web/rows_in_view.js), against the plain
// rule on generated views, and a table for scrolling a row into view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rowsInView, scrollToShow } from '../../web/rows_in_view.js';

// The plain rule: row k is made when it overlaps the view grown by `margin`
// rows at each edge.
function plainRows(count, top, view, h, margin) {
  const rows = [];
  for (let k = 0; k < count; k++) {
    if ((k - margin) * h < top + view && (k + margin + 1) * h > top) rows.push(k);
  }
  return rows;
}

test('the rows made are those the plain rule makes', () => {
  // A small deterministic generator: the same views on every run.
  let seed = 7;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let i = 0; i < 5000; i++) {
    const count = next(60);
    const h = 1 + next(50);
    const top = next(count * h + 200) - 100; // also above the list and past its end
    const view = 1 + next(400);
    const margin = next(13);
    const { first, last } = rowsInView(count, top, view, h, margin);
    const made = [];
    for (let k = first; k < last; k++) made.push(k);
    assert.deepEqual(made, plainRows(count, top, view, h, margin), JSON.stringify({ count, top, view, h, margin }));
  }
});

test('scrolling a row into view moves the view the least', () => {
  // [row top, row height, scroll top, view height, expected scroll top]
  const cases = [
    [100, 20, 50, 200, 50], // inside: unchanged
    [50, 20, 50, 200, 50], // at the top edge
    [230, 20, 50, 200, 50], // at the bottom edge
    [40, 20, 50, 200, 40], // above: its top at the view's top
    [240, 20, 50, 200, 60], // below: its bottom at the view's bottom
    [0, 20, 500, 200, 0],
  ];
  for (const [rowTop, h, scrollTop, view, want] of cases) {
    assert.equal(scrollToShow(rowTop, h, scrollTop, view), want, JSON.stringify({ rowTop, scrollTop }));
  }
});
