// The saving state machine (web/save_state.js) as a table: from a state
// reached by a few events, one more event gives this phase and these
// effects, in this order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hasChanges, initialState, kSaveDelayMs, step, unsavedOnLeave } from '../../web/save_state.js';

const attach = { type: 'attach', open: true };
const close = { type: 'attach', open: false };
const edit = { type: 'edit' };
const timer = { type: 'timer' };
const force = { type: 'save', force: true, keepalive: false };
const ok = { type: 'answered', result: 'ok', stillOpen: true, mtime: 'T2' };
const conflict = { type: 'answered', result: 'conflict', stillOpen: true };
const failed = { type: 'answered', result: 'failed', stillOpen: true };
const settled = { type: 'settled' };
const gone = { type: 'fileGone', why: 'removed' };
const tooLarge = { type: 'fileGone', why: 'tooLarge' };
const otherText = { type: 'diskText', same: false, mtime: 'T3' };
const sameText = { type: 'diskText', same: true, mtime: 'T3' };
const leave = { type: 'leave' };

// The states the cases start from, each as the events that lead there.
const from = {
  none: [],
  clean: [attach],
  dirty: [attach, edit],
  saving: [attach, edit, timer],
  savingEdited: [attach, edit, timer, edit],
  savingClean: [attach, force],
  // A save under way for a note closed meanwhile, or left for another one.
  savingClosed: [attach, edit, timer, close],
  savingOther: [attach, edit, timer, attach],
  savingOtherDirty: [attach, edit, timer, attach, edit],
  conflict: [attach, edit, timer, conflict, settled],
  held: [attach, edit, { type: 'hold' }],
  gone: [attach, gone],
  goneEdited: [attach, edit, gone],
  tooLarge: [attach, edit, tooLarge],
  restoring: [attach, edit, gone, force],
};

const show = (phase, goneWhy = 'removed') => ({ type: 'show', phase, goneWhy });
const status = (key) => ({ type: 'status', key });
const cancelTimer = { type: 'cancelTimer' };
const schedule = { type: 'schedule', ms: kSaveDelayMs };
const send = (how, keepalive = false) => ({ type: 'send', how, keepalive });
const sent = (how) => [cancelTimer, show('saving'), status('saving'), send(how)];

/** @param {object[]} events */
function reach(events) {
  let s = initialState();
  for (const e of events) s = step(s, e).state;
  return s;
}

