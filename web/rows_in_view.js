// @ts-check
// The arithmetic of a virtual list whose rows all have one height: which
// rows to make for the view, and where to scroll to show one row. Shared by
// the note list and the quick switcher; no page access.

/**
 * The rows to make, as the range [first, last): those in a view `view` high
 * whose top is `top` below the first row's top, plus `margin` rows beyond
 * each edge, within the `count` rows there are.
 * @param {number} count @param {number} top @param {number} view
 * @param {number} rowHeight @param {number} margin
 * @returns {{first: number, last: number}}
 */
export function rowsInView(count, top, view, rowHeight, margin) {
  const first = Math.max(0, Math.min(count, Math.floor(top / rowHeight) - margin));
  const last = Math.max(first, Math.min(count, Math.ceil((top + view) / rowHeight) + margin));
  return { first, last };
}

/**
 * The scroll position that shows a row at `rowTop` (`rowHeight` high) in a
 * view `view` high now scrolled to `scrollTop`: unchanged when the row is in
 * view, else just far enough for the row to be.
 * @param {number} rowTop @param {number} rowHeight @param {number} scrollTop @param {number} view
 */
export function scrollToShow(rowTop, rowHeight, scrollTop, view) {
  if (rowTop < scrollTop) return rowTop;
  if (rowTop + rowHeight > scrollTop + view) return rowTop + rowHeight - view;
  return scrollTop;
}
