// @ts-check
// The open note and its saving: every decision is save_state.js's state
// machine; this module feeds it the events (typing, timers, answers, what
// the change stream saw) and carries out its effects on the page, the
// timer and the server. The conflict box and the status line show the
// state; nothing else keeps it.
import { request } from './api.js';
import { hasChanges as changesIn, initialState, step } from './save_state.js';
import * as noteText from './text.js';
import { el, report, setStatus } from './ui.js';

/**
 * The open note as last seen from the server; `tags` lists its tags, one a
 * line, or is null when not known.
 * @typedef {{id: string, title: string, mtime: string, tags: string|null}} OpenNote
 */
/** @typedef {import('./save_state.js').Phase} SaveState */
/** @typedef {import('./save_state.js').SaveEvent} SaveEvent */
/** @typedef {import('./save_state.js').SaveEffect} SaveEffect */

/**
 * What an effect may need beyond the state: the note a save was for, its
 * answer or failure, the file's record.
 * @typedef {{cur?: OpenNote, data?: any, err?: any}} Context
 */

/** @type {OpenNote|null} */
let note = null;
let state = initialState();
let timer = 0;
/** @type {Promise<void>|null} the save under way; set while state.inFlight is */
let running = null;

// The note whose next save asks the server to keep the text it replaces,
// whatever the pace of versions: an earlier version was put back.
/** @type {OpenNote|null} */
let keepFor = null;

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

/**
 * Called with the answer of "/api/note" when the clean editor is to take
 * the file's new text in place.
 * @type {(data: any) => void}
 */
let onDiskText = () => {};

/** @param {(data: any) => void} fn */
export function whenDiskText(fn) {
  onDiskText = fn;
}

/** The open note, or null. */
export function openNote() {
  return note;
}

/** @returns {SaveState} */
export function saveState() {
  return state.phase;
}

/** The text area holds changes that are not saved. */
export function hasChanges() {
  return changesIn(state);
}

/** The number of saves sent so far. */
export function saveCount() {
  return state.sends;
}

/** A rename or delete of the open note is under way. */
export function isHeld() {
  return state.held;
}

/** Why the note is gone: its file is not there, or is too large to open. */
export function goneReason() {
  return state.goneWhy;
}

/**
 * Feeds one event to the state machine and carries out its effects.
 * `pending` is the save the event started or waits for (resolved when none).
 * @param {SaveEvent} event
 * @param {Context} [ctx]
 * @returns {{effects: SaveEffect[], pending: Promise<void>}}
 */
function dispatch(event, ctx = {}) {
  const result = step(state, event);
  state = result.state;
  /** @type {Promise<void>} */
  let pending = Promise.resolve();
  for (const fx of result.effects) {
    const p = perform(fx, ctx);
    if (p) pending = p;
  }
  return { effects: result.effects, pending };
}

/**
 * @param {SaveEffect} fx
 * @param {Context} ctx
 * @returns {Promise<void>|undefined}
 */
function perform(fx, ctx) {
  switch (fx.type) {
    case 'cancelTimer':
      clearTimeout(timer);
      return;
    case 'schedule':
      clearTimeout(timer);
      timer = setTimeout(() => {
        dispatch({ type: 'timer' }).pending.catch(report);
      }, fx.ms);
      return;
    case 'send':
      running = send(/** @type {OpenNote} */ (note), fx.how, fx.keepalive);
      return running;
    case 'afterSave': {
      const { force, keepalive } = fx;
      return /** @type {Promise<void>} */ (running).then(() => save(force, keepalive));
    }
    case 'show':
      showBoxes(fx.phase, fx.goneWhy);
      return;
    case 'status':
      setStatus(fx.key);
      return;
    case 'setMtime':
      if (note) note.mtime = fx.mtime;
      return;
    case 'saved':
      onSaved(/** @type {OpenNote} */ (ctx.cur), ctx.data.note, fx.stillOpen);
      return;
    case 'report':
      report(ctx.err);
      return;
    case 'lookAgain':
      onRestoreRefused();
      return;
    case 'takeDiskText':
      onDiskText(ctx.data);
      return;
    case 'flush':
      flush({ keepalive: fx.keepalive }).catch(() => {});
      return;
    case 'warn':
      // leaving() tells its caller, which asks the user.
      return;
  }
}

