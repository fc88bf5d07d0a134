// @ts-check
// Quirelle browser client: the note list, search, tags and an editor with a
// live preview and automatic saving. It talks only to the local server that
// served the page, through the JSON API, and keeps no notes of its own.
// This module starts the client: it wires the page's controls to the
// modules that do the work, and holds the actions on whole notes.
import { request } from './api.js';
import * as changes from './changes.js';
import * as editor from './editor.js';
import * as graphView from './graph.js';
import * as historyView from './history.js';
import { chooseLanguage, currentLanguage, languages, setLanguage, t } from './i18n.js';
import * as pictures from './pictures.js';
import * as router from './router.js';
import { samples } from './samples.js';
import * as saving from './saving.js';
import * as side from './side.js';
import * as switcher from './switcher.js';
import * as noteText from './text.js';
import { headingLines, setCompletions } from './text_markdown.js';
import { el, ignore, noteHash, refreshStatus, report, storageGet, storageSet, toast } from './ui.js';

/** @type {{dir: string, version: string, history?: boolean}|null} */
let info = null;
let stopped = false;

function showInfo() {
  if (!info) return;
  el.info.textContent = t('folder') + ': ' + info.dir + ' · ' + t('version') + ' ' + info.version;
  el.emptyDir.textContent = t('folder') + ': ' + info.dir;
}

/** @param {string} lang */
function applyLanguage(lang) {
  setLanguage(lang);
  el.lang.value = currentLanguage();
  showInfo();
  refreshStatus();
  editor.showPath();
}

// ---------------------------------------------------------------------------
// Creating, renaming, deleting

/** @param {string} title @param {string} body */
async function createNote(title, body) {
  if (!(await editor.mayLeave())) return;
  const data = await request('/api/note', { body: { title: title || t('untitled'), body: body || '' } });
  const id = data.note.id;
  history.pushState(null, '', noteHash(id));
  await editor.open(id);
  router.reloadAll().catch(ignore);
}

// The quick switcher's choices: the note opens (or is made) and the focus
// goes to its text.
/** @param {string} id */
async function openFromSwitcher(id) {
  if (location.hash !== noteHash(id)) history.pushState(null, '', noteHash(id));
  await editor.open(id);
  if (saving.openNote()?.id === id) noteText.focus();
}

/** @param {string} title */
async function createFromSwitcher(title) {
  const before = editor.openCount();
  await createNote(title, '');
  if (editor.openCount() !== before) noteText.focus();
}

async function newNote() {
  const before = editor.openCount();
  await createNote('', '');
  if (editor.openCount() === before) return; // the user stayed on the note
  el.title.focus();
  el.title.select();
}

async function commitTitle() {
  const cur = saving.openNote();
  if (!cur) return;
  const wanted = el.title.value.trim();
  if (!wanted || wanted === cur.title) {
    el.title.value = cur.title;
    return;
  }
  await saving.flush();
  if (saving.openNote() !== cur) return;
  // The rename moves the file as it is on disk; changes that could not be
  // saved (a conflict, a failed save) would not go with it.
  if (saving.hasChanges()) {
    el.title.value = cur.title;
    toast(t('renameUnsaved'));
    return;
  }
  const moves = editor.openCount();
  // Typing during the rename only marks the note dirty: a save now would
  // write the old file again. The changes follow the note to its new name.
  saving.hold();
  let data;
  try {
    data = await request('/api/rename', { body: { id: cur.id, title: wanted } });
  } catch (err) {
    saving.release(cur);
    if (saving.openNote() === cur) el.title.value = cur.title;
    if (/** @type {any} */ (err).code === 'exists') toast(t('renameExists'));
    else report(err);
    return;
  }
  toast(t('renamed', Array.isArray(data.updated) ? data.updated.length : 0));
  // The user may have moved on to another note while the rename ran.
  if (editor.openCount() === moves && saving.openNote() === cur) {
    history.replaceState(null, '', noteHash(data.id));
    await editor.open(data.id, { reopen: true, keep: true });
  }
  router.reloadAll().catch(ignore);
}

