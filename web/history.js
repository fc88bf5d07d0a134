// @ts-check
// The History dialog: the open note's earlier versions as the server keeps
// them (before saves, other programs' changes, renames, deletes, link
// rewrites and overwrites after a conflict), each compared with the text in
// the editor, and one put back on request. Putting one back is no call of
// its own: the old text goes into the editor as typing would, and the
// ordinary checked save stores it. So a restore never overwrites a change
// it did not see, undo takes it back, and the text it replaced is kept as a
// version too.
import { latest, request, stale } from './api.js';
import { renderDiff } from './diffview.js';
import * as editor from './editor.js';
import { formatMoment, t } from './i18n.js';
import * as saving from './saving.js';
import * as noteText from './text.js';
import { closesAsADialog, el, listMove, toast } from './ui.js';

/**
 * One kept version, as "/api/history" lists it: the identifier it was kept
 * under (an earlier name after a rename), its file name, when and why.
 * @typedef {{id: string, version: string, time: string, size: number, reason: string}} Version
 */
/** @typedef {import('./saving.js').OpenNote} OpenNote */

/** @type {Record<string, string>} */
const kReasons = {
  save: 'historySave',
  outside: 'historyOutside',
  rename: 'historyRename',
  delete: 'historyDelete',
  links: 'historyLinks',
  conflict: 'historyConflict',
};

// Rows moved by PageUp and PageDown.
const kPage = 8;

/**
 * What a row of the list says under the time: why the version was kept, in
 * words, and the note's name then when it had another.
 * @param {Version} v
 * @param {string} noteId the open note's identifier
 */
export function describe(v, noteId) {
  const key = Object.hasOwn(kReasons, v.reason) ? kReasons[v.reason] : '';
  const reason = key ? t(key) : String(v.reason || '');
  return v.id === noteId ? reason : reason + ' · ' + t('historyEarlierName', v.id);
}

/**
 * The versions of an answer of "/api/history" that can be shown, in its
 * order (newest first).
 * @param {any} data
 * @returns {Version[]}
 */
export function versionsOf(data) {
  const list = data && Array.isArray(data.versions) ? data.versions : [];
  return list.filter(
    (/** @type {any} */ v) =>
      v && typeof v.id === 'string' && typeof v.version === 'string' && typeof v.time === 'string',
  );
}

/**
 * The version to select first: the newest kept for `reason` when asked for
 * one and there is one, else the newest; -1 when there are none.
 * @param {Version[]} versions newest first
 * @param {string} [reason]
 */
export function firstChoice(versions, reason = '') {
  const k = reason ? versions.findIndex((v) => v.reason === reason) : -1;
  return k >= 0 ? k : versions.length ? 0 : -1;
}

/** The editor holds "\n" for every kind of line end. @param {string} body */
function asInTextArea(body) {
  return body.replace(/\r\n?/g, '\n');
}

/** @type {OpenNote|null} the note the open dialog shows; null while closed */
let shown = null;
/** @type {Version[]} */
let versions = [];
let active = -1;
/** @type {Map<string, string|null>} versions' texts fetched while open; null: thinned away */
const texts = new Map();
/** @type {HTMLElement|null} where the focus goes back to on Escape */
let returnFocus = null;
// Whether the server keeps versions, as it said when the page started.
let kept = true;
const lists = latest();
const reads = latest();

/** @param {Version} v */
function keyOf(v) {
  return v.id + '\n' + v.version;
}

export function isOpen() {
  return shown !== null;
}

/** Whether the server keeps earlier versions (so that one can be offered). */
export function available() {
  return kept;
}

/** @param {boolean} on */
export function setAvailable(on) {
  kept = on;
}

/**
 * Opens the dialog for the open note and lists its versions; when open
 * already, lists them again. The newest version is selected, or the
 * newest kept for `select` when there is one.
 * @param {{select?: string, returnTo?: Element|null}} [how]
 */
