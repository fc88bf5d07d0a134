// @ts-check
// The Merge dialog: a sync tool's copy of the open note merged into it.
// The base is the earlier version of the note (from the history) closest
// to both texts; without one the merge is two-way. Changes that do not
// overlap are taken by themselves; each overlapping one is shown side by
// side with "take mine", "take theirs" and "take both". Saving puts the
// merged text into the editor as typing would and lets the ordinary checked
// save store it (so a change the page has not seen is never overwritten,
// and the text it replaces is kept as a version); only once that save went
// through is the copy deleted, and its text stays in the history as any
// deleted note's does. "Keep both" closes and changes nothing.
import { request } from './api.js';
import { putText } from './history.js';
import { formatMoment, t } from './i18n.js';
import { merge, mergedText, pickBase } from './merge.js';
import * as saving from './saving.js';
import * as noteText from './text.js';
import { closesAsADialog, el, toast } from './ui.js';

// Earlier versions weighed as the base: the newest few, as the version both
// sides started from is among the last ones kept before they parted.
const kBaseCandidates = 8;
// Unchanged lines shown around each conflict; the rest fold to one row.
const kContext = 2;

/** @typedef {import('./merge.js').Choice} Choice */
/** @typedef {import('./merge.js').Merge} Merge */

/**
 * The open dialog's state; null while closed.
 * @type {{note: import('./saving.js').OpenNote, copyId: string, mine: string,
 *   result: Merge, choices: (Choice|undefined)[]}|null}
 */
let shown = null;
/** @type {HTMLDialogElement|null} */
let dialog = null;
/** @type {Record<string, HTMLElement>} */
const parts = {};

/**
 * @param {string} tag
 * @param {string} [cls]
 * @param {string} [text]
 */
function make(tag, cls = '', text = '') {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text) node.textContent = text;
  return node;
}

/** Builds the dialog on first use, framed as the History dialog. */
function build() {
  if (dialog) return dialog;
  dialog = /** @type {HTMLDialogElement} */ (make('dialog', 'history merge'));
  dialog.id = 'merge';
  dialog.setAttribute('aria-labelledby', 'merge-title');
  const box = make('div', 'history-box');
  const head = make('div', 'history-head');
  const title = make('h2', '', t('mergeTitle'));
  title.id = 'merge-title';
  parts.note = make('span', 'history-note muted');
  parts.close = make('button', 'btn subtle', t('close'));
  parts.close.setAttribute('type', 'button');
  head.append(title, parts.note, parts.close);
  parts.message = make('p', 'history-message');
  parts.message.id = 'merge-message';
  parts.message.setAttribute('role', 'status');
  parts.body = make('div', 'merge-body diff-body');
  parts.body.id = 'merge-body';
  const foot = make('div', 'merge-foot');
  parts.keep = make('button', 'btn', t('mergeKeepBoth'));
  parts.keep.id = 'merge-keep';
  parts.save = make('button', 'btn primary', t('mergeSave'));
  parts.save.id = 'merge-save';
  for (const b of [parts.keep, parts.save]) b.setAttribute('type', 'button');
  foot.append(parts.keep, parts.save);
  box.append(head, parts.message, parts.body, foot);
  dialog.append(box);
  document.body.append(dialog);
  closesAsADialog(dialog, parts.close, hide);
  parts.keep.addEventListener('click', () => hide(true));
  parts.save.addEventListener('click', () => save().catch(failed));
  parts.body.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button[data-choice]') : null;
    if (b instanceof HTMLElement) choose(Number(b.dataset.conflict), /** @type {Choice} */ (b.dataset.choice));
  });
  return dialog;
}

export function isOpen() {
  return shown !== null;
}

/** @param {boolean} _restore */
function hide(_restore) {
  shown = null;
  if (dialog && dialog.open) dialog.close();
  if (parts.body) parts.body.replaceChildren();
}

