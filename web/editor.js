// @ts-check
// The open note: opening and closing it, the path line, backlinks, the
// editor modes and the live preview.
import { latest, request, stale } from './api.js';
import { hideDiff } from './diffview.js';
import { enrichNote } from './enrich.js';
import { formatDate, t } from './i18n.js';
import * as saving from './saving.js';
import * as noteText from './text.js';
import { decode, el, noteHash, report, setStatus, storageSet, toast } from './ui.js';

export const modes = ['edit', 'split', 'preview'];
let mode = 'split';
/** @type {HTMLElement[]|null} */
let modeButtonList = null;

/** The buttons that choose the mode, found on first use. */
export function modeButtons() {
  if (!modeButtonList) {
    modeButtonList = /** @type {HTMLElement[]} */ (Array.from(document.querySelectorAll('.modes button[data-mode]')));
  }
  return modeButtonList;
}

// Only the newest request of each kind may change the page.
const opens = latest();
const renders = latest();
let renderTimer = 0;
// The pause after the last change before the preview is rendered again.
const kPreviewDelayMs = 200;

/** @type {(id: string|null) => void} */
let onOpened = () => {};
// Counts the calls of open() and close(), so that an action that waited for
// the server can tell whether the user moved on meanwhile.
let moves = 0;
// What an open resolves with when the user chose to stay on the open note.
const stayed = Symbol('stayed');

/** The number of opens and closes so far. */
export function openCount() {
  return moves;
}

/**
 * Saves the open note's changes before it is left; when some cannot be
 * saved (a conflict, a failed save) asks whether to go on without them.
 * @returns {Promise<boolean>} whether the note may be left
 */
async function leaveAllowed() {
  await saving.flush();
  if (!saving.openNote() || !saving.hasChanges()) return true;
  if (!window.confirm(t('confirmLeave'))) return false;
  saving.discard();
  return true;
}

/** Puts the location back on the open note (after the user chose to stay). */
function stay() {
  const cur = saving.openNote();
  if (cur) history.replaceState(null, '', noteHash(cur.id));
}

/**
 * Before an action that leaves or passes over the open note (a new note,
 * the start page, export, quit): true when it may go on. When the user
 * chooses to stay, the location goes back to the open note.
 */
export async function mayLeave() {
  if (await leaveAllowed()) return true;
  stay();
  return false;
}

/** Called with the open note's id (null when closed) after each change. @param {(id: string|null) => void} fn */
export function whenOpened(fn) {
  onOpened = fn;
}

/**
 * A note's tags as one comparable text, or null when the server sent none.
 * @param {unknown} tags
 */
export function tagLines(tags) {
  return Array.isArray(tags) ? tags.join('\n') : null;
}

/** Writes the path line: identifier and time of the last change. */
export function showPath() {
  const cur = saving.openNote();
  if (!cur) return;
  el.path.textContent = cur.id + ' · ' + t('edited', formatDate(cur.mtime));
}

/** @param {Array<{id: string, title: string}>} list */
function showBacklinks(list) {
  const frag = document.createDocumentFragment();
  if (Array.isArray(list) && list.length) {
    for (const n of list) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = noteHash(n.id);
      a.textContent = n.title;
      li.append(a);
      frag.append(li);
    }
  } else {
    const li = document.createElement('li');
    li.className = 'muted';
    li.textContent = t('noBacklinks');
    frag.append(li);
  }
  el.backlinks.replaceChildren(frag);
}

// The renderer aligns table columns with style attributes, which the page's
// content security policy refuses; the same alignment comes as classes.
// Note text never yields a raw double quote (the renderer escapes it), so
// only the renderer's own attributes match.
/** @param {string} html */
function previewHtml(html) {
  return String(html || '').replace(/ style="text-align:(center|right)"/g, ' class="align-$1"');
}

/**
 * Shows a note's HTML in the preview; highlighting, formulas and task box
 * names follow (enrich.js).
 * @param {string} html
 */
