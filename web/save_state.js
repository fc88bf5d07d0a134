// @ts-check
// The open note's saving state as a pure state machine: `step` takes the
// state and one event and returns the next state with the effects to carry
// out (timers, requests, the boxes and the status line). It touches no page,
// no timer and no network; saving.js carries the effects out.
//
//   clean ──edit──▶ dirty ──timer / save──▶ saving
//   saving ──answered ok──▶ clean, or dirty when edited meanwhile (saves again)
//   saving ──answered conflict──▶ conflict ──save (forced)──▶ saving (overwrites)
//   saving ──answered failed──▶ dirty, or clean when there was nothing to save
//   conflict ──edit──▶ conflict (no automatic save runs here)
//   dirty, gone ──diskText (other text)──▶ conflict (before any save is tried)
//   any ──fileGone──▶ gone: the text stays, nothing is saved until a forced
//   save writes it back, and only where no file is (a file come back
//   meanwhile is looked at again, never replaced)
//   any ──fileGone tooLarge──▶ gone (too large): never saved over that file
//   hold … release (a rename or delete under way): edits only mark the note
//   dirty; no save starts until the hold ends
//   any but saving ──sameOnDisk, discard──▶ clean; attach: clean, a new note
//
// A save under way is not the open note's alone: it outlives a close or an
// open of another note, and its answer then changes nothing but the lists.

/** @typedef {'clean'|'dirty'|'saving'|'conflict'|'gone'} Phase */
/** @typedef {'removed'|'tooLarge'} GoneWhy */

/**
 * A save under way: what the open note was when it was sent.
 * @typedef {{hadChanges: boolean, wasGone: boolean}} InFlight
 */

/**
 * @typedef {object} SaveState
 * @property {boolean} open a note is open
 * @property {Phase} phase
 * @property {boolean} editedWhileSaving typing while the save runs: its answer cannot clear the changes
 * @property {boolean} held a rename or delete runs: a save now would write the old file again
 * @property {boolean} goneChanges in the gone phase: the text holds what the file never had
 * @property {GoneWhy} goneWhy in the gone phase: the file is not there, or too large to open
 * @property {InFlight|null} inFlight the save under way, for this note or one open before
 * @property {number} sends the saves sent so far
 */

/**
 * @typedef {{type: 'attach', open: boolean}
 *   | {type: 'edit'}
 *   | {type: 'timer'}
 *   | {type: 'save', force: boolean, keepalive: boolean}
 *   | {type: 'answered', result: 'ok'|'conflict'|'failed', stillOpen: boolean, mtime?: string}
 *   | {type: 'settled'}
 *   | {type: 'hold'}
 *   | {type: 'release'}
 *   | {type: 'look'}
 *   | {type: 'resume'}
 *   | {type: 'sameOnDisk', mtime: string}
 *   | {type: 'diskText', same: boolean, mtime: string}
 *   | {type: 'fileGone', why: GoneWhy}
 *   | {type: 'discard'}
 *   | {type: 'cancel'}
 *   | {type: 'leave'}} SaveEvent
 */

/**
 * What the shell does, in order:
 * - cancelTimer / schedule: stop the automatic save, or start it after `ms`
 *   (in place of one pending);
 * - send: send the text now (`match`: only over the version last seen,
 *   `overwrite`: over whatever the file holds, `restore`: only where no
 *   file is), `keepalive` to outlive the page;
 * - afterSave: a save is under way: ask for this save again once it ended;
 * - show: the boxes for `phase` (conflict, gone and why);
 * - status: the status line's key ('' clears);
 * - setMtime: the open note's file now has this modification time;
 * - saved: tell the page a save succeeded (`stillOpen`: for the open note);
 * - report: show the failure of the save;
 * - lookAgain: a file came back where the note was to be put back: look at it;
 * - takeDiskText: the editor takes the file's text in place;
 * - warn: the page is left with text not known to be saved: ask first;
 * - flush: save what is unsaved once the save under way ended.
 * @typedef {{type: 'cancelTimer'}
 *   | {type: 'schedule', ms: number}
 *   | {type: 'send', how: 'match'|'overwrite'|'restore', keepalive: boolean}
 *   | {type: 'afterSave', force: boolean, keepalive: boolean}
 *   | {type: 'show', phase: Phase, goneWhy: GoneWhy}
 *   | {type: 'status', key: string}
 *   | {type: 'setMtime', mtime: string}
 *   | {type: 'saved', stillOpen: boolean}
 *   | {type: 'report'}
 *   | {type: 'lookAgain'}
 *   | {type: 'takeDiskText'}
 *   | {type: 'warn'}
 *   | {type: 'flush', keepalive: boolean}} SaveEffect
 */