/** @param {string} text */
function showMessage(text) {
  parts.message.textContent = text;
  parts.message.hidden = !text;
}

/** @param {any} err */
function failed(err) {
  if (dialog && dialog.open) showMessage(t('mergeFailed', err && err.message ? err.message : String(err)));
  else toast(t('mergeFailed', err && err.message ? err.message : String(err)));
}

/** Texts compare as the text area holds them. @param {string} s */
function asInTextArea(s) {
  return s.replace(/\r\n?/g, '\n');
}

/**
 * The base for merging `mine` and `theirs`: the earlier version of the note
 * closest to both, with its time; null when the history has none.
 * @param {string} id
 * @param {string} mine
 * @param {string} theirs
 */
async function findBase(id, mine, theirs) {
  const data = await request('/api/history?id=' + encodeURIComponent(id));
  const list = data && Array.isArray(data.versions) ? data.versions.slice(0, kBaseCandidates) : [];
  /** @type {{text: string, time: string}[]} */
  const texts = [];
  for (const v of list) {
    const url = '/api/history/version?id=' + encodeURIComponent(v.id) + '&version=' + encodeURIComponent(v.version);
    try {
      const got = await request(url);
      texts.push({ text: String(got.body ?? ''), time: String(v.time) });
    } catch (err) {
      // A version thinned away meanwhile is no candidate.
      if (/** @type {any} */ (err).status !== 404) throw err;
    }
  }
  const k = pickBase(
    texts.map((x) => x.text),
    mine,
    theirs,
  );
  return k < 0 ? null : texts[k];
}

/**
 * Opens the dialog for the open note and its copy `copyId`. A failure to
 * read the texts shows in the dialog, which then offers nothing to save.
 * @param {string} copyId
 * @param {string} copyTitle
 */
export async function show(copyId, copyTitle) {
  try {
    await open(copyId, copyTitle);
  } catch (err) {
    shown = null;
    if (parts.body) parts.body.replaceChildren();
    failed(err);
  }
}

/** @param {string} copyId @param {string} copyTitle */
async function open(copyId, copyTitle) {
  const note = saving.openNote();
  if (!note) return;
  build();
  const d = /** @type {HTMLDialogElement} */ (dialog);
  parts.note.textContent = t('mergeWhat', copyTitle, note.title);
  parts.body.replaceChildren();
  parts.save.toggleAttribute('disabled', true);
  showMessage(t('historyLoading'));
  if (!d.open) d.showModal();
  shown = null;
  // Typing not yet saved is saved first: the merge starts from the note as stored.
  await saving.flush();
  if (saving.openNote() !== note) return hide(false);
  const mine = noteText.value();
  const copy = await request('/api/note?id=' + encodeURIComponent(copyId));
  const theirs = asInTextArea(String(copy.body ?? ''));
  const base = await findBase(note.id, mine, theirs);
  if (saving.openNote() !== note || !d.open) return;
  const result = merge(base ? asInTextArea(base.text) : null, mine, theirs);
  shown = { note, copyId, mine, result, choices: [] };
  const from = base ? t('mergeBase', formatMoment(base.time)) : t('mergeNoBase');
  const summary = result.conflicts ? t('mergeConflicts', result.merged, result.conflicts) : t('mergeClean', result.merged);
  // Bytes that are not UTF-8 reach the page as U+FFFD: a merge taking such
  // a line stores U+FFFD, so the user is told before choosing.
  const bad = theirs.includes('\ufffd') && !mine.includes('\ufffd');
  showMessage(from + ' ' + summary + (bad ? ' ' + t('mergeBadBytes') : ''));
  render();
}

/** @param {string[]} lines @param {string} cls */
function lineRows(lines, cls) {
  const frag = document.createDocumentFragment();
  for (const line of lines) {
    const row = make('div', 'dl ' + cls);
    row.append(make('span', 'tx', line || '\u200b'));
    frag.append(row);
  }
  return frag;
}

