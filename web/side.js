// @ts-check
// The side column: the note list or search results, and the tag list.
import { latest, request, stale } from './api.js';
import { t } from './i18n.js';
import { VirtualList } from './list.js';
import { NoteList, rowsFromList } from './note_list.js';
import { el, report } from './ui.js';

/** @typedef {import('./note_list.js').NoteMeta} NoteMeta */

/** The plain list and what the list shows; the views observe it. */
export const notes = new NoteList();
/** @type {VirtualList|null} */
let view = null;

/** Makes the list view over the page's list (once, as the page starts). */
export function start() {
  view = new VirtualList(el.list, el.side, notes);
}

/** The note list's view (after `start`). */
export function list() {
  return /** @type {VirtualList} */ (view);
}

let query = '';
let searchTimer = 0;
// The pause after the last keystroke in the search box before searching.
const kSearchDelayMs = 120;
// The plain list and search answers share one gate: the newest wins.
const loads = latest();
const tagLoads = latest();

/** The last plain note list received. */
export function plainNotes() {
  return notes.plain;
}

/** The search box's text. */
export function searchText() {
  return query;
}

/** @param {NoteMeta[]} items @param {number} total the number of all notes */
function showNotes(items, total = items.length) {
  notes.showPlain(items);
  el.listTitle.textContent = t('notes');
  el.count.textContent = total ? String(total) : '';
}

// The rows the page asks for first as it starts: more than a screen holds.
const kFirstRows = 100;

/**
 * Loads the plain list, or runs the search when the box holds a query.
 * Resolves with true when the plain list was loaded and shown. The list
 * comes in its compact form (identifiers and times only): at 100,000 notes
 * the whole summaries would be 21 MB to parse, and half a million strings
 * that the page would hold for nothing.
 * @param {{first?: boolean}} [options] first: only the newest rows, as the
 *   page starts (a whole list follows)
 * @returns {Promise<boolean>}
 */
export async function loadList(options = {}) {
  if (query.trim()) {
    await runSearch();
    return false;
  }
  const path = options.first ? '/api/list?first=' + kFirstRows : '/api/list';
  const data = await loads.run(() => request(path));
  if (data === stale || query.trim()) return false; // a search began meanwhile
  const items = rowsFromList(data);
  showNotes(items, Math.max(items.length, Number(data?.total) || 0));
  return true;
}

/** Runs the search for the box's text; a blank query loads the plain list. */
export async function runSearch() {
  const q = query.trim();
  if (!q) {
    await loadList();
    return;
  }
  const data = await loads.run(() => request('/api/search?q=' + encodeURIComponent(q)));
  if (data === stale || query.trim() !== q) return; // the query changed while this ran
  const results = data && Array.isArray(data.results) ? data.results : [];
  notes.showResults(results, q);
  el.listTitle.textContent = results.length
    ? t('results', results.length, Number(data.ms || 0).toFixed(1))
    : t('noResults');
  el.count.textContent = '';
}

/** The search box changed: search after a short pause. */
export function searchTyped() {
  query = el.search.value;
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    runSearch().catch(report);
  }, kSearchDelayMs);
}

/** Puts `text` into the search box and searches at once. @param {string} text */
export function setSearch(text) {
  el.search.value = text;
  query = text;
  clearTimeout(searchTimer);
  return runSearch();
}

/** Stops a pending search (the page is going away). */
export function stopSearch() {
  clearTimeout(searchTimer);
}

/**
 * A note was saved: the plain list shows it on top with its new time, as a
 * reload would, without fetching every note again.
 * @param {NoteMeta} meta
 */
export function noteSaved(meta) {
  if (query.trim()) return;
  notes.noteSaved(meta);
}

/** A note was deleted. @param {string} id */
export function noteDeleted(id) {
  notes.noteDeleted(id);
}

// Tags shown at first, and added by each press of the "more" button: a large
// folder has thousands of tags, and laying out every chip after each save
// would cost more than the rest of the page.
const kTagsShown = 100;
/** @type {Array<{tag: string, count: number}>} */
let tags = [];
let tagsShown = 0;
// The language changed: the next tag list drawn gets the new labels.
let relabelPending = false;

/** @param {Array<{tag: string, count: number}>} a @param {Array<{tag: string, count: number}>} b @param {number} n */
function samePrefix(a, b, n) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < n && i < a.length; i++) {
    if (a[i].tag !== b[i].tag || a[i].count !== b[i].count) return false;
  }
  return true;
}

/** The tags as last loaded, most used first. */
export function tagList() {
  return tags;
}

function showTags() {
  const frag = document.createDocumentFragment();
  for (const row of tags.slice(0, tagsShown)) {
    const a = document.createElement('a');
    a.href = '#/tag/' + encodeURIComponent(row.tag);
    a.textContent = '#' + row.tag + ' ' + row.count;
    frag.append(a);
  }
  if (!tags.length) {
    const span = document.createElement('span');
    span.className = 'muted';
    span.textContent = t('noTags');
    frag.append(span);
  } else if (tagsShown < tags.length) {
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'more';
    more.textContent = t('moreTags', tags.length - tagsShown);
    more.addEventListener('click', () => {
      tagsShown += 5 * kTagsShown;
      showTags();
      /** @type {HTMLElement|null} */ (el.tags.querySelector('button.more'))?.focus();
    });
    frag.append(more);
  }
  el.tags.replaceChildren(frag);
}

/**
 * Loads the tag list. The page changes only when the tags it shows (or their
 * number) changed, which after a typical save they have not.
 * @param {boolean} [relabel] show again even when unchanged (new language)
 */
export async function loadTags(relabel = false) {
  // A new language's labels wait for the load that draws the list.
  if (relabel) relabelPending = true;
  const data = await tagLoads.run(() => request('/api/tags'));
  if (data === stale) return;
  const next = Array.isArray(data) ? data : [];
  const shown = Math.max(kTagsShown, tagsShown);
  const same = el.tags.firstChild && samePrefix(tags, next, shown);
  // Counts beyond those shown may differ: "more" shows the new ones.
  tags = next;
  if (!relabelPending && same) return;
  relabelPending = false;
  tagsShown = Math.min(shown, next.length);
  showTags();
}