export async function show({ select = '', returnTo = document.activeElement } = {}) {
  const cur = saving.openNote();
  if (!cur) {
    toast(t('historyNoNote'));
    return;
  }
  if (!shown) {
    returnFocus = returnTo instanceof HTMLElement && returnTo !== document.body ? returnTo : null;
    el.history.showModal();
  }
  shown = cur;
  el.historyNote.textContent = cur.title;
  versions = [];
  active = -1;
  texts.clear();
  el.historyList.replaceChildren();
  el.historyList.removeAttribute('aria-activedescendant');
  showMessage(t('historyLoading'));
  showNote('');
  el.historyList.focus();
  await load(select, '');
}

/**
 * Closes the dialog.
 * @param {boolean} restore put the focus back where it was before opening
 */
export function hide(restore) {
  if (!shown) return;
  const back = returnFocus;
  shown = null;
  returnFocus = null;
  versions = [];
  active = -1;
  texts.clear();
  lists.cancel();
  reads.cancel();
  if (el.history.open) el.history.close();
  el.historyList.replaceChildren();
  el.historyDiff.replaceChildren();
  if (restore && back && back.isConnected) back.focus();
}

/**
 * Another note was opened, or this one again (after a rename): the dialog
 * follows its own note and closes for another.
 * @param {string|null} id
 */
export function noteOpened(id) {
  if (!shown) return;
  const cur = saving.openNote();
  if (!cur || cur.id !== id || cur.id !== shown.id) {
    hide(false);
  } else if (cur !== shown) {
    shown = cur;
    textReplaced();
  }
}

/**
 * The editor took another program's text while the dialog is open: that
 * change kept a version, and the differences are to the new text.
 */
export function textReplaced() {
  if (!shown) return;
  const v = versions[active];
  load('', v ? keyOf(v) : '').catch(failed);
}

/** @param {any} err */
function failed(err) {
  if (shown) showMessage(t('historyFailed', err && err.message ? err.message : String(err)));
}

/**
 * Lists the shown note's versions and selects the one keyed `keep` when
 * it is still there, else the first choice for `select`.
 * @param {string} select
 * @param {string} keep
 */
async function load(select, keep) {
  const cur = shown;
  if (!cur) return;
  let data;
  try {
    data = await lists.run(() => request('/api/history?id=' + encodeURIComponent(cur.id)));
  } catch (err) {
    if (shown === cur) failed(err);
    return;
  }
  if (data === stale || shown !== cur) return;
  versions = versionsOf(data);
  if (data && data.enabled === false) {
    showMessage(data.problem ? t('historyOffProblem', String(data.problem)) : t('historyOff'));
  } else {
    showMessage(versions.length ? '' : t('historyEmpty'));
  }
  renderList();
  let k = keep ? versions.findIndex((v) => keyOf(v) === keep) : -1;
  if (k < 0) k = firstChoice(versions, select);
  active = -1;
  if (k >= 0) choose(k);
  else showNote('');
}

/** A line above the list ('' hides it). @param {string} text */
function showMessage(text) {
  el.historyMessage.textContent = text;
  el.historyMessage.hidden = !text;
}

/** A note in place of the differences ('' leaves the view empty). @param {string} text */
function showNote(text) {
  el.historyLegend.textContent = '';
  el.historyRestore.disabled = true;
  if (!text) {
    el.historyDiff.replaceChildren();
    return;
  }
  const p = document.createElement('p');
  p.className = 'muted';
  p.textContent = text;
  el.historyDiff.replaceChildren(p);
}

function renderList() {
  const frag = document.createDocumentFragment();
  const noteId = shown ? shown.id : '';
  versions.forEach((v, k) => {
    const row = document.createElement('li');
    row.id = 'history-option-' + k;
    row.className = 'history-row';
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', 'false');
    row.dataset.index = String(k);
    const time = document.createElement('span');
    time.className = 'history-time';
    time.textContent = formatMoment(v.time) || v.version;
    const why = document.createElement('span');
    why.className = 'history-why';
    why.textContent = describe(v, noteId);
    row.append(time, why);
    frag.append(row);
  });
  el.historyList.replaceChildren(frag);
}