/** @param {string[]} lines @param {boolean} first @param {boolean} last */
function sameRows(lines, first, last) {
  const head = first ? 0 : kContext;
  const tail = last ? 0 : kContext;
  const frag = document.createDocumentFragment();
  if (lines.length <= head + tail + 1) {
    frag.append(lineRows(lines, 'same'));
    return frag;
  }
  frag.append(lineRows(lines.slice(0, head), 'same'));
  const hidden = lines.slice(head, lines.length - tail);
  const fold = make('button', 'dl fold', t('foldedLines', hidden.length));
  fold.setAttribute('type', 'button');
  fold.addEventListener('click', () => fold.replaceWith(lineRows(hidden, 'same')));
  frag.append(fold, lineRows(lines.slice(lines.length - tail), 'same'));
  return frag;
}

/** Draws the merge: unchanged stretches folded, each conflict with its choices. */
function render() {
  if (!shown) return;
  const frag = document.createDocumentFragment();
  const chunks = shown.result.chunks;
  let n = 0;
  chunks.forEach((c, i) => {
    if (c.kind === 'same') {
      frag.append(sameRows(c.lines, i === 0, i === chunks.length - 1));
      return;
    }
    const k = n++;
    const box = make('div', 'merge-conflict');
    box.dataset.conflict = String(k);
    const mine = make('div', 'merge-side merge-mine');
    mine.append(make('div', 'merge-label', t('mergeMine')), lineRows(c.mine, 'del'));
    const theirs = make('div', 'merge-side merge-theirs');
    theirs.append(make('div', 'merge-label', t('mergeTheirs')), lineRows(c.theirs, 'add'));
    const sides = make('div', 'merge-sides');
    sides.append(mine, theirs);
    const choices = make('div', 'merge-choices');
    for (const [choice, label] of [
      ['mine', 'mergeTakeMine'],
      ['theirs', 'mergeTakeTheirs'],
      ['both', 'mergeTakeBoth'],
    ]) {
      const b = make('button', 'btn subtle', t(label));
      b.setAttribute('type', 'button');
      b.setAttribute('aria-pressed', 'false');
      b.dataset.conflict = String(k);
      b.dataset.choice = choice;
      choices.append(b);
    }
    box.append(sides, choices);
    frag.append(box);
  });
  parts.body.replaceChildren(frag);
  updateSave();
}

/** @param {number} k @param {Choice} choice */
function choose(k, choice) {
  if (!shown) return;
  shown.choices[k] = choice;
  for (const b of parts.body.querySelectorAll(`button[data-conflict="${k}"]`)) {
    b.setAttribute('aria-pressed', String(/** @type {HTMLElement} */ (b).dataset.choice === choice));
  }
  updateSave();
}

function updateSave() {
  if (!shown) return;
  let open = 0;
  for (let k = 0; k < shown.result.conflicts; k++) if (!shown.choices[k]) open++;
  parts.save.toggleAttribute('disabled', open > 0);
  parts.save.textContent = open ? t('mergeOpen', open) : t('mergeSave');
}

/**
 * Puts the merged text into the editor, saves it the checked way, and then
 * deletes the copy. When the note changed meanwhile nothing is put in and
 * the merge starts again; when the save meets a conflict the copy stays.
 */
async function save() {
  const s = shown;
  if (!s || parts.save.hasAttribute('disabled')) return;
  if (saving.openNote() !== s.note || noteText.value() !== s.mine || saving.hasChanges()) {
    toast(t('mergeChanged'));
    hide(false);
    return;
  }
  const text = mergedText(
    s.result,
    s.choices.map((c) => c || 'both'),
  );
  hide(false);
  saving.keepReplacedText();
  putText(text);
  await saving.flush();
  if (saving.openNote() !== s.note || saving.saveState() !== 'clean') {
    toast(t('mergeNotSaved'));
    return;
  }
  await request('/api/delete', { body: { id: s.copyId } });
  toast(t('mergeDone'));
}