const cases = [
  // Typing and the automatic save.
  { name: 'typing with no note open changes nothing', at: 'none', event: edit, phase: 'clean', effects: [] },
  { name: 'typing makes a clean note dirty and starts the timer', at: 'clean', event: edit, phase: 'dirty', effects: [status('unsaved'), show('dirty'), schedule] },
  { name: 'typing again restarts the timer', at: 'dirty', event: edit, phase: 'dirty', effects: [status('unsaved'), show('dirty'), schedule] },
  { name: 'the timer saves a dirty note over the version last seen', at: 'dirty', event: timer, phase: 'saving', effects: sent('match'), state: { sends: 1 } },
  { name: 'the timer finds nothing to save in a clean note', at: 'clean', event: timer, phase: 'clean', effects: [] },
  { name: 'a forced save sends a clean note too', at: 'clean', event: force, phase: 'saving', effects: sent('match') },
  { name: 'a keepalive save asks the request to outlive the page', at: 'dirty', event: { type: 'save', force: false, keepalive: true }, phase: 'saving', effects: [cancelTimer, show('saving'), status('saving'), send('match', true)] },
  { name: 'typing during a save only marks it', at: 'saving', event: edit, phase: 'saving', effects: [status('unsaved')], state: { editedWhileSaving: true } },
  { name: 'a save during a save waits for it', at: 'saving', event: force, phase: 'saving', effects: [{ type: 'afterSave', force: true, keepalive: false }] },
  { name: 'the timer for a new note waits for the old note’s save', at: 'savingOtherDirty', event: timer, phase: 'dirty', effects: [{ type: 'afterSave', force: false, keepalive: false }] },

  // Answers.
  { name: 'a save answered ok makes the note clean', at: 'saving', event: ok, phase: 'clean', effects: [{ type: 'setMtime', mtime: 'T2' }, show('clean'), status('saved'), { type: 'saved', stillOpen: true }] },
  { name: 'a save answered ok after more typing leaves it dirty', at: 'savingEdited', event: ok, phase: 'dirty', effects: [{ type: 'setMtime', mtime: 'T2' }, show('dirty'), status('unsaved'), { type: 'saved', stillOpen: true }] },
  { name: 'a save refused as a conflict shows the box', at: 'saving', event: conflict, phase: 'conflict', effects: [show('conflict'), status('saveFailed')] },
  { name: 'a save that failed leaves the changes dirty and says why', at: 'saving', event: failed, phase: 'dirty', effects: [show('dirty'), status('saveFailed'), { type: 'report' }] },
  { name: 'a forced save of a clean note that failed leaves it clean', at: 'savingClean', event: failed, phase: 'clean', effects: [show('clean'), status('saveFailed'), { type: 'report' }] },
  { name: 'an answer for a note no longer open only reaches the lists', at: 'savingOther', event: { ...ok, stillOpen: false }, phase: 'clean', effects: [{ type: 'saved', stillOpen: false }] },
  { name: 'a failure for a note no longer open is still reported', at: 'savingClosed', event: { ...failed, stillOpen: false }, phase: 'clean', effects: [{ type: 'report' }] },
  { name: 'a conflict for a note no longer open changes nothing', at: 'savingOther', event: { ...conflict, stillOpen: false }, phase: 'clean', effects: [] },
  { name: 'the end of a save saves again what was typed meanwhile', at: 'savingEdited', event: ok, then: settled, phase: 'dirty', effects: [schedule], state: { inFlight: null } },
  { name: 'the end of an old note’s save starts the new note’s timer', at: 'savingOtherDirty', event: settled, phase: 'dirty', effects: [schedule] },
  { name: 'the end of a save with nothing left to save does nothing more', at: 'saving', event: ok, then: settled, phase: 'clean', effects: [] },

  // The conflict box.
  { name: 'typing in a conflict starts no save', at: 'conflict', event: edit, phase: 'conflict', effects: [] },
  { name: 'the timer in a conflict saves nothing', at: 'conflict', event: timer, phase: 'conflict', effects: [] },
  { name: '"Keep mine" overwrites the file', at: 'conflict', event: force, phase: 'saving', effects: sent('overwrite') },

  // Rename or delete under way.
  { name: 'a hold stops the timer', at: 'dirty', event: { type: 'hold' }, phase: 'dirty', effects: [cancelTimer], state: { held: true } },
  { name: 'typing during a hold starts no timer', at: 'held', event: edit, phase: 'dirty', effects: [status('unsaved'), show('dirty')] },
  { name: 'no save runs during a hold, even forced', at: 'held', event: force, phase: 'dirty', effects: [] },
  { name: 'the end of a hold saves what was typed', at: 'held', event: { type: 'release' }, phase: 'dirty', effects: [schedule], state: { held: false } },
  { name: 'a note opened after a hold is not held', at: 'held', event: attach, phase: 'clean', effects: [cancelTimer, show('clean')], state: { held: false } },

  // What another program did to the file.
  { name: 'a clean note takes the new text', at: 'clean', event: otherText, phase: 'clean', effects: [{ type: 'takeDiskText' }] },
  { name: 'other text under unsaved changes is a conflict at once', at: 'dirty', event: otherText, phase: 'conflict', effects: [cancelTimer, show('conflict'), status('unsaved')] },
  { name: 'the same text as the changes makes the note clean', at: 'dirty', event: sameText, phase: 'clean', effects: [cancelTimer, { type: 'setMtime', mtime: 'T3' }, show('clean')] },
  { name: 'the same text ends a conflict', at: 'conflict', event: sameText, phase: 'clean', effects: [cancelTimer, { type: 'setMtime', mtime: 'T3' }, show('clean')] },
  { name: 'other text during a conflict leaves the box as it is', at: 'conflict', event: otherText, phase: 'conflict', effects: [] },
  { name: 'a save under way decides before any text on disk', at: 'saving', event: sameText, phase: 'saving', effects: [] },
  { name: 'a gone note without changes takes the text that came back', at: 'gone', event: otherText, phase: 'gone', effects: [{ type: 'takeDiskText' }] },
  { name: 'a gone note with changes meets other text as a conflict', at: 'goneEdited', event: otherText, phase: 'conflict', effects: [cancelTimer, show('conflict'), status('unsaved')] },
  { name: 'the same text back makes a gone note clean again', at: 'goneEdited', event: { type: 'sameOnDisk', mtime: 'T3' }, phase: 'clean', effects: [cancelTimer, { type: 'setMtime', mtime: 'T3' }, show('clean')], state: { goneChanges: false } },
  { name: 'looking at the file stops the timer of a dirty note', at: 'dirty', event: { type: 'look' }, phase: 'dirty', effects: [cancelTimer] },
  { name: 'looking at the file of a clean note changes nothing', at: 'clean', event: { type: 'look' }, phase: 'clean', effects: [] },
  { name: 'after a look a dirty note saves again', at: 'dirty', event: { type: 'resume' }, phase: 'dirty', effects: [schedule] },
  { name: 'after a look no timer starts while a save is under way', at: 'savingOtherDirty', event: { type: 'resume' }, phase: 'dirty', effects: [] },

  // The file gone.
  { name: 'a removed file keeps the changes as unsaved', at: 'dirty', event: gone, phase: 'gone', effects: [cancelTimer, show('gone'), status('unsaved')], state: { goneChanges: true } },
  { name: 'a removed file of a clean note clears the status', at: 'clean', event: gone, phase: 'gone', effects: [cancelTimer, show('gone'), status('')], state: { goneChanges: false } },
  { name: 'the same news twice changes nothing', at: 'gone', event: gone, phase: 'gone', effects: [] },
  { name: 'a file grown too large is told apart', at: 'gone', event: tooLarge, phase: 'gone', effects: [cancelTimer, show('gone', 'tooLarge'), status('')], state: { goneWhy: 'tooLarge' } },
  { name: 'typing in a gone note marks it and saves nothing', at: 'gone', event: edit, phase: 'gone', effects: [status('unsaved')], state: { goneChanges: true } },
  { name: 'the timer never writes a gone note back', at: 'goneEdited', event: timer, phase: 'gone', effects: [] },
  { name: '"Save my text here again" puts it back only where no file is', at: 'goneEdited', event: force, phase: 'saving', effects: sent('restore') },
  { name: 'a note too large is never saved over', at: 'tooLarge', event: force, phase: 'gone', effects: [cancelTimer] },
  { name: 'a file come back refuses the restore and is looked at', at: 'restoring', event: conflict, phase: 'gone', effects: [show('gone'), status('saveFailed'), { type: 'lookAgain' }] },
  { name: 'a restore that failed otherwise keeps the note gone', at: 'restoring', event: failed, phase: 'gone', effects: [show('gone'), status('saveFailed'), { type: 'report' }] },
  { name: 'a restored note is clean', at: 'restoring', event: ok, phase: 'clean', effects: [{ type: 'setMtime', mtime: 'T2' }, show('clean'), status('saved'), { type: 'saved', stillOpen: true }] },

  // Discarding, opening and closing.
  { name: 'discarding makes a dirty note clean', at: 'dirty', event: { type: 'discard' }, phase: 'clean', effects: [cancelTimer, show('clean')] },
  { name: 'discarding lets a save under way end as it would', at: 'savingEdited', event: { type: 'discard' }, phase: 'saving', effects: [cancelTimer], state: { editedWhileSaving: false } },
  { name: 'cancelling stops only the timer', at: 'dirty', event: { type: 'cancel' }, phase: 'dirty', effects: [cancelTimer] },
  { name: 'opening a note keeps the save under way', at: 'saving', event: attach, phase: 'clean', effects: [cancelTimer, show('clean')], state: { inFlight: { hadChanges: true, wasGone: false } } },
  { name: 'opening a note forgets why the last one was gone', at: 'tooLarge', event: attach, phase: 'clean', effects: [cancelTimer, show('clean')], state: { goneWhy: 'removed', goneChanges: false } },

  // Leaving the page.
  { name: 'leaving a clean note asks nothing', at: 'clean', event: leave, phase: 'clean', effects: [] },
  { name: 'leaving unsaved changes saves them and asks', at: 'dirty', event: leave, phase: 'dirty', effects: [{ type: 'flush', keepalive: true }, { type: 'warn' }] },
  { name: 'leaving while a save is under way asks', at: 'saving', event: leave, phase: 'saving', effects: [{ type: 'flush', keepalive: true }, { type: 'warn' }] },
  { name: 'leaving while a closed note’s save is under way asks', at: 'savingClosed', event: leave, phase: 'clean', effects: [{ type: 'flush', keepalive: true }, { type: 'warn' }] },
  { name: 'leaving once the save ended asks nothing', at: 'saving', event: ok, then: settled, after: leave, phase: 'clean', effects: [] },
  { name: 'leaving a conflict asks', at: 'conflict', event: leave, phase: 'conflict', effects: [{ type: 'flush', keepalive: true }, { type: 'warn' }] },
  { name: 'leaving a gone note without changes asks nothing', at: 'gone', event: leave, phase: 'gone', effects: [] },
];