/** Selects version `k` (clamped) and shows its differences. @param {number} k */
function choose(k) {
  if (!versions.length) return;
  const next = Math.max(0, Math.min(versions.length - 1, k));
  if (next === active) return;
  const old = document.getElementById('history-option-' + active);
  if (old) old.setAttribute('aria-selected', 'false');
  active = next;
  const row = document.getElementById('history-option-' + active);
  if (row) {
    row.setAttribute('aria-selected', 'true');
    row.scrollIntoView({ block: 'nearest' });
    el.historyList.setAttribute('aria-activedescendant', row.id);
  }
  showVersion().catch(failed);
}

/** Fetches the selected version's text (once) and compares it with the editor's. */
async function showVersion() {
  const v = versions[active];
  if (!v) return;
  const key = keyOf(v);
  if (!texts.has(key)) {
    showNote(t('historyLoading'));
    const url = '/api/history/version?id=' + encodeURIComponent(v.id) + '&version=' + encodeURIComponent(v.version);
    let data;
    try {
      data = await reads.run(() => request(url));
    } catch (err) {
      if (versions[active] !== v) return;
      if (/** @type {any} */ (err).status !== 404) {
        showNote(t('historyReadFailed', /** @type {any} */ (err).message || ''));
        return;
      }
      data = null;
    }
    if (data === stale) return;
    texts.set(key, data ? String(data.body ?? '') : null);
  } else {
    reads.cancel(); // an earlier choice's answer must not show now
  }
  if (!shown || versions[active] !== v) return;
  const text = texts.get(key);
  if (typeof text !== 'string') {
    showNote(t('historyGone'));
    return;
  }
  const current = noteText.value();
  renderDiff(
    el.historyLegend,
    el.historyDiff,
    text,
    current,
    t('historyVersionName', formatMoment(v.time)),
    t('diffMine'),
  );
  el.historyRestore.disabled = asInTextArea(text) === current;
}

/**
 * Puts the selected version's text into the editor as an unsaved change,
 * and closes the dialog. Typing not yet saved is saved first, so that the
 * text this replaces is the one kept.
 */
async function restore() {
  const v = versions[active];
  const text = v ? texts.get(keyOf(v)) : undefined;
  if (typeof text !== 'string' || el.historyRestore.disabled || !shown) return;
  const cur = shown;
  await saving.flush();
  if (shown !== cur || saving.openNote() !== cur) return;
  hide(false);
  saving.keepReplacedText();
  putText(text);
  toast(t('historyRestored', formatMoment(v.time)));
}

/**
 * Replaces the editor's whole text as typing would: the change can be
 * undone, and marks the note changed.
 * @param {string} body
 */
export function putText(body) {
  noteText.replaceAll(asInTextArea(body));
  noteText.focus();
}

/** @param {KeyboardEvent} e */
function onKey(e) {
  if (!shown || e.isComposing) return;
  const plain = !(e.altKey || e.ctrlKey || e.metaKey || e.shiftKey);
  const inList = e.target === el.historyList;
  const to = inList ? listMove(e, active, versions.length, kPage) : null;
  if (e.key === 'Escape') hide(true);
  else if (to !== null) choose(to);
  else if (inList && plain && e.key === 'Enter') restore().catch(failed);
  else return;
  e.preventDefault();
  e.stopPropagation();
}

/** Connects the dialog's handlers. */
export function init() {
  el.history.addEventListener('keydown', onKey);
  closesAsADialog(el.history, el.historyClose, hide);
  el.historyRestore.addEventListener('click', () => restore().catch(failed));
  el.historyList.addEventListener('click', (/** @type {MouseEvent} */ e) => {
    const row = e.target instanceof Element ? e.target.closest('.history-row') : null;
    if (!(row instanceof HTMLElement)) return;
    el.historyList.focus();
    choose(Number(row.dataset.index));
  });
}
