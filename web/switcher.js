// @ts-check
// The quick switcher: a dialog that opens any note by typing a few letters
// of its title or folder (Ctrl+O, or the menu), or creates one with the
// typed title. Matching and ranking are fuzzy.js; the notes are the side
// column's plain list, observed through its model (note_list.js). The input is a combobox over a listbox that holds
// only the rows in view, so each keystroke costs the same at any size of
// folder apart from the matching itself.
import { latest, request, stale } from './api.js';
import { Matcher, fold, foldWithOrigin } from './fuzzy.js';
import { t } from './i18n.js';
import { rowsFromList } from './note_list.js';
import { rowsInView, scrollToShow } from './rows_in_view.js';
import * as side from './side.js';
import { el, ignore, storageGet, storageSet } from './ui.js';

/** @typedef {import('./fuzzy.js').Matches} Matches */
/** @typedef {import('./fuzzy.js').Note} Note */

// Recently opened notes, most recent first, kept across visits: among
// equally good matches these come first.
const kRecentKey = 'qx-recent';
const kRecentMax = 50;
// Rows made beyond each edge of the view.
const kMargin = 6;

/** @type {string[]} */
let recent = loadRecent();
let recentChanged = true;

const matcher = new Matcher();
/** @type {Note[]|null} the list the matcher was given: a fetched one, or null for the plain list */
let source = null;
// The side column's plain list changed since the matcher was given it.
let plainChanged = true;
/** @type {Note[]|null} a fresh list fetched for this opening (a search hides the plain one) */
let fetched = null;
const fetches = latest();

/** @type {Matches|null} the matches shown; null while closed */
let matches = null;
// Whether the "create" option shows: the query is not blank and no title
// equals it. It is the option after the last match.
let canCreate = false;
// The chosen option: an index into the matches, the number of matches for
// the "create" option, or -1 for none.
let active = -1;
let rowHeight = 0;
// The list's scroll position as last seen, and the most it shows (its
// maximum height). Kept here so that a keystroke never reads the layout
// back: a forced layout in the handler would cost its frame a few ms.
let viewTop = 0;
let viewHeight = 0;
/** @type {Map<number, HTMLElement>} rows in the page, by index */
const rows = new Map();
let first = 0;
let last = 0;
/** @type {HTMLElement|null} where the focus goes back to on Escape */
let returnFocus = null;

/** What choosing does; set by the application. */
let actions = {
  /** @param {string} id */
  open: (id) => {},
  /** @param {string} title */
  create: (title) => {},
};

function loadRecent() {
  try {
    const list = JSON.parse(storageGet(kRecentKey) || '[]');
    return Array.isArray(list) ? list.filter((x) => typeof x === 'string').slice(0, kRecentMax) : [];
  } catch {
    return [];
  }
}

/** A note was opened (from anywhere): it ranks first among equals. @param {string|null} id */
export function noteOpened(id) {
  if (id === null || recent[0] === id) return;
  recent = [id, ...recent.filter((x) => x !== id)].slice(0, kRecentMax);
  recentChanged = true;
  storageSet(kRecentKey, JSON.stringify(recent));
}

export function isOpen() {
  return !el.switcher.hidden;
}

/**
 * Gives the matcher the newest list of notes and recent choices. A note
 * saved since moves to the top of the list and is not looked at again: its title is the same, and as the open note it is the
 * most recent choice, which ranks first among equals anyway. Folding every
 * title again for it would cost a frame at 100,000 notes.
 */
function syncNotes() {
  if (fetched ? fetched !== source : source !== null || plainChanged) {
    source = fetched;
    plainChanged = false;
    matcher.setNotes(fetched || side.plainNotes());
    recentChanged = true;
  }
  if (recentChanged) {
    recentChanged = false;
    matcher.setRecent(recent);
  }
}

// For each folded title, the index of the note a link by that title
// leads to (the shortest identifier, then byte order, as links resolve)
// and whether other notes share it; made again when the notes change.
/** @type {Map<string, {best: number, shared: boolean}>|null} */
let titleOwners = null;
/** @type {Note[]|null} */
let ownersOf = null;