async function deleteNote() {
  const cur = saving.openNote();
  if (!cur) return;
  if (!window.confirm(t('confirmDelete', cur.title))) return;
  saving.cancelPending();
  // A save still under way could write the file again after the delete.
  await saving.settle();
  const moves = editor.openCount();
  // Typing during the delete must not write the file again.
  saving.hold();
  try {
    await request('/api/delete', { body: { id: cur.id } });
  } catch (err) {
    saving.release(cur);
    throw err;
  }
  side.noteDeleted(cur.id);
  toast(t('deleted'));
  // The user may have moved on to another note while the delete ran.
  if (editor.openCount() === moves) {
    editor.close();
    location.hash = '#/';
  }
  router.reloadAll().catch(ignore);
}

// ---------------------------------------------------------------------------
// Archives, samples, quit

function closeMenu() {
  el.menu.open = false;
}

/** @param {'md'|'html'} format */
async function exportNotes(format) {
  closeMenu();
  if (!(await editor.mayLeave())) return;
  toast(t('exporting'));
  const res = await request('/api/export?format=' + format, { raw: true });
  if (!res.ok) throw new Error(res.statusText || 'HTTP ' + res.status);
  const blob = await res.blob();
  const disposition = res.headers.get('Content-Disposition') || '';
  const m = /filename="([^"]+)"/.exec(disposition);
  const name = m ? m[1] : 'quirelle-' + format + '.zip';
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

async function importChosen() {
  try {
    await importFiles(Array.from(el.importFile.files || []));
  } finally {
    el.importFile.value = '';
  }
}

/** Imports texts and archives, chosen in the menu or dropped on the text. @param {File[]} files */
async function importFiles(files) {
  if (!files.length) return;
  const form = new FormData();
  for (const f of files) form.append('files', f, f.name);
  const data = await request('/api/import', { body: form });
  const imported = Array.isArray(data.imported) ? data.imported.length : 0;
  const skipped = Array.isArray(data.skipped) ? data.skipped.length : 0;
  toast(t('imported', imported, skipped));
  router.reloadAll().catch(ignore);
}

async function createSamples() {
  const set = samples[currentLanguage()] || samples.en;
  let first = '';
  for (const [title, lines] of set) {
    const data = await request('/api/note', { body: { title, body: lines.join('\n') } });
    if (!first) first = data.note.id;
  }
  await Promise.all([side.loadList(), side.loadTags()]);
  if (first) location.hash = noteHash(first);
}

async function quit() {
  closeMenu();
  if (!(await editor.mayLeave())) return;
  await request('/api/quit', { method: 'POST' });
  stopped = true;
  changes.stop();
  editor.close();
  side.stopSearch();
  const p = document.createElement('p');
  p.className = 'empty';
  p.textContent = t('stopped');
  document.body.replaceChildren(p);
  document.title = 'Quirelle';
}

// ---------------------------------------------------------------------------
// Event wiring

/**
 * Wraps an action for an event handler: nothing after quitting, failures
 * reported.
 * @param {(...args: any[]) => any} fn
 */
function guarded(fn) {
  return (/** @type {any[]} */ ...args) => {
    if (stopped) return;
    Promise.resolve()
      .then(() => fn(...args))
      .catch(report);
  };
}

/**
 * Opens the History dialog of the open note; the focus comes back to
 * `returnTo` when it closes.
 * @param {Element|null} returnTo
 */
function showHistory(returnTo) {
  closeMenu();
  switcher.hide(false);
  historyView.show({ returnTo }).catch(report);
}

/**
 * Opens the Graph dialog; the focus comes back to `returnTo` when it
 * closes.
 * @param {Element|null} returnTo
 */
function showGraph(returnTo) {
  closeMenu();
  switcher.hide(false);
  graphView.show({ returnTo }).catch(report);
}

