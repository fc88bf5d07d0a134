// @ts-check
// The open note and its saving state, as one state machine:
//
//   clean ──typing──▶ dirty ──700 ms / flush / Ctrl+S──▶ saving
//   saving ──answer──▶ clean, or dirty when typed meanwhile (saves again)
//   saving ──409──▶ conflict ──"Keep mine" / Ctrl+S──▶ saving (overwrites)
//   conflict ──typing──▶ conflict (no automatic save runs here)
//   dirty ──changed on disk──▶ conflict (before any save is tried)
//   any ──file gone──▶ gone: the text stays, nothing is saved until
//   "Save my text here again" / Ctrl+S writes it back, and only where no
//   file is (a file come back meanwhile is looked at, never replaced)
//   any ──file grew too large──▶ gone (too large): the text stays and is
//   never saved over that file; "Save my text as a new note" keeps it
//   while a rename or delete runs (held): typing only marks the note dirty;
//   no save starts until the hold ends
//   any ──"Load the version on disk", open, close, delete──▶ clean / no note
//
// The conflict box and the status line show the state; nothing else keeps it.
import { request } from './api.js';
import { el, report, setStatus } from './ui.js';

/**
 * The open note as last seen from the server; `tags` lists its tags, one a
 * line, or is null when not known.
 * @typedef {{id: string, title: string, mtime: string, tags: string|null}} OpenNote
 */
/** @typedef {'clean'|'dirty'|'saving'|'conflict'|'gone'} SaveState */

// The pause after the last keystroke before an automatic save.
const kSaveDelayMs = 700;

/** @type {OpenNote|null} */
let note = null;
/** @type {SaveState} */
let state = 'clean';
// Typing while a save is under way: that save cannot clear the changes.
let editedWhileSaving = false;
let timer = 0;
/** @type {Promise<void>|null} */
let running = null;
// A rename or delete of the open note is under way: a save now would write
// the old file again.
let held = false;
// Counts the saves sent, so that a look at the file can tell whether a save
// of ours ran meanwhile.
let sends = 0;
// In the gone state: the text area holds text that the file never had.
let goneChanges = false;
// In the gone state: the file is not there, or it is too large to open.
/** @type {'removed'|'tooLarge'} */
let goneWhy = 'removed';

/** Called when a file turned up where a gone note was to be put back. */
let onRestoreRefused = () => {};

/** @param {() => void} fn */
export function whenRestoreRefused(fn) {
  onRestoreRefused = fn;
}

/**
 * Called after every successful save with the note as it was saved, the
 * server's record, and whether that note is still the open one.
 * @type {(saved: OpenNote, meta: any, stillOpen: boolean) => void}
 */
let onSaved = () => {};

/** @param {(saved: OpenNote, meta: any, stillOpen: boolean) => void} fn */
export function whenSaved(fn) {
  onSaved = fn;
}

/** The open note, or null. */
export function openNote() {
  return note;
}

/** @returns {SaveState} */
export function saveState() {
  return state;
}

/** The text area holds changes that are not saved. */
export function hasChanges() {
  if (state === 'gone') return goneChanges;
  return state === 'dirty' || state === 'conflict' || (state === 'saving' && editedWhileSaving);
}

/** The number of saves sent so far. */
export function saveCount() {
  return sends;
}

/** A rename or delete of the open note is under way. */
export function isHeld() {
  return held;
}

/** @param {SaveState} next */
function enter(next) {
  state = next;
  el.conflict.hidden = next !== 'conflict';
  el.gone.hidden = next !== 'gone';
  const large = next === 'gone' && goneWhy === 'tooLarge';
  el.goneRemoved.hidden = large;
  el.saveAgain.hidden = large;
  el.goneLarge.hidden = !large;
  el.saveAsNew.hidden = !large;
}

/** Why the note is gone: its file is not there, or is too large to open. */
export function goneReason() {
  return goneWhy;
}

/** A note was opened (or reopened): it starts clean. @param {OpenNote|null} next */
export function attach(next) {
  clearTimeout(timer);
  note = next;
  editedWhileSaving = false;
  held = false;
  goneChanges = false;
  goneWhy = 'removed';
  enter('clean');
}

/**
 * Another program changed the open note's file while the text area holds
 * changes: the conflict box shows at once and no automatic save runs.
 */
export function changedOnDisk() {
  if (!note || (state !== 'dirty' && state !== 'gone')) return;
  clearTimeout(timer);
  enter('conflict');
  setStatus('unsaved');
}

/**
 * The open note's file is gone, or grew too large to be opened: the text
 * stays in the editor (and counts as unsaved when it held changes), and
 * nothing is saved automatically. A file too large is never saved over.
 * @param {'removed'|'tooLarge'} [why]
 */
