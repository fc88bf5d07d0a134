// @ts-check
// Changes made by other programs, as the server reports them: one long poll
// of "/api/changes" is open at all times. Each answer updates the lists in
// place and looks after the open note: a clean note takes the new text, a
// note with changes shows the conflict box at once, a removed note says so
// and keeps the text, and a note moved with the same text follows its new
// name. After the stream was lost the page reconnects with backoff and then
// reloads its lists once. Also here: the difference view of the conflict
// box, the sync tools' copies of the open note, and the offer of the text
// another program's change replaced.
import { request } from './api.js';
import { hideDiff, showDiff } from './diffview.js';
import * as editor from './editor.js';
import * as graphView from './graph.js';
import * as historyView from './history.js';
import { t } from './i18n.js';
import * as mergeView from './mergeview.js';
import * as router from './router.js';
import * as saving from './saving.js';
import * as side from './side.js';
import { syncCopiesOf, syncCopyOf } from './synccopies.js';
import * as noteText from './text.js';
import { el, ignore, noteHash, report, setStatus } from './ui.js';

// The first pause after a failed poll, and the longest; each failure in a
// row doubles the pause.
const kFirstRetryMs = 500;
const kLongestRetryMs = 15000;
// The server answers a poll within 25 s; a poll with no answer after this
// long hangs on a connection that is gone.
const kPollTimeoutMs = 40000;

/** @typedef {{kind: 'added'|'changed'|'removed', id: string, mtime?: string} | {kind: 'renamed', from: string, to: string}} Change */

let stopped = false;
/** @type {AbortController|null} */
let poll = null;
// The store generation the page has seen; null before the first answer.
/** @type {number|null} */
let generation = null;
// Lists reloads: one at a time, and one more when asked again meanwhile.
let reloading = false;
let reloadAgain = false;
// Looks at the open note: one at a time, again when asked meanwhile.
let checking = false;
let checkAgain = false;

/** Reloads the note list (or search results) and the tags, in place. */
async function reloadLists() {
  if (reloading) {
    reloadAgain = true;
    return;
  }
  reloading = true;
  try {
    do {
      reloadAgain = false;
      await router.reloadAll().catch(ignore);
      showCopies();
    } while (reloadAgain && !stopped);
  } finally {
    reloading = false;
  }
}

/**
 * Looks at the open note's file and acts on what changed: the cursor stays
 * in the clean editor, a dirty one gets the conflict box, a missing file
 * says so. A change that our own save made is recognised by its time.
 */
async function checkOpen(mtime = '') {
  if (checking) {
    checkAgain = true;
    return;
  }
  checking = true;
  try {
    let hint = mtime;
    do {
      checkAgain = false;
      await checkOnce(hint);
      hint = '';
    } while (checkAgain && !stopped);
  } finally {
    checking = false;
  }
}

/**
 * One look at the open note. `mtime` is the file's time as the stream
 * reported it, when known: equal to the time our own save got back, it is
 * our own change and nothing needs to be fetched or reloaded.
 * @param {string} mtime
 */
async function checkOnce(mtime) {
  // A save under way decides first; its own change is then recognised.
  await saving.settle();
  const cur = saving.openNote();
  if (!cur || saving.isHeld()) return;
  if (mtime && mtime === cur.mtime && saving.saveState() !== 'gone') return;
  const sent = saving.saveCount();
  saving.lookStarted();
  let data = null;
  // 404: the file is gone; 413: it grew too large to be a note, and is
  // never taken for gone.
  let status = 0;
  try {
    data = await request('/api/note?id=' + encodeURIComponent(cur.id));
  } catch (err) {
    status = /** @type {any} */ (err).status;
    if (status !== 404 && status !== 413) {
      saving.resume();
      return;
    }
  }
  // The user moved on, or a save of ours ran meanwhile: its answer counts.
  if (saving.openNote() !== cur || saving.saveCount() !== sent || saving.isHeld()) {
    saving.resume();
    return;
  }
  if (!data) {
    saving.fileGone(status === 413 ? 'tooLarge' : 'removed');
    hideDiff();
    reloadLists();
    return;
  }
  const state = saving.saveState();
  if (data.note.mtime === cur.mtime && state !== 'gone') {
    saving.resume(); // our own save, or nothing new
    return;
  }
  // Changed elsewhere: its place and time in the list changed too.
  reloadLists();
  saving.changedElsewhere(data);
  // In the conflict box already: "Load the version on disk" reads the file
  // anew; an open difference view shows the newest file.
  if (!el.diff.hidden && saving.saveState() === 'conflict') showDiff(data.body, noteText.value(), t('diffDisk'), t('diffMine'));
}