/** @param {KeyboardEvent} e */
function onKey(e) {
  if (stopped) return;
  // A key the editor took (a link made of the selection with Ctrl+K) is
  // not the page's.
  if (e.defaultPrevented && noteText.owns(e.target)) return;
  const mod = e.ctrlKey || e.metaKey;
  const key = e.code && e.code.startsWith('Key') ? e.code.slice(3).toLowerCase() : String(e.key).toLowerCase();
  // The History dialog is modal: of the page's keys only saving still acts.
  if ((historyView.isOpen() || graphView.isOpen()) && !(mod && !e.altKey && key === 's')) return;
  if (mod && e.shiftKey && !e.altKey && key === 'g') {
    e.preventDefault();
    const menuButton = el.menu.open ? el.menu.querySelector('summary') : null;
    showGraph(menuButton || (switcher.isOpen() ? noteText.focusElement() : document.activeElement));
  } else if (mod && e.shiftKey && !e.altKey && key === 'h') {
    e.preventDefault();
    // From the menu or the switcher, the focus comes back to the menu
    // button or the text.
    const menuButton = el.menu.open ? el.menu.querySelector('summary') : null;
    showHistory(menuButton || (switcher.isOpen() ? noteText.focusElement() : document.activeElement));
  } else if (mod && !e.altKey && key === 'o') {
    e.preventDefault();
    // From inside the menu, the focus comes back to its (closed) button.
    const inMenu = el.menu.open;
    closeMenu();
    switcher.show(inMenu ? el.menu.querySelector('summary') : document.activeElement);
  } else if (mod && !e.altKey && key === 'k') {
    e.preventDefault();
    switcher.hide(false);
    el.search.focus();
    el.search.select();
  } else if (mod && !e.altKey && key === 's') {
    e.preventDefault();
    saving.save(true).catch(report);
  } else if (mod && !e.altKey && key === 'e') {
    e.preventDefault();
    editor.cycleMode();
  } else if (e.altKey && !mod && key === 'n') {
    e.preventDefault();
    switcher.hide(false);
    guarded(newNote)();
  }
}

function wire() {
  el.search.addEventListener('input', side.searchTyped);
  el.search.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      guarded(side.setSearch)('');
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const first = side.list().firstLink();
      if (first) {
        if (location.hash === first.getAttribute('href')) guarded(router.route)();
        else location.hash = first.getAttribute('href') || '';
        first.focus();
      }
    }
  });

  el.newBtn.addEventListener('click', guarded(newNote));
  el.emptyNew.addEventListener('click', guarded(newNote));
  el.samples.addEventListener('click', guarded(createSamples));
  el.openNote.addEventListener('click', () => {
    closeMenu();
    switcher.show(el.menu.querySelector('summary'));
  });
  el.historyOpen.addEventListener('click', () => showHistory(el.menu.querySelector('summary')));
  el.graphOpen.addEventListener('click', () => showGraph(el.menu.querySelector('summary')));
  el.importBtn.addEventListener('click', () => {
    closeMenu();
    el.importFile.click();
  });
  el.importFile.addEventListener('change', guarded(importChosen));
  el.exportMd.addEventListener('click', guarded(() => exportNotes('md')));
  el.exportHtml.addEventListener('click', guarded(() => exportNotes('html')));
  el.quit.addEventListener('click', guarded(quit));
  el.vim.addEventListener('change', () => {
    storageSet('qx-vim', el.vim.checked ? 'on' : '');
    noteText.setVim(el.vim.checked);
  });
  el.lang.addEventListener('change', () => {
    if (!languages.includes(el.lang.value)) return;
    storageSet('qx-lang', el.lang.value);
    applyLanguage(el.lang.value);
    noteText.languageChanged();
    router.reloadAll(true).catch(report);
  });

  document.addEventListener('click', (e) => {
    if (el.menu.open && !el.menu.contains(/** @type {Node} */ (e.target))) closeMenu();
  });
  el.menu.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && el.menu.open) {
      closeMenu();
      /** @type {HTMLElement} */ (el.menu.querySelector('summary')).focus();
    }
  });

  for (const b of editor.modeButtons()) b.addEventListener('click', () => editor.setMode(b.dataset.mode || ''));
  noteText.whenChanged(editor.textChanged);
  pictures.install(guarded(importFiles));
  el.title.addEventListener('change', guarded(commitTitle));
  el.title.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      noteText.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      const cur = saving.openNote();
      if (cur) el.title.value = cur.title;
      noteText.focus();
    }
  });
  el.deleteBtn.addEventListener('click', guarded(deleteNote));
  el.reload.addEventListener('click', guarded(editor.reloadFromDisk));
  el.overwrite.addEventListener('click', guarded(() => saving.save(true)));
  el.preview.addEventListener('click', editor.onPreviewClick);

  document.addEventListener('keydown', onKey);
  window.addEventListener('hashchange', guarded(router.route));
  window.addEventListener('focus', () => {
    if (stopped) return;
    router.reloadAll().catch(ignore);
  });
  window.addEventListener('beforeunload', (e) => {
    // Unsaved changes, or a save whose answer has not come: what is
    // unsaved goes with keepalive, and the browser asks first.
    if (stopped || !saving.leaving()) return;
    e.preventDefault();
    e.returnValue = '';
  });

  // What a save and an open mean for the rest of the page.
  saving.whenSaved((saved, meta, stillOpen) => {
    if (stillOpen) editor.showPath();
    side.noteSaved(meta);
    // The tag counts change only when the saved note's own tags did; a
    // folder can have thousands of tags, so unchanged ones are not fetched.
    const tags = editor.tagLines(meta.tags);
    if (tags === null || tags !== saved.tags) {
      saved.tags = tags;
      side.loadTags().catch(ignore);
    }
  });
  editor.whenOpened((id) => {
    el.historyOpen.disabled = id === null;
    historyView.noteOpened(id);
    side.list().setActive(id, true);
    switcher.noteOpened(id);
    changes.showCopies();
  });
  switcher.init({ open: guarded(openFromSwitcher), create: guarded(createFromSwitcher) });
  setCompletions({ titles: switcher.rankTitles, headings: headingsOf, tags: side.tagList });
  historyView.init();
  graphView.init();
  router.whenCreating(createNote);
}