// The pause after the last keystroke before an automatic save.
export const kSaveDelayMs = 700;

/** No note open, nothing under way. @returns {SaveState} */
export function initialState() {
  return {
    open: false,
    phase: 'clean',
    editedWhileSaving: false,
    held: false,
    goneChanges: false,
    goneWhy: 'removed',
    inFlight: null,
    sends: 0,
  };
}

/** The text area holds changes that are not saved. @param {SaveState} s */
export function hasChanges(s) {
  if (s.phase === 'gone') return s.goneChanges;
  return s.phase === 'dirty' || s.phase === 'conflict' || (s.phase === 'saving' && s.editedWhileSaving);
}

/**
 * Leaving the page now could lose text: there are unsaved changes, or a
 * save is under way whose answer has not come (the page may close before
 * it lands).
 * @param {SaveState} s
 */
export function unsavedOnLeave(s) {
  return hasChanges(s) || s.inFlight !== null;
}

/**
 * The next state and the effects of one event.
 * @param {SaveState} s
 * @param {SaveEvent} e
 * @returns {{state: SaveState, effects: SaveEffect[]}}
 */
export function step(s, e) {
  /** @type {SaveEffect[]} */
  const fx = [];
  const next = transition(s, e, fx);
  return { state: next, effects: fx };
}

/** @param {SaveState} s @param {SaveEffect[]} fx */
function schedule(s, fx) {
  fx.push({ type: 'schedule', ms: kSaveDelayMs });
  return s;
}

/** @param {SaveState} s @param {Phase} phase @param {SaveEffect[]} fx @returns {SaveState} */
function enter(s, phase, fx) {
  fx.push({ type: 'show', phase, goneWhy: s.goneWhy });
  return { ...s, phase };
}

/**
 * @param {SaveState} s
 * @param {SaveEvent} e
 * @param {SaveEffect[]} fx
 * @returns {SaveState}
 */
function transition(s, e, fx) {
  switch (e.type) {
    case 'attach':
      // A note was opened (or reopened), or closed: it starts clean. A save
      // under way goes on.
      fx.push({ type: 'cancelTimer' });
      return enter(
        { ...s, open: e.open, editedWhileSaving: false, held: false, goneChanges: false, goneWhy: 'removed' },
        'clean',
        fx,
      );

    case 'edit':
      if (!s.open || s.phase === 'conflict') return s; // the box says why already
      fx.push({ type: 'status', key: 'unsaved' });
      if (s.phase === 'gone') return { ...s, goneChanges: true };
      if (s.phase === 'saving') return { ...s, editedWhileSaving: true };
      s = enter(s, 'dirty', fx);
      return s.held ? s : schedule(s, fx);

    case 'timer':
      return save(s, false, false, fx);

    case 'save':
      return save(s, e.force, e.keepalive, fx);

    case 'answered':
      return answered(s, e, fx);

    case 'settled':
      // Also when another note was opened meanwhile: its changes waited.
      s = { ...s, inFlight: null };
      return s.open && s.phase === 'dirty' && !s.held ? schedule(s, fx) : s;

    case 'hold':
      fx.push({ type: 'cancelTimer' });
      return { ...s, held: true };

    case 'release':
      s = { ...s, held: false };
      return s.phase === 'dirty' ? schedule(s, fx) : s;

    case 'look':
      // The file is looked at: no automatic save may run meanwhile.
      if (s.phase === 'dirty') fx.push({ type: 'cancelTimer' });
      return s;

    case 'resume':
      return s.open && s.phase === 'dirty' && !s.held && !s.inFlight ? schedule(s, fx) : s;

    case 'sameOnDisk':
      return sameOnDisk(s, e.mtime, fx);

    case 'diskText':
      // Another program wrote the open note's file: a clean editor takes
      // the text, the same text makes the note clean, other text with
      // changes here is a conflict.
      if (!s.open) return s;
      if (s.phase === 'clean' || (s.phase === 'gone' && !s.goneChanges)) {
        fx.push({ type: 'takeDiskText' });
        return s;
      }
      if (e.same) return sameOnDisk(s, e.mtime, fx);
      return changedOnDisk(s, fx);

    case 'fileGone': {
      if (!s.open || (s.phase === 'gone' && s.goneWhy === e.why)) return s;
      fx.push({ type: 'cancelTimer' });
      const goneChanges = s.phase === 'gone' ? s.goneChanges : hasChanges(s);
      s = enter({ ...s, goneChanges, goneWhy: e.why }, 'gone', fx);
      fx.push({ type: 'status', key: goneChanges ? 'unsaved' : '' });
      return s;
    }

    case 'discard':
      // The user chose to drop the changes; a save under way still ends.
      fx.push({ type: 'cancelTimer' });
      s = { ...s, editedWhileSaving: false };
      return s.phase === 'saving' ? s : enter(s, 'clean', fx);

    case 'cancel':
      fx.push({ type: 'cancelTimer' });
      return s;

    case 'leave':
      if (unsavedOnLeave(s)) fx.push({ type: 'flush', keepalive: true }, { type: 'warn' });
      return s;
  }
}