function owners() {
  if (titleOwners && ownersOf === matcher.notes) return titleOwners;
  /** @type {Map<string, {best: number, shared: boolean}>} */
  const map = new Map();
  const { notes, titles } = matcher;
  for (let i = 0; i < notes.length; i++) {
    const had = map.get(titles[i]);
    if (!had) {
      map.set(titles[i], { best: i, shared: false });
      continue;
    }
    had.shared = true;
    const a = notes[i].id;
    const b = notes[had.best].id;
    if (a.length < b.length || (a.length === b.length && a < b)) had.best = i;
  }
  titleOwners = map;
  ownersOf = matcher.notes;
  return map;
}

/**
 * The notes whose titles match `query`, ranked as the switcher ranks them
 * (the editor's link completion): at most `limit`, each with the shortest
 * link text that leads to it (its title, or its path where another note
 * with that title is preferred) and its folder where titles repeat.
 * @param {string} query @param {number} limit
 */
export function rankTitles(query, limit) {
  syncNotes();
  const found = matcher.filter(query);
  const map = owners();
  const n = Math.min(limit, found.items.length);
  const items = [];
  for (let k = 0; k < n; k++) {
    const i = found.items[k];
    const note = matcher.notes[i];
    const own = map.get(matcher.titles[i]);
    const path = note.id.endsWith('.md') ? note.id.slice(0, -3) : note.id;
    items.push({
      id: note.id,
      title: note.title,
      folder: own && own.shared ? note.folder || '/' : '',
      link: !own || own.best === i || path.indexOf('/') < 0 ? note.title : path,
    });
  }
  return { items, total: found.items.length };
}

/**
 * The note a link target names (a title, or a path without ".md"), as
 * links resolve; null when none.
 * @param {string} target
 * @returns {Note|null}
 */
export function noteForLink(target) {
  syncNotes();
  const key = target.trim();
  if (key.includes('/')) {
    const want = fold(key + '.md');
    return matcher.notes.find((n) => fold(n.id) === want) || null;
  }
  const own = owners().get(fold(key));
  return own ? matcher.notes[own.best] : null;
}

/**
 * Opens the switcher with an empty query (the recent notes first, then the
 * newest); when open already, selects the query.
 * @param {Element|null} [returnTo] where Escape puts the focus back
 */
export function show(returnTo = document.activeElement) {
  if (isOpen()) {
    el.switcherInput.select();
    return;
  }
  returnFocus = returnTo instanceof HTMLElement && returnTo !== document.body ? returnTo : null;
  el.switcher.hidden = false;
  el.switcherInput.value = '';
  el.switcherScroll.scrollTop = 0;
  viewTop = 0;
  measureView();
  update();
  el.switcherInput.focus();
  // The side column keeps its plain list fresh only while no search is
  // shown; during a search the list is fetched again.
  if (side.searchText().trim()) {
    fetches
      .run(() => request('/api/list'))
      .then((data) => {
        if (data === stale || !isOpen()) return;
        fetched = rowsFromList(data);
        update();
      })
      .catch(ignore);
  }
}

/**
 * Closes the switcher.
 * @param {boolean} restore put the focus back where it was before opening
 */
export function hide(restore) {
  if (!isOpen()) return;
  el.switcher.hidden = true;
  fetches.cancel();
  fetched = null;
  matches = null;
  clearRows();
  el.switcherInput.removeAttribute('aria-activedescendant');
  const back = returnFocus;
  returnFocus = null;
  if (restore && back && back.isConnected) back.focus();
}

/** Matches the query again and shows the result from its top. */
function update() {
  syncNotes();
  const typed = el.switcherInput.value;
  const m = matcher.filter(typed);
  matches = m;
  const n = m.items.length;
  canCreate = m.query.letters !== '' && !m.exact;
  el.switcherCreate.hidden = !canCreate;
  if (canCreate) showCreate(typed.trim());
  active = n || canCreate ? 0 : -1;
  el.switcherRows.style.height = n * measureRow() + 'px';
  if (viewTop !== 0) {
    el.switcherScroll.scrollTop = 0;
    viewTop = 0;
  }
  clearRows();
  render(true);
  showActive();
  el.switcherCount.textContent = t('switcherCount', n);
}