// The headings of the note a link names, for completing "[[Title#": kept
// for the last note asked for while the list shows it unchanged, so that
// typing on after "#" fetches nothing.
/** @type {{id: string, mtime: string|undefined, headings: Promise<string[]>}|null} */
let lastHeadings = null;

/** @param {string} target */
function headingsOf(target) {
  const note = switcher.noteForLink(target);
  if (!note) return Promise.resolve([]);
  if (!lastHeadings || lastHeadings.id !== note.id || lastHeadings.mtime !== note.mtime) {
    const headings = request('/api/note?id=' + encodeURIComponent(note.id)).then((data) => headingLines(String(data.body)));
    lastHeadings = { id: note.id, mtime: note.mtime, headings };
    headings.catch(() => {
      if (lastHeadings && lastHeadings.headings === headings) lastHeadings = null;
    });
  }
  return lastHeadings.headings;
}

async function start() {
  side.start();
  applyLanguage(chooseLanguage(storageGet('qx-lang')));
  const storedMode = storageGet('qx-mode');
  editor.setMode(storedMode && editor.modes.includes(storedMode) ? storedMode : 'split');
  const vim = storageGet('qx-vim') === 'on';
  el.vim.checked = vim;
  noteText.setVim(vim);
  wire();
  // The editor component loads beside the lists; a note waits for it.
  noteText.preload().catch(ignore);
  // The stream starts before the lists load, so that no change made while
  // they load is missed.
  changes.start();
  request('/api/info')
    .then((data) => {
      info = data;
      showInfo();
      historyView.setAvailable(data.history !== false);
      // A history folder that could not be written: said once, at the start.
      if (typeof data.historyProblem === 'string') toast(t('historyOffProblem', data.historyProblem));
    })
    .catch(ignore);
  side.loadTags().catch(report);
  // The newest rows first, and the note in the address at the same time;
  // the whole list follows. Without a note in the address the first row is
  // opened, so the route waits for the first rows.
  const firstRows = side.loadList({ first: true });
  const routed = location.hash.startsWith('#/note/') ? router.route() : firstRows.then(() => router.route());
  await firstRows;
  await Promise.all([side.loadList(), routed]);
}

start().catch(report);