export function fileGone(why = 'removed') {
  if (!note || (state === 'gone' && goneWhy === why)) return;
  clearTimeout(timer);
  if (state !== 'gone') goneChanges = hasChanges();
  goneWhy = why;
  enter('gone');
  setStatus(goneChanges ? 'unsaved' : '');
}

/**
 * The file holds what the text area holds, at modification time `mtime`
 * (another program wrote the same text, or the file came back unchanged).
 * @param {string} mtime
 */
export function sameOnDisk(mtime) {
  if (!note || state === 'saving') return;
  clearTimeout(timer);
  note.mtime = mtime;
  goneChanges = false;
  goneWhy = 'removed';
  enter('clean');
}

/** Starts the automatic save again when the note is still dirty. */
export function resume() {
  if (note && state === 'dirty' && !held && !running) schedule();
}

/** Holds every save of the open note until `release` (rename, delete). */
export function hold() {
  clearTimeout(timer);
  held = true;
}

/**
 * Ends a hold; changes typed meanwhile are saved as usual.
 * @param {OpenNote} cur the note the hold was for
 */
export function release(cur) {
  if (note !== cur) return;
  held = false;
  if (state === 'dirty') schedule();
}

/** Forgets the open note's unsaved changes (the user chose to drop them). */
export function discard() {
  clearTimeout(timer);
  editedWhileSaving = false;
  if (state !== 'saving') enter('clean');
}

/** Stops any pending automatic save (a save under way still finishes). */
export function cancelPending() {
  clearTimeout(timer);
}

/** The text area changed. */
export function edited() {
  if (!note) return;
  if (state === 'conflict') return; // unsaved already, and the box says why
  if (state === 'gone') {
    goneChanges = true;
    setStatus('unsaved');
    return;
  }
  setStatus('unsaved');
  if (state === 'saving') {
    editedWhileSaving = true;
  } else {
    enter('dirty');
    if (!held) schedule();
  }
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(() => {
    save().catch(report);
  }, kSaveDelayMs);
}

/**
 * Saves the open note. Without `force` only a dirty note is saved; a forced
 * save also sends an unchanged note, and in a conflict overwrites the file
 * on disk. While a save is under way this waits for it instead.
 * @param {boolean} [force]
 * @returns {Promise<void>}
 */
export function save(force = false, keepalive = false) {
  if (!note || held) return Promise.resolve();
  // A save of a note closed meanwhile may still run: this one follows it.
  if (running) return running.then(() => save(force, keepalive));
  if (!force && state !== 'dirty') return Promise.resolve();
  clearTimeout(timer);
  if (state === 'gone' && (!force || goneWhy === 'tooLarge')) return Promise.resolve();
  running = send(note, force && state === 'conflict', keepalive);
  return running;
}

/** @param {OpenNote} cur @param {boolean} overwrite @param {boolean} keepalive */
async function send(cur, overwrite, keepalive) {
  const hadChanges = state !== 'clean';
  const wasGone = state === 'gone';
  sends++;
  enter('saving');
  editedWhileSaving = false;
  setStatus('saving');
  // A gone note is put back only where no file is: one that came back
  // meanwhile is the other program's, and the answer is a conflict.
  const body = wasGone
    ? { id: cur.id, body: el.text.value, restore: '1' }
    : { id: cur.id, body: el.text.value, mtime: overwrite ? '' : cur.mtime };
  try {
    const data = await request('/api/note', { body, keepalive });
    // An answer for a note that was closed or reopened meanwhile changes
    // nothing here.
    const stillOpen = note === cur;
    if (stillOpen) {
      cur.mtime = data.note.mtime;
      enter(editedWhileSaving ? 'dirty' : 'clean');
      setStatus(editedWhileSaving ? 'unsaved' : 'saved');
    }
    onSaved(cur, data.note, stillOpen);
  } catch (err) {
    const conflict = /** @type {any} */ (err).code === 'conflict';
    if (note === cur) {
      if (wasGone) enter('gone');
      else enter(conflict ? 'conflict' : hadChanges || editedWhileSaving ? 'dirty' : 'clean');
      setStatus('saveFailed');
      // A file is there again: what it holds decides the next state.
      if (wasGone && conflict) onRestoreRefused();
    }
    if (!conflict) report(err);
  } finally {
    running = null;
    // Also when another note was opened meanwhile: its changes wait for this.
    if (note && state === 'dirty' && !held) schedule();
  }
}

/** Waits for a save under way to end. */
export async function settle() {
  while (running) await running;
}

/**
 * Saves at once when there are unsaved changes and no conflict is shown
 * (before leaving the note, creating, renaming, exporting or quitting).
 * `keepalive` lets the save outlive the page.
 * @param {{keepalive?: boolean}} [how]
 */
export async function flush({ keepalive = false } = {}) {
  await settle();
  if (note && state === 'dirty') await save(false, keepalive);
}