/** @param {SaveState} phase @param {'removed'|'tooLarge'} why */
function showBoxes(phase, why) {
  el.conflict.hidden = phase !== 'conflict';
  el.gone.hidden = phase !== 'gone';
  const large = phase === 'gone' && why === 'tooLarge';
  el.goneRemoved.hidden = large;
  el.saveAgain.hidden = large;
  el.goneLarge.hidden = !large;
  el.saveAsNew.hidden = !large;
}

/** A note was opened (or reopened): it starts clean. @param {OpenNote|null} next */
export function attach(next) {
  note = next;
  dispatch({ type: 'attach', open: next !== null });
}

/**
 * The open note's file is gone, or grew too large to be opened: the text
 * stays in the editor (and counts as unsaved when it held changes), and
 * nothing is saved automatically. A file too large is never saved over.
 * @param {'removed'|'tooLarge'} [why]
 */
export function fileGone(why = 'removed') {
  dispatch({ type: 'fileGone', why });
}

/**
 * The file holds what the text area holds, at modification time `mtime`
 * (another program wrote the same text, or the file came back unchanged).
 * @param {string} mtime
 */
export function sameOnDisk(mtime) {
  dispatch({ type: 'sameOnDisk', mtime });
}

/**
 * Another program wrote the open note's file; `data` is the answer of
 * "/api/note" for it. A clean editor takes the new text, the same text
 * makes the note clean, other changes show the conflict box.
 * @param {any} data
 */
export function changedElsewhere(data) {
  dispatch({ type: 'diskText', same: data.body === noteText.value(), mtime: data.note.mtime }, { data });
}

/** The open note's file is about to be looked at: no automatic save meanwhile. */
export function lookStarted() {
  dispatch({ type: 'look' });
}

/** Starts the automatic save again when the note is still dirty. */
export function resume() {
  dispatch({ type: 'resume' });
}

/** Holds every save of the open note until `release` (rename, delete). */
export function hold() {
  dispatch({ type: 'hold' });
}

/**
 * Ends a hold; changes typed meanwhile are saved as usual.
 * @param {OpenNote} cur the note the hold was for
 */
export function release(cur) {
  if (note === cur) dispatch({ type: 'release' });
}

/** Forgets the open note's unsaved changes (the user chose to drop them). */
export function discard() {
  dispatch({ type: 'discard' });
}

/** Stops any pending automatic save (a save under way still finishes). */
export function cancelPending() {
  dispatch({ type: 'cancel' });
}

/**
 * The open note's text is about to become an earlier version: its next
 * save keeps the text it replaces in the history, even when the last
 * version was kept moments ago.
 */
export function keepReplacedText() {
  keepFor = note;
}

/** The text area changed. */
export function edited() {
  dispatch({ type: 'edit' });
}

/**
 * Saves the open note. Without `force` only a dirty note is saved; a forced
 * save also sends an unchanged note, and in a conflict overwrites the file
 * on disk. While a save is under way this waits for it instead.
 * @param {boolean} [force]
 * @returns {Promise<void>}
 */
export function save(force = false, keepalive = false) {
  return dispatch({ type: 'save', force, keepalive }).pending;
}

/**
 * @param {OpenNote} cur
 * @param {'match'|'overwrite'|'restore'} how
 * @param {boolean} keepalive
 */
async function send(cur, how, keepalive) {
  const keep = keepFor === cur;
  const mtime = how === 'overwrite' ? '' : cur.mtime;
  const body =
    how === 'restore'
      ? { id: cur.id, body: noteText.value(), restore: '1' }
      : { id: cur.id, body: noteText.value(), mtime, ...(keep ? { keep: '1' } : {}) };
  try {
    const data = await request('/api/note', { body, keepalive });
    if (keep && keepFor === cur) keepFor = null;
    dispatch({ type: 'answered', result: 'ok', stillOpen: note === cur, mtime: data.note.mtime }, { cur, data });
  } catch (err) {
    const result = /** @type {any} */ (err).code === 'conflict' ? 'conflict' : 'failed';
    dispatch({ type: 'answered', result, stillOpen: note === cur }, { cur, err });
  } finally {
    running = null;
    dispatch({ type: 'settled' });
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
  if (note && state.phase === 'dirty') await save(false, keepalive);
}

/**
 * The page is being left: saves what is unsaved as soon as it can, with
 * keepalive, and tells whether to ask the user first (unsaved changes, or
 * a save whose answer has not come).
 * @returns {boolean}
 */
export function leaving() {
  return dispatch({ type: 'leave' }).effects.some((fx) => fx.type === 'warn');
}
