// @ts-check
// The three-way merge of a note and a sync tool's copy of it, line by line,
// against the version both started from. Pure: no page, no requests, so it
// runs under Node's test runner as it runs in the page.
//
// Each text is cut into lines and the differences taken between the arrays
// of lines (Myers' O(ND) algorithm after trimming the common start and end;
// lines compare as strings, which costs less than numbering them first, as
// most comparisons are of the few lines around a change). The changes each side
// made to the base are then walked in base order: a change only one side
// made is taken by itself, changes of both sides that overlap (or start at
// the same base line) form one conflict, unless both made the same change.
// Without a base every difference between the two texts is a conflict.
//
// Line ends: every text is read with CR LF and lone CR as LF, so that a side
// that changed its line ends does not change every line; the merged text
// takes the line ends of "mine" (the note), or of "theirs" when the note is
// empty.

/**
 * A stretch of the merged text: lines both sides agree on, or a conflict
 * with each side's lines (and the base's; null in a two-way merge).
 * @typedef {{kind: 'same', lines: string[]} |
 *   {kind: 'conflict', mine: string[], theirs: string[], base: string[]|null}} Chunk
 */
/** @typedef {{chunks: Chunk[], conflicts: number, eol: string, merged: number}} Merge */
/** @typedef {'mine'|'theirs'|'both'} Choice */
/** A changed stretch: lines [a0, a1) of the first array became [b0, b1) of the second. @typedef {{a0: number, a1: number, b0: number, b1: number}} Hunk */

// Past this many differences the middle of two texts is taken as one change:
// still a correct merge, only coarser, and the work stays bounded
// (O((N + M) · D) time, O(D²) memory).
const kMaxEdits = 2000;

/** The line end `text` mostly uses, or '' when it has none. @param {string} text */
function lineEndOf(text) {
  let crlf = 0;
  let lf = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) {
    if (i > 0 && text.charCodeAt(i - 1) === 13) crlf++;
    else lf++;
  }
  if (!crlf && !lf) return text.includes('\r') ? '\r' : '';
  return crlf > lf ? '\r\n' : '\n';
}

/** @param {string} text */
function linesOf(text) {
  return (text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text).split('\n');
}

/**
 * The changed stretches between `a` and `b`, in order, none adjacent.
 * @param {ArrayLike<string|number>} a
 * @param {ArrayLike<string|number>} b
 * @returns {Hunk[]}
 */
export function diffHunks(a, b) {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  if (start === endA && start === endB) return [];
  if (start === endA || start === endB) return [{ a0: start, a1: endA, b0: start, b1: endB }];
  const runs = myers(a, b, start, endA, start, endB);
  if (!runs) return [{ a0: start, a1: endA, b0: start, b1: endB }];
  /** @type {Hunk[]} */
  const hunks = [];
  let x = start;
  let y = start;
  for (const [rx, ry, len] of runs) {
    if (rx > x || ry > y) hunks.push({ a0: x, a1: rx, b0: y, b1: ry });
    x = rx + len;
    y = ry + len;
  }
  if (x < endA || y < endB) hunks.push({ a0: x, a1: endA, b0: y, b1: endB });
  return hunks;
}

/**
 * The runs of equal lines [x, y, length] on a shortest edit path between
 * a[a0, a1) and b[b0, b1), in order; null past kMaxEdits differences.
 * @param {ArrayLike<string|number>} a @param {ArrayLike<string|number>} b
 * @param {number} a0 @param {number} a1 @param {number} b0 @param {number} b1
 * @returns {number[][]|null}
 */
function myers(a, b, a0, a1, b0, b1) {
  const n = a1 - a0;
  const m = b1 - b0;
  const limit = Math.min(n + m, kMaxEdits);
  const off = limit + 1;
  const v = new Int32Array(2 * limit + 3);
  // trace[d] holds v[k] for k in [-d, d] as it was when step d began.
  /** @type {Int32Array[]} */
  const trace = [];
  for (let d = 0; d <= limit; d++) {
    trace.push(v.slice(off - d, off + d + 1));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[a0 + x] === b[b0 + y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) return backtrack(trace, d, n, m, a0, b0);
    }
  }
  return null;
}

/**
 * @param {Int32Array[]} trace @param {number} last
 * @param {number} n @param {number} m @param {number} a0 @param {number} b0
 */
function backtrack(trace, last, n, m, a0, b0) {
  /** @type {number[][]} */
  const runs = [];
  let x = n;
  let y = m;
  for (let d = last; d > 0; d--) {
    const v = trace[d];
    const k = x - y;
    const down = k === -d || (k !== d && v[k - 1 + d] < v[k + 1 + d]);
    const pk = down ? k + 1 : k - 1;
    const px = v[pk + d];
    const py = px - pk;
    // Step d made one insertion (down) or deletion, then followed a diagonal.
    const sx = down ? px : px + 1;
    if (x > sx) runs.push([a0 + sx, b0 + (down ? py + 1 : py), x - sx]);
    x = px;
    y = py;
  }
  if (x > 0) runs.push([a0, b0, x]);
  return runs.reverse();
}