/**
 * Without `force` only a dirty note is saved; a forced save also sends an
 * unchanged note, overwrites in a conflict, and puts a gone note back.
 * @param {SaveState} s @param {boolean} force @param {boolean} keepalive @param {SaveEffect[]} fx
 * @returns {SaveState}
 */
function save(s, force, keepalive, fx) {
  if (!s.open || s.held) return s;
  // One save at a time: this one follows the save under way (which may be
  // that of a note closed meanwhile).
  if (s.inFlight) {
    fx.push({ type: 'afterSave', force, keepalive });
    return s;
  }
  if (!force && s.phase !== 'dirty') return s;
  fx.push({ type: 'cancelTimer' });
  if (s.phase === 'gone' && (!force || s.goneWhy === 'tooLarge')) return s;
  const wasGone = s.phase === 'gone';
  /** @type {InFlight} */
  const inFlight = { hadChanges: s.phase !== 'clean', wasGone };
  // A gone note is put back only where no file is: one that came back
  // meanwhile is the other program's, and the answer is a conflict.
  const how = wasGone ? 'restore' : force && s.phase === 'conflict' ? 'overwrite' : 'match';
  s = enter({ ...s, inFlight, sends: s.sends + 1, editedWhileSaving: false }, 'saving', fx);
  fx.push({ type: 'status', key: 'saving' }, { type: 'send', how, keepalive });
  return s;
}

/**
 * The answer to the save under way. An answer for a note closed or
 * reopened meanwhile changes nothing here; a success still reaches the
 * lists.
 * @param {SaveState} s
 * @param {{result: 'ok'|'conflict'|'failed', stillOpen: boolean, mtime?: string}} e
 * @param {SaveEffect[]} fx
 * @returns {SaveState}
 */
function answered(s, e, fx) {
  const sent = s.inFlight || { hadChanges: false, wasGone: false };
  if (e.result === 'ok') {
    if (e.stillOpen) {
      fx.push({ type: 'setMtime', mtime: e.mtime || '' });
      s = enter(s, s.editedWhileSaving ? 'dirty' : 'clean', fx);
      fx.push({ type: 'status', key: s.editedWhileSaving ? 'unsaved' : 'saved' });
    }
    fx.push({ type: 'saved', stillOpen: e.stillOpen });
    return s;
  }
  const conflict = e.result === 'conflict';
  if (e.stillOpen) {
    /** @type {Phase} */
    let phase = 'clean';
    if (sent.wasGone) phase = 'gone';
    else if (conflict) phase = 'conflict';
    else if (sent.hadChanges || s.editedWhileSaving) phase = 'dirty';
    s = enter(s, phase, fx);
    fx.push({ type: 'status', key: 'saveFailed' });
    // A file is there again: what it holds decides the next state.
    if (sent.wasGone && conflict) fx.push({ type: 'lookAgain' });
  }
  if (!conflict) fx.push({ type: 'report' });
  return s;
}

/**
 * Another program changed the file while the text area holds changes: the
 * conflict box shows at once and no automatic save runs.
 * @param {SaveState} s @param {SaveEffect[]} fx @returns {SaveState}
 */
function changedOnDisk(s, fx) {
  if (!s.open || (s.phase !== 'dirty' && s.phase !== 'gone')) return s;
  fx.push({ type: 'cancelTimer' });
  s = enter(s, 'conflict', fx);
  fx.push({ type: 'status', key: 'unsaved' });
  return s;
}

/**
 * The file holds what the text area holds, at `mtime`: the note is clean.
 * @param {SaveState} s @param {string} mtime @param {SaveEffect[]} fx @returns {SaveState}
 */
function sameOnDisk(s, mtime, fx) {
  if (!s.open || s.phase === 'saving') return s;
  fx.push({ type: 'cancelTimer' });
  fx.push({ type: 'setMtime', mtime });
  return enter({ ...s, goneChanges: false, goneWhy: 'removed' }, 'clean', fx);
}