/** @param {string} title */
function showCreate(title) {
  const label = document.createElement('span');
  label.className = 'sw-t';
  label.textContent = t('switcherCreate', title);
  const key = document.createElement('span');
  key.className = 'sw-f';
  key.textContent = t('switcherCreateKey');
  el.switcherCreate.replaceChildren(label, key);
}

/** Notes the most the list shows: its maximum height, whatever it holds now. */
function measureView() {
  const max = parseFloat(getComputedStyle(el.switcherScroll).maxHeight);
  viewHeight = Number.isFinite(max) && max > 0 ? max : window.innerHeight;
}

/** The height of one row, measured on a sample row once it can be. */
function measureRow() {
  if (rowHeight) return rowHeight;
  const probe = document.createElement('div');
  probe.className = 'sw-row';
  probe.textContent = 'x';
  probe.style.visibility = 'hidden';
  el.switcherRows.append(probe);
  const h = probe.getBoundingClientRect().height;
  probe.remove();
  if (!h) return 36; // not laid out: guess, and measure next time
  rowHeight = h;
  return h;
}

function clearRows() {
  for (const row of rows.values()) row.remove();
  rows.clear();
  first = 0;
  last = 0;
}

/**
 * Makes the rows in view, and the chosen one so that the input's
 * aria-activedescendant always names an element, and removes the others.
 * @param {boolean} force rebuild even when the range did not change
 */
function render(force) {
  if (!matches) return;
  const n = matches.items.length;
  const h = measureRow();
  const { first: a, last: b } = rowsInView(n, viewTop, viewHeight, h, kMargin);
  if (!force && a === first && b === last) return;
  first = a;
  last = b;
  const wanted = (/** @type {number} */ k) => (k >= a && k < b) || k === active;
  for (const [k, row] of rows) {
    if (!wanted(k)) {
      row.remove();
      rows.delete(k);
    }
  }
  const frag = document.createDocumentFragment();
  const add = (/** @type {number} */ k) => {
    if (rows.has(k)) return;
    const row = makeRow(k, h);
    rows.set(k, row);
    frag.append(row);
  };
  for (let k = a; k < b; k++) add(k);
  if (active >= 0 && active < n) add(active);
  el.switcherRows.append(frag);
}

/** @param {number} k @param {number} h */
function makeRow(k, h) {
  const m = /** @type {Matches} */ (matches);
  const i = m.items[k];
  const note = matcher.notes[i];
  const row = document.createElement('div');
  row.className = 'sw-row';
  row.id = 'sw-option-' + k;
  row.setAttribute('role', 'option');
  row.setAttribute('aria-selected', String(k === active));
  row.setAttribute('aria-posinset', String(k + 1));
  row.setAttribute('aria-setsize', String(m.items.length));
  row.style.top = k * h + 'px';
  const pos = m.tiers.length ? matcher.positions(i, m.tiers[k], m.query) : { title: [], folder: [] };
  const title = document.createElement('span');
  title.className = 'sw-t';
  appendMarked(title, note.title, pos.title);
  const folder = document.createElement('span');
  folder.className = 'sw-f';
  appendMarked(folder, note.folder || '', pos.folder);
  row.append(title, folder);
  return row;
}

/**
 * Puts `text` into `parent` with the characters at the given positions of
 * its folded form inside `mark` elements. Text goes in as text only.
 * @param {HTMLElement} parent
 * @param {string} text
 * @param {number[]} positions indices into fold(text)
 */
function appendMarked(parent, text, positions) {
  if (!positions.length) {
    parent.textContent = text;
    return;
  }
  const { origin } = foldWithOrigin(text);
  const marked = new Set();
  for (const p of positions) if (p < origin.length) marked.add(origin[p]);
  let run = '';
  let runMarked = false;
  const flush = () => {
    if (!run) return;
    if (runMarked) {
      const mark = document.createElement('mark');
      mark.textContent = run;
      parent.append(mark);
    } else {
      parent.append(run);
    }
    run = '';
  };
  for (let i = 0; i < text.length; ) {
    const len = /** @type {number} */ (text.codePointAt(i)) > 0xffff ? 2 : 1;
    const isMarked = marked.has(i);
    if (isMarked !== runMarked) {
      flush();
      runMarked = isMarked;
    }
    run += text.slice(i, i + len);
    i += len;
  }
  flush();
}