/**
 * The open note was moved by another program with its text unchanged: the
 * editor follows it to the new name, unsaved changes included.
 * @param {string} to
 */
async function follow(to) {
  history.replaceState(null, '', noteHash(to));
  await editor.open(to, { reopen: true, keep: true });
  showCopies();
}

/** @param {Change[]} changes */
async function apply(changes) {
  graphView.changed();
  const cur = saving.openNote();
  let look = false;
  let lookMtime = '';
  /** @type {string|null} */
  let movedTo = null;
  // A change of the open note alone may be our own save, which the list
  // shows already: the look at the note decides whether to reload.
  let others = false;
  for (const c of changes) {
    if (cur && !saving.isHeld() && c.kind === 'renamed') {
      if (c.from === cur.id) movedTo = c.to;
      else if (c.to === cur.id) look = true;
      others = true;
    } else if (cur && !saving.isHeld() && c.kind !== 'renamed' && c.id === cur.id) {
      look = true;
      lookMtime = c.mtime || '';
      movedTo = null;
      if (c.kind !== 'changed') others = true;
    } else {
      others = true;
    }
  }
  if (others) reloadLists();
  if (movedTo !== null) await follow(movedTo);
  else if (look) await checkOpen(lookMtime);
}

/** @param {number} ms */
function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** One poll; resolves with the answer, rejects when it fails or hangs. */
async function ask() {
  poll = new AbortController();
  const timer = setTimeout(() => poll && poll.abort(), kPollTimeoutMs);
  try {
    const since = generation === null ? '' : '?since=' + generation;
    const res = await request('/api/changes' + since, { raw: true, signal: poll.signal });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return await res.json();
  } finally {
    clearTimeout(timer);
    poll = null;
  }
}

async function run() {
  let retry = 0;
  let lost = false;
  while (!stopped) {
    let data;
    try {
      data = await ask();
    } catch (err) {
      if (stopped) return;
      lost = true;
      retry = retry ? Math.min(retry * 2, kLongestRetryMs) : kFirstRetryMs;
      await pause(retry * (0.75 + Math.random() / 2));
      continue;
    }
    retry = 0;
    const first = generation === null;
    if (data && typeof data.generation === 'number') generation = data.generation;
    try {
      if (lost || (data && data.reset && !first)) {
        // What happened while the stream was lost is not known: the lists
        // and the open note are looked at once.
        lost = false;
        reloadLists();
        if (saving.openNote()) await checkOpen();
      } else if (data && Array.isArray(data.changes) && data.changes.length) {
        await apply(data.changes);
      }
    } catch (err) {
      report(err);
    }
  }
}

/** The conflict box's "Show differences": the file against the editor. */
async function compareWithDisk() {
  const cur = saving.openNote();
  if (!cur) return;
  const data = await request('/api/note?id=' + encodeURIComponent(cur.id));
  if (saving.openNote() !== cur) return;
  showDiff(data.body, noteText.value(), t('diffDisk'), t('diffMine'));
}

