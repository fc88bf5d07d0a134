// @ts-check
// Matching for the quick switcher: the comparison form of a text (the same
// folding the server applies to titles and search words), typed letters
// matched in order with gaps, ranking by match quality, and the matched
// positions for highlighting. No page access: the dialog is switcher.js.

// ---------------------------------------------------------------------------
// Folding

// JavaScript's toLowerCase applies the full lower-case mapping, which
// differs from the simple (one-to-one) mapping the server uses in two
// places only: "İ" (U+0130) becomes "i" plus a combining dot (U+0307), and
// "Σ" at the end of a word becomes "ς". A lowered text holding either of
// those results, or "ё" or "ß", takes the careful path below; nearly every
// title is done after one toLowerCase and one scan.
const kNeedsCare = /[\u00df\u0451\u03c2\u0307]/;
const kFullMappingMarks = /[\u03c2\u0307]/;

/**
 * The comparison form of a text: the simple lower case of each character,
 * then "ё" -> "е" and "ß" -> "ss" (so "ẞ" -> "ss" too).
 * @param {string} s
 */
export function fold(s) {
  let low = s.toLowerCase();
  if (!kNeedsCare.test(low)) return low;
  if (kFullMappingMarks.test(low)) {
    // One character at a time: "Σ" alone lowers to "σ", and "İ" is mapped
    // to "i" by hand; a "ς" or combining dot in the text stays as it is.
    low = '';
    for (const ch of s) low += ch === '\u0130' ? 'i' : ch.toLowerCase();
  }
  return low.replace(/ё/g, 'е').replace(/ß/g, 'ss');
}

/**
 * `fold(s)` together with, for each of its code units, the index in `s` of
 * the character it came from ("ß" gives two units that point to one).
 * @param {string} s
 * @returns {{folded: string, origin: number[]}}
 */
export function foldWithOrigin(s) {
  let folded = '';
  /** @type {number[]} */
  const origin = [];
  for (let i = 0; i < s.length; ) {
    const len = /** @type {number} */ (s.codePointAt(i)) > 0xffff ? 2 : 1;
    const f = fold(s.slice(i, i + len));
    folded += f;
    for (let k = 0; k < f.length; k++) origin.push(i);
    i += len;
  }
  return { folded, origin };
}

// ---------------------------------------------------------------------------
// Matching one text

// A word character as the server's isWordRune: a letter, a decimal digit or
// "_". A word starts at the beginning or after any other character.
const kWordChar = /^[\p{L}\p{Nd}_]$/u;
const kAsciiWord = new Uint8Array(128);
for (let c = 0; c < 128; c++) kAsciiWord[c] = kWordChar.test(String.fromCharCode(c)) ? 1 : 0;

/** Whether a word starts at `p` in `t`. @param {string} t @param {number} p */
function startsWord(t, p) {
  if (p === 0) return true;
  const code = t.charCodeAt(p - 1);
  if (code < 128) return kAsciiWord[code] === 0;
  // A low surrogate: look at the whole character it ends.
  const ch = code >= 0xdc00 && code <= 0xdfff && p >= 2 ? t.slice(p - 2, p) : t[p - 1];
  return !kWordChar.test(ch);
}

/**
 * Whether the letters `q` occur in `t` in order, with any gaps.
 * @param {string} t
 * @param {string} q
 */
export function isSubsequence(t, q) {
  let p = 0;
  for (let k = 0; k < q.length; k++) {
    p = t.indexOf(q[k], p);
    if (p < 0) return false;
    p++;
  }
  return true;
}

// The most candidate positions one word-start match may try. The search
// backtracks (in "ab abc" the letters "abc" must skip the first word), and
// a title of many alike words could make it try very many splits; past this
// budget the title counts as a plain in-order match.
const kWordStartSteps = 256;

// Steps left for the word-start search under way (see kWordStartSteps).
let stepsLeft = 0;

/**
 * Whether `q` can be cut into pieces that each begin a word of `t`, in
 * order: "shli" in "shopping list", "list" in "shopping list". With `out`,
 * the matched positions are added to it (in no particular order).
 * @param {string} t
 * @param {string} q
 * @param {number[]|null} out
 */
export function matchesWordStarts(t, q, out) {
  stepsLeft = kWordStartSteps;
  return q.length > 0 && wordStartsFrom(t, q, 0, 0, out);
}