function showPreview(html) {
  el.preview.innerHTML = previewHtml(html);
  enrichNote(el.preview, el.preview).catch(report);
}

/** @param {string} id */
function findInPreview(id) {
  if (!id) return null;
  try {
    return el.preview.querySelector('#' + CSS.escape(id));
  } catch {
    return null;
  }
}

/** @param {string} id */
function scrollToHeading(id) {
  const target = findInPreview(id);
  if (target) target.scrollIntoView({ block: 'start' });
}

/**
 * Opens a note, first saving the changes of the one open. Opening the note
 * already open does nothing, unless a heading is asked for (then it scrolls
 * there, fetching the note again when it has no unsaved changes) or
 * `reopen` is given: reopening throws away the text area's changes and
 * loads the note as the server has it, unless `keep` is given too (after a
 * rename): then changes not yet saved stay and are saved to the note.
 * Changes that cannot be saved are dropped only when the user agrees.
 * @param {string} id
 * @param {{heading?: string, reopen?: boolean, keep?: boolean}} [how]
 */
export async function open(id, { heading = '', reopen = false, keep = false } = {}) {
  const cur = saving.openNote();
  if (!reopen && cur && cur.id === id) {
    if (!heading) return;
    // Unsaved changes stay in the text area: only the preview scrolls.
    if (saving.hasChanges()) {
      scrollToHeading(heading);
      return;
    }
  }
  const move = ++moves;
  let data;
  try {
    data = await opens.run(async () => {
      if (reopen) saving.cancelPending();
      else if (!(await leaveAllowed())) return stayed;
      return request('/api/note?id=' + encodeURIComponent(id));
    });
  } catch (err) {
    const status = /** @type {any} */ (err).status;
    // The open note reloaded from the conflict box whose file grew too
    // large: its text stays, and is never saved over that file.
    if (status === 413 && reopen && saving.openNote()?.id === id) {
      saving.fileGone('tooLarge');
      return;
    }
    if (status === 404 || status === 413) {
      toast(t(status === 404 ? 'notFound' : 'tooLargeToOpen'));
      close();
      location.hash = '#/';
      return;
    }
    report(err);
    return;
  }
  if (data === stale) return; // another note was asked for meanwhile
  if (data === stayed) {
    // Nothing moved: an action waiting on the open note may still act on it.
    if (moves === move) moves--;
    stay();
    return;
  }
  if (!(await noteText.ready())) {
    // Without the editor the note is shown read-only: its preview, and the
    // editor's place says why. Nothing is attached, so nothing is saved.
    if (moves !== move) return;
    saving.attach(null);
    el.empty.hidden = true;
    el.editor.hidden = false;
    el.title.value = data.note.title;
    showPreview(data.html);
    showBacklinks(data.backlinks);
    return;
  }
  if (moves !== move) return;
  const note = data.note;
  const kept = keep && saving.hasChanges() ? noteText.value() : null;
  clearTimeout(renderTimer);
  renders.cancel();
  saving.attach({ id: note.id, title: note.title, mtime: note.mtime, tags: tagLines(note.tags) });
  hideDiff();
  el.empty.hidden = true;
  el.editor.hidden = false;
  el.title.value = note.title;
  // Kept text is the editor's already: it stays with its undo history.
  if (kept === null) noteText.load(data.body);
  showPath();
  showPreview(data.html);
  showBacklinks(data.backlinks);
  setStatus('');
  document.title = note.title + ' — Quirelle';
  onOpened(note.id);
  if (kept !== null) textChanged();
  if (heading) scrollToHeading(heading);
}

/**
 * The open note changed on disk and the editor holds no changes: the new
 * text replaces the old in place, the cursor and the scroll position kept
 * as close as the new text allows, and the preview follows. Nothing is
 * saved. `data` is the answer of "/api/note" for the open note. Tells
 * whether the text changed.
 * @param {any} data
 * @returns {boolean}
 */