/** Compares a sync tool's copy with the open note's text. @param {string} copyId @param {string} copyTitle */
async function compareWithCopy(copyId, copyTitle) {
  const cur = saving.openNote();
  if (!cur) return;
  const data = await request('/api/note?id=' + encodeURIComponent(copyId));
  if (saving.openNote() !== cur) return;
  showDiff(noteText.value(), data.body, t('diffNote'), copyTitle);
}

/** Shows the sync tools' copies of the open note, each with "Compare" and "Merge". */
export function showCopies() {
  const cur = saving.openNote();
  const copies = cur ? syncCopiesOf(cur.id, side.plainNotes()) : [];
  const label = el.copies.querySelector('[data-i18n="syncCopies"]');
  const gone = !!cur && !copies.length && copyOfGone(cur.id);
  if (label instanceof HTMLElement) label.hidden = gone;
  if (gone) return;
  el.copies.hidden = copies.length === 0;
  const frag = document.createDocumentFragment();
  for (const c of copies) {
    const a = document.createElement('a');
    a.href = noteHash(c.id);
    a.textContent = c.title;
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn subtle';
    b.textContent = t('compare');
    b.addEventListener('click', () => compareWithCopy(c.id, c.title).catch(report));
    const m = document.createElement('button');
    m.type = 'button';
    m.className = 'btn subtle';
    m.textContent = t('merge');
    m.addEventListener('click', () => mergeView.show(c.id, c.title).catch(report));
    frag.append(a, b, m);
  }
  el.copiesList.replaceChildren(frag);
}

/**
 * When the open note is a sync tool's copy of a note that no longer exists,
 * the copies bar says so (there is nothing to merge it into; it is a note
 * of its own now). Tells whether it did.
 * @param {string} id
 */
function copyOfGone(id) {
  const of = syncCopyOf(id);
  if (!of || side.plainNotes().some((n) => n.id === of)) return false;
  el.copies.hidden = false;
  el.copiesList.replaceChildren(document.createTextNode(t('copyOfGone', of.replace(/\.md$/i, ''))));
  return true;
}

/** The status line's offer after another program's text came in. */
const earlierVersion = {
  label: 'showEarlier',
  run: () => {
    historyView.show({ select: 'outside', returnTo: noteText.focusElement() }).catch(report);
  },
};

/**
 * The clean editor takes the text another program wrote. The history kept
 * the text it replaces: the status line offers it, and an open History
 * dialog lists it at once.
 * @param {any} data the answer of "/api/note" for the open note
 */
function takeDiskText(data) {
  const changed = editor.replaceFromDisk(data);
  if (historyView.isOpen()) historyView.textReplaced();
  else if (changed && historyView.available()) setStatus('updatedFromDisk', earlierVersion);
}

/**
 * The open note's file grew too large to open: its text goes into a new
 * note beside it, which then opens; the large file stays as it is.
 */
async function saveAsNew() {
  const cur = saving.openNote();
  if (!cur || saving.saveState() !== 'gone') return;
  const slash = cur.id.lastIndexOf('/');
  const data = await request('/api/note', {
    body: { title: cur.title, folder: slash < 0 ? '' : cur.id.slice(0, slash), body: noteText.value() },
  });
  if (saving.openNote() !== cur) return;
  saving.discard(); // the text is in the new note now
  history.pushState(null, '', noteHash(data.note.id));
  await editor.open(data.note.id);
  reloadLists();
}

/** Starts the stream and wires the conflict box's difference view. */
export function start() {
  el.showDiff.addEventListener('click', () => compareWithDisk().catch(report));
  el.diffClose.addEventListener('click', hideDiff);
  el.saveAgain.addEventListener('click', () => saving.save(true).catch(report));
  el.saveAsNew.addEventListener('click', () => saveAsNew().catch(report));
  saving.whenRestoreRefused(() => checkOpen().catch(report));
  saving.whenDiskText(takeDiskText);
  run().catch(report);
}

/** Ends the stream (the program stopped). */
export function stop() {
  stopped = true;
  if (poll) poll.abort();
}