/**
 * Whether `q` from `qi` on can be cut into word-beginning pieces of `t` at
 * or after `from`. A plain function, not a closure: it runs for most notes
 * on every keystroke.
 * @param {string} t
 * @param {string} q
 * @param {number} qi
 * @param {number} from
 * @param {number[]|null} out
 * @returns {boolean}
 */
function wordStartsFrom(t, q, qi, from, out) {
  const c = q[qi];
  for (let p = t.indexOf(c, from); p >= 0; p = t.indexOf(c, p + 1)) {
    if (--stepsLeft < 0) return false;
    if (!startsWord(t, p)) continue;
    let k = 1;
    while (qi + k < q.length && t[p + k] === q[qi + k]) k++;
    // Longest piece first: it leaves the fewest letters for later words.
    for (let len = k; len >= 1; len--) {
      if (qi + len === q.length || wordStartsFrom(t, q, qi + len, p + len, out)) {
        if (out) for (let j = 0; j < len; j++) out.push(p + j);
        return true;
      }
    }
  }
  return false;
}

/** The leftmost in-order positions of `q` in `t`. @param {string} t @param {string} q */
function subsequencePositions(t, q) {
  const out = [];
  let p = 0;
  for (let k = 0; k < q.length; k++) {
    p = t.indexOf(q[k], p);
    if (p < 0) return [];
    out.push(p++);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Ranking

/** Match quality, best first. */
export const Tier = Object.freeze({
  exact: 0, // the whole title
  prefix: 1, // the title begins with the query
  words: 2, // the letters begin words of the title
  letters: 3, // the letters occur in the title, in order
  folder: 4, // the letters occur in the folder and title together
});
const kTiers = 5;

/**
 * A query in the forms matching needs: `full` is the folded query without
 * surrounding blanks (for the whole title and prefix tests), `letters` the
 * same without any blanks (blanks in a query only separate letters).
 * @param {string} query
 */
export function prepareQuery(query) {
  const full = fold(query.trim());
  return { full, letters: full.replace(/\s+/g, '') };
}

/**
 * The tier of one folded title (and folded "folder/title" path, equal to
 * the title for a note at the top) for a prepared query; -1 for no match.
 * @param {string} title
 * @param {string} path
 * @param {{full: string, letters: string}} q
 */
export function tierOf(title, path, q) {
  if (isSubsequence(title, q.letters)) {
    if (title === q.full) return Tier.exact;
    if (title.startsWith(q.full)) return Tier.prefix;
    return matchesWordStarts(title, q.letters, null) ? Tier.words : Tier.letters;
  }
  return path !== title && isSubsequence(path, q.letters) ? Tier.folder : -1;
}

/**
 * @typedef {{id: string, title: string, folder?: string, mtime?: string}} Note
 * @typedef {{
 *   query: {full: string, letters: string},
 *   items: Int32Array,
 *   tiers: Uint8Array,
 *   exact: boolean,
 * }} Matches
 * `items` holds indices into the notes, best first, and `tiers` the tier of
 * each (empty for a blank query, which lists every note); `exact` tells
 * whether some title equals the query.
 */

/**
 * Filters and ranks one list of notes for query after query. Everything
 * that depends only on the notes (their folded titles and paths, the order
 * that breaks ties) is made once by `setNotes`; a query that extends the
 * previous one looks only at the previous matches, since a note that lacks
 * some letters in order still lacks them with more letters typed.
 *
 * Ranking needs no sort: the notes are kept in the tie order (recently
 * opened first, then newest first), and each query's matches are dealt into
 * one bucket per tier in that order.
 */
export class Matcher {
  constructor() {
    /** @type {Note[]} */
    this.notes = [];
    /** @type {string[]} folded titles */
    this.titles = [];
    /** @type {string[]} folded "folder/title", or the folded title at the top */
    this.paths = [];
    /** @type {string[]} recently opened identifiers, most recent first */
    this.recent = [];
    /** Every note's index in the tie order. */
    this.order = new Int32Array(0);
    /** @type {{letters: string, members: Int32Array}|null} the last query's matches, in the tie order */
    this.last = null;
  }

  /**
   * Takes a new list of notes (newest first, as the server lists them). The
   * matcher keeps its own copy of the list, so that later changes to the
   * array given cannot part the notes from their folded titles.
   * @param {Note[]} notes
   */
  setNotes(notes) {
    const n = notes.length;
    this.notes = notes.slice();
    this.titles = new Array(n);
    this.paths = new Array(n);
    /** @type {Map<string, string>} each folder is folded once */
    const folders = new Map();
    for (let i = 0; i < n; i++) {
      const note = notes[i];
      const title = fold(note.title);
      this.titles[i] = title;
      let path = title;
      if (note.folder) {
        let f = folders.get(note.folder);
        if (f === undefined) {
          f = fold(note.folder);
          folders.set(note.folder, f);
        }
        path = f + '/' + title;
      }
      this.paths[i] = path;
    }
    this.setRecent(this.recent);
  }

  /**
   * Takes the recently opened notes' identifiers, most recent first: among
   * matches of one tier these come first, in this order.
   * @param {string[]} ids
   */
  setRecent(ids) {
    this.recent = ids;
    /** @type {Map<string, number>} */
    const rank = new Map();
    ids.forEach((id, r) => {
      if (!rank.has(id)) rank.set(id, r);
    });
    const n = this.notes.length;
    const first = new Int32Array(ids.length).fill(-1);
    const order = new Int32Array(n);
    let recentCount = 0;
    for (let i = 0; i < n; i++) {
      const r = rank.get(this.notes[i].id);
      if (r !== undefined && first[r] < 0) {
        first[r] = i;
        recentCount++;
      }
    }
    for (let r = 0, k = 0; r < first.length; r++) if (first[r] >= 0) order[k++] = first[r];
    let rest = recentCount;
    for (let i = 0; i < n; i++) {
      const r = rank.get(this.notes[i].id);
      if (r === undefined || first[r] !== i) order[rest++] = i;
    }
    this.order = order;
    this.last = null;
  }

  /**
   * The notes matching `query`, best first.
   * @param {string} query
   * @returns {Matches}
   */
  filter(query) {
    const q = prepareQuery(query);
    if (!q.letters) {
      this.last = null;
      return { query: q, items: this.order, tiers: new Uint8Array(0), exact: false };
    }
    const last = this.last;
    const from = last && q.letters.startsWith(last.letters) ? last.members : this.order;
    const members = new Int32Array(from.length);
    const memberTiers = new Uint8Array(from.length);
    const counts = new Int32Array(kTiers);
    let m = 0;
    for (let k = 0; k < from.length; k++) {
      const i = from[k];
      const tier = tierOf(this.titles[i], this.paths[i], q);
      if (tier < 0) continue;
      members[m] = i;
      memberTiers[m++] = tier;
      counts[tier]++;
    }
    // Deal the matches into their tiers' places, keeping the tie order.
    const start = new Int32Array(kTiers);
    for (let tier = 1; tier < kTiers; tier++) start[tier] = start[tier - 1] + counts[tier - 1];
    const items = new Int32Array(m);
    const tiers = new Uint8Array(m);
    for (let k = 0; k < m; k++) {
      const at = start[memberTiers[k]]++;
      items[at] = members[k];
      tiers[at] = memberTiers[k];
    }
    this.last = { letters: q.letters, members: members.subarray(0, m) };
    return { query: q, items, tiers, exact: counts[Tier.exact] > 0 };
  }

  /**
   * The positions to highlight for note `i` matched at `tier`: indices into
   * its folded title and into its folded folder.
   * @param {number} i
   * @param {number} tier
   * @param {{full: string, letters: string}} q
   * @returns {{title: number[], folder: number[]}}
   */
  positions(i, tier, q) {
    const title = this.titles[i];
    /** @type {number[]} */
    let inTitle = [];
    /** @type {number[]} */
    const inFolder = [];
    if (tier === Tier.exact || tier === Tier.prefix) {
      for (let p = 0; p < q.full.length; p++) inTitle.push(p);
    } else if (tier === Tier.words) {
      matchesWordStarts(title, q.letters, inTitle);
    } else if (tier === Tier.letters) {
      inTitle = subsequencePositions(title, q.letters);
    } else if (tier === Tier.folder) {
      const path = this.paths[i];
      const cut = path.length - title.length; // the folder and its "/"
      for (const p of subsequencePositions(path, q.letters)) {
        if (p >= cut) inTitle.push(p - cut);
        else if (p < cut - 1) inFolder.push(p);
      }
    }
    return { title: inTitle, folder: inFolder };
  }
}