/** The element of option `k`. @param {number} k */
function optionElement(k) {
  if (!matches) return null;
  if (k === matches.items.length) return canCreate ? el.switcherCreate : null;
  return rows.get(k) || null;
}

/** Marks the chosen option and tells assistive technology about it. */
function showActive() {
  for (const [k, row] of rows) row.setAttribute('aria-selected', String(k === active));
  el.switcherCreate.setAttribute('aria-selected', String(!!matches && active === matches.items.length));
  const option = optionElement(active);
  if (option) el.switcherInput.setAttribute('aria-activedescendant', option.id);
  else el.switcherInput.removeAttribute('aria-activedescendant');
}

/** Chooses option `k` (clamped), scrolling it into view. @param {number} k */
function move(k) {
  if (!matches) return;
  const n = matches.items.length;
  const lastOption = canCreate ? n : n - 1;
  if (lastOption < 0) return;
  active = Math.max(0, Math.min(lastOption, k));
  if (active < n) {
    const h = measureRow();
    const s = el.switcherScroll;
    const top = scrollToShow(active * h, h, s.scrollTop, s.clientHeight);
    if (top !== s.scrollTop) s.scrollTop = top;
    viewTop = s.scrollTop;
  }
  render(true);
  showActive();
}

/** Opens option `k`, or creates the typed note for the "create" option. @param {number} k */
function choose(k) {
  if (!matches || k < 0) return;
  if (k >= matches.items.length) {
    if (canCreate) createTyped();
    return;
  }
  const id = matcher.notes[matches.items[k]].id;
  hide(false);
  actions.open(id);
}

function createTyped() {
  const title = el.switcherInput.value.trim();
  if (!title) return;
  hide(false);
  actions.create(title);
}

/** @param {KeyboardEvent} e */
function onKey(e) {
  if (!matches || e.isComposing) return;
  const plain = !(e.altKey || e.ctrlKey || e.metaKey);
  const page = Math.max(1, Math.floor(el.switcherScroll.clientHeight / measureRow()) - 1);
  if (e.key === 'ArrowDown' && plain) move(active + 1);
  else if (e.key === 'ArrowUp' && plain) move(active - 1);
  else if (e.key === 'PageDown' && plain) move(active + page);
  else if (e.key === 'PageUp' && plain) move(active - page);
  else if (e.key === 'Enter' && plain && e.shiftKey) createTyped();
  else if (e.key === 'Enter' && plain) choose(active);
  else if (e.key === 'Escape') hide(true);
  // The dialog has one control: Tab stays in it.
  else if (e.key !== 'Tab') return;
  e.preventDefault();
  e.stopPropagation();
}

/**
 * Connects the dialog's handlers.
 * @param {{open: (id: string) => void, create: (title: string) => void}} how
 */
export function init(how) {
  actions = how;
  // A new plain list, or one without a deleted note, is folded again when
  // next matched; a saved note moving to the top changes no title.
  side.notes.observe((change) => {
    if (change === 'plain' || change === 'deleted') plainChanged = true;
  });
  el.switcherInput.addEventListener('input', update);
  el.switcherInput.addEventListener('keydown', onKey);
  el.switcherScroll.addEventListener(
    'scroll',
    () => {
      viewTop = el.switcherScroll.scrollTop;
      render(false);
    },
    { passive: true },
  );
  window.addEventListener('resize', () => {
    if (!isOpen()) return;
    measureView();
    render(true);
  });
  // A click chooses; pressing the pointer keeps the focus in the input.
  el.switcherList.addEventListener('mousedown', (e) => e.preventDefault());
  el.switcherList.addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest('[role="option"]') : null;
    if (!row || !matches) return;
    if (row === el.switcherCreate) choose(matches.items.length);
    else choose(Number(row.getAttribute('aria-posinset')) - 1);
  });
  // A press outside the dialog closes it.
  el.switcher.addEventListener('mousedown', (e) => {
    if (e.target === el.switcher) hide(true);
  });
}