test('each event gives the expected phase and effects', async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      // `then` and `after` are further events; the effects checked are the
      // last event's.
      const events = [c.event, c.then, c.after].filter(Boolean);
      let s = reach(from[c.at]);
      let effects = [];
      for (const e of events) ({ state: s, effects } = step(s, e));
      assert.equal(s.phase, c.phase);
      assert.deepEqual(effects, c.effects);
      for (const [key, value] of Object.entries(c.state || {})) assert.deepEqual(s[key], value, key);
    });
  }
});

test('a step never changes the state it was given', () => {
  for (const c of cases) {
    const s = reach(from[c.at]);
    const copy = structuredClone(s);
    step(s, c.event);
    assert.deepEqual(s, copy, c.name);
  }
});

test('one save at a time: no send while another is under way', () => {
  const events = [attach, edit, timer, edit, force, timer, gone, force, attach, edit, timer, force, leave];
  for (let skip = 0; skip < events.length; skip++) {
    let s = initialState();
    for (const e of events.slice(skip)) {
      const r = step(s, e);
      if (s.inFlight) assert.equal(r.effects.some((fx) => fx.type === 'send'), false, JSON.stringify(e));
      s = r.state;
    }
  }
});

test('what counts as unsaved, for the note and for leaving the page', () => {
  const table = [
    ['none', false, false],
    ['clean', false, false],
    ['dirty', true, true],
    ['saving', false, true],
    ['savingEdited', true, true],
    ['savingClosed', false, true],
    ['conflict', true, true],
    ['gone', false, false],
    ['goneEdited', true, true],
    ['tooLarge', true, true],
  ];
  for (const [at, changes, onLeave] of table) {
    const s = reach(from[at]);
    assert.equal(hasChanges(s), changes, at);
    assert.equal(unsavedOnLeave(s), onLeave, at);
  }
});