export function replaceFromDisk(data) {
  const cur = saving.openNote();
  if (!cur || cur.id !== data.note.id) return false;
  const previewTop = el.preview.scrollTop;
  saving.sameOnDisk(data.note.mtime);
  cur.tags = tagLines(data.note.tags);
  const changed = noteText.replaceFromDisk(String(data.body));
  if (changed) {
    clearTimeout(renderTimer);
    renders.cancel();
    showPreview(data.html);
    el.preview.scrollTop = previewTop;
  }
  showBacklinks(data.backlinks);
  showPath();
  setStatus('updatedFromDisk');
  return changed;
}

/** Closes the open note, dropping its unsaved changes. */
export function close() {
  moves++;
  opens.cancel();
  renders.cancel();
  clearTimeout(renderTimer);
  saving.attach(null);
  hideDiff();
  el.editor.hidden = true;
  setStatus('');
  document.title = 'Quirelle';
  onOpened(null);
}

/**
 * "Load the version on disk": forgets the changes and opens the note again.
 */
export async function reloadFromDisk() {
  const cur = saving.openNote();
  if (!cur) return;
  const { id, mtime: old } = cur;
  await open(id, { reopen: true });
  // The conflict proved that the file changed after `old`. The server looks
  // at the folder again at most once a second, so an answer that still
  // carries that time is its older copy: ask again shortly.
  for (let i = 0; i < 4; i++) {
    const now = saving.openNote();
    if (!now || now.id !== id || now.mtime !== old || saving.hasChanges()) break;
    await new Promise((resolve) => setTimeout(resolve, 400));
    if (saving.openNote() !== now || saving.hasChanges()) break;
    await open(id, { reopen: true });
  }
}

/** @returns {string} the editor mode */
export function currentMode() {
  return mode;
}

/** @param {string} next */
export function setMode(next) {
  mode = modes.includes(next) ? next : 'split';
  storageSet('qx-mode', mode);
  el.panes.dataset.mode = mode;
  for (const b of modeButtons()) b.setAttribute('aria-pressed', b.dataset.mode === mode ? 'true' : 'false');
  if (mode !== 'edit') renderPreview().catch(report);
}

export function cycleMode() {
  /** @type {Record<string, string>} */
  const next = { edit: 'split', split: 'preview', preview: 'edit' };
  setMode(next[mode] || 'split');
}

async function renderPreview() {
  const cur = saving.openNote();
  if (!cur || mode === 'edit') return;
  const id = cur.id;
  const data = await renders.run(() => request('/api/render', { body: { id, body: noteText.value() } }));
  if (data === stale) return;
  const now = saving.openNote();
  if (!now || now.id !== id) return;
  showPreview(data.html);
}

/** The text area changed: the note is dirty and the preview follows. */
export function textChanged() {
  if (!saving.openNote()) return;
  saving.edited();
  clearTimeout(renderTimer);
  renderTimer = setTimeout(() => {
    renderPreview().catch(report);
  }, kPreviewDelayMs);
}

/**
 * A click on a link inside the preview: links within the note scroll the
 * preview; outside addresses open in a new tab.
 * @param {MouseEvent} e
 */
export function onPreviewClick(e) {
  const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
  if (!a || !el.preview.contains(a)) return;
  const href = a.getAttribute('href') || '';
  if (href.startsWith('#') && !href.startsWith('#/')) {
    e.preventDefault();
    const id = decode(href.slice(1));
    const target = id ? findInPreview(id) : el.preview.querySelector('h1');
    if (target) target.scrollIntoView({ block: 'start' });
  } else if (/^(https?:|mailto:)/i.test(href)) {
    // Outside addresses open in a new tab so the editor stays where it is.
    e.preventDefault();
    window.open(href, '_blank', 'noopener,noreferrer');
  }
}