/**
 * Merges the changes `mine` and `theirs` made to `base`. With `base` null
 * (no version both started from is known) every difference is a conflict.
 * `merged` counts the changes taken by themselves.
 * @param {string|null} base
 * @param {string} mine
 * @param {string} theirs
 * @returns {Merge}
 */
export function merge(base, mine, theirs) {
  const eol = lineEndOf(mine) || lineEndOf(theirs) || lineEndOf(base || '') || '\n';
  const ml = linesOf(mine);
  const tl = linesOf(theirs);
  /** @type {Chunk[]} */
  const chunks = [];
  let conflicts = 0;
  let merged = 0;
  /** @param {string[]} lines */
  const same = (lines) => {
    if (!lines.length) return;
    const prev = chunks[chunks.length - 1];
    if (prev && prev.kind === 'same') prev.lines.push(...lines);
    else chunks.push({ kind: 'same', lines: lines.slice() });
  };
  /** @param {string[]} m @param {string[]} t @param {string[]|null} b */
  const conflict = (m, t, b) => {
    conflicts++;
    chunks.push({ kind: 'conflict', mine: m, theirs: t, base: b });
  };

  if (base === null) {
    let x = 0;
    for (const h of diffHunks(ml, tl)) {
      same(ml.slice(x, h.a0));
      conflict(ml.slice(h.a0, h.a1), tl.slice(h.b0, h.b1), null);
      x = h.a1;
    }
    same(ml.slice(x));
    return { chunks, conflicts, eol, merged };
  }

  const bl = linesOf(base);
  const hunks = [
    ...diffHunks(bl, ml).map((h) => ({ ...h, side: 0 })),
    ...diffHunks(bl, tl).map((h) => ({ ...h, side: 1 })),
  ].sort((p, q) => p.a0 - q.a0 || p.side - q.side);
  const sides = [ml, tl];
  let pos = 0; // the base lines before this are in the chunks
  for (let i = 0; i < hunks.length; ) {
    const rs = hunks[i].a0;
    let re = hunks[i].a1;
    let j = i + 1;
    // Changes overlap when one starts inside the other, or both start at
    // the same base line (two insertions there have no order of their own).
    while (j < hunks.length && (hunks[j].a0 < re || hunks[j].a0 === rs)) {
      re = Math.max(re, hunks[j].a1);
      j++;
    }
    const group = hunks.slice(i, j);
    i = j;
    same(bl.slice(pos, rs));
    pos = re;
    /** The lines side `s` has where the base has [rs, re). @param {number} s */
    const sideLines = (s) => {
      const own = group.filter((h) => h.side === s);
      if (!own.length) return bl.slice(rs, re);
      const first = own[0];
      const last = own[own.length - 1];
      return sides[s].slice(first.b0 - (first.a0 - rs), last.b1 + (re - last.a1));
    };
    const hasMine = group.some((h) => h.side === 0);
    const hasTheirs = group.some((h) => h.side === 1);
    if (!hasMine || !hasTheirs) {
      same(sideLines(hasMine ? 0 : 1));
      merged++;
      continue;
    }
    const m = sideLines(0);
    const t = sideLines(1);
    if (m.length === t.length && m.every((line, k) => line === t[k])) {
      same(m);
      merged++;
    } else {
      conflict(m, t, bl.slice(rs, re));
    }
  }
  same(bl.slice(pos));
  return { chunks, conflicts, eol, merged };
}

/**
 * The merged text, with `choices[i]` deciding the i-th conflict: one side's
 * lines, or both (mine first). A conflict without a choice keeps both, so
 * that no text is lost.
 * @param {Merge} result
 * @param {Choice[]} [choices]
 */
export function mergedText(result, choices = []) {
  /** @type {string[][]} */
  const parts = [];
  let n = 0;
  for (const c of result.chunks) {
    if (c.kind === 'same') {
      parts.push(c.lines);
      continue;
    }
    const choice = choices[n++] || 'both';
    if (choice !== 'theirs') parts.push(c.mine);
    if (choice !== 'mine') parts.push(c.theirs);
  }
  return parts
    .filter((p) => p.length)
    .map((p) => p.join(result.eol))
    .join(result.eol);
}

/**
 * How many lines differ between two texts (removed plus added): the
 * measure by which a base is picked among earlier versions.
 * @param {string} a
 * @param {string} b
 */
export function changedLines(a, b) {
  let n = 0;
  for (const h of diffHunks(linesOf(a), linesOf(b))) n += h.a1 - h.a0 + (h.b1 - h.b0);
  return n;
}

/**
 * The base to merge against among earlier versions: the one closest to
 * both texts (fewest changed lines to each, summed), the newer one on a
 * tie. A version equal to either text is no base (it would make the merge
 * take the other text whole); -1 when none is left.
 * @param {string[]} versions texts, newest first
 * @param {string} mine
 * @param {string} theirs
 */
export function pickBase(versions, mine, theirs) {
  const norm = (/** @type {string} */ s) => s.replace(/\r\n?/g, '\n');
  const m = norm(mine);
  const t = norm(theirs);
  let best = -1;
  let bestCost = Infinity;
  versions.forEach((text, k) => {
    const v = norm(text);
    if (v === m || v === t) return;
    const cost = changedLines(v, m) + changedLines(v, t);
    if (cost < bestCost) {
      best = k;
      bestCost = cost;
    }
  });
  return best;
}
