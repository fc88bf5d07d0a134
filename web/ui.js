// @ts-check
// The page's elements and the small shared pieces of the interface: the
// message box, failure reports, the status line, locations and storage.
import { t } from './i18n.js';

// Elements found so far, by id: each is looked up on first use, never at
// import, so that a module importing this one also loads outside a page
// (under Node, for its tests).
/** @type {Map<string, any>} */
const found = new Map();

/** @param {string} id */
function $(id) {
  let node = found.get(id);
  if (!node) {
    node = document.getElementById(id);
    if (node) found.set(id, node);
  }
  return /** @type {any} */ (node);
}

/** The page's elements by name. */
export const el = {
  get search() {
    return /** @type {HTMLInputElement} */ ($('search'));
  },
  get newBtn() {
    return $('new');
  },
  get menu() {
    return /** @type {HTMLDetailsElement} */ ($('menu'));
  },
  get importBtn() {
    return $('import');
  },
  get exportMd() {
    return $('export-md');
  },
  get exportHtml() {
    return $('export-html');
  },
  get lang() {
    return /** @type {HTMLSelectElement} */ ($('lang'));
  },
  get info() {
    return $('info');
  },
  get quit() {
    return $('quit');
  },
  get side() {
    return $('side');
  },
  get listTitle() {
    return $('list-title');
  },
  get count() {
    return $('count');
  },
  get list() {
    return $('list');
  },
  get tags() {
    return $('tags');
  },
  get empty() {
    return $('empty');
  },
  get emptyDir() {
    return $('empty-dir');
  },
  get emptyNew() {
    return $('empty-new');
  },
  get samples() {
    return $('samples');
  },
  get editor() {
    return $('editor');
  },
  get title() {
    return /** @type {HTMLInputElement} */ ($('title'));
  },
  get status() {
    return $('status');
  },
  get deleteBtn() {
    return $('delete');
  },
  get path() {
    return $('path');
  },
  get conflict() {
    return $('conflict');
  },
  get reload() {
    return $('reload');
  },
  get overwrite() {
    return $('overwrite');
  },
  get showDiff() {
    return $('show-diff');
  },
  get gone() {
    return $('gone');
  },
  get saveAgain() {
    return $('save-again');
  },
  get goneRemoved() {
    return $('gone-removed');
  },
  get goneLarge() {
    return $('gone-large');
  },
  get saveAsNew() {
    return $('save-as-new');
  },
  get copies() {
    return $('copies');
  },
  get copiesList() {
    return $('copies-list');
  },
  get diff() {
    return $('diff');
  },
  get diffLegend() {
    return $('diff-legend');
  },
  get diffBody() {
    return $('diff-body');
  },
  get diffClose() {
    return $('diff-close');
  },
  get panes() {
    return $('panes');
  },
  get vim() {
    return /** @type {HTMLInputElement} */ ($('vim'));
  },
  get preview() {
    return $('preview');
  },
  get backlinks() {
    return $('backlinks');
  },
  get toast() {
    return $('toast');
  },
  get importFile() {
    return /** @type {HTMLInputElement} */ ($('import-file'));
  },
  get openNote() {
    return $('open-note');
  },
  get switcher() {
    return $('switcher');
  },
  get switcherInput() {
    return /** @type {HTMLInputElement} */ ($('switcher-input'));
  },
  get switcherList() {
    return $('switcher-list');
  },
  get switcherScroll() {
    return $('switcher-scroll');
  },
  get switcherRows() {
    return $('switcher-rows');
  },
  get switcherCreate() {
    return $('switcher-create');
  },
  get switcherCount() {
    return $('switcher-count');
  },
  get historyOpen() {
    return /** @type {HTMLButtonElement} */ ($('history-open'));
  },
  get history() {
    return /** @type {HTMLDialogElement} */ ($('history'));
  },
  get historyNote() {
    return $('history-note');
  },
  get historyClose() {
    return $('history-close');
  },
  get historyMessage() {
    return $('history-message');
  },
  get historyList() {
    return $('history-list');
  },
  get historyLegend() {
    return $('history-legend');
  },
  get historyRestore() {
    return /** @type {HTMLButtonElement} */ ($('history-restore'));
  },
  get historyDiff() {
    return $('history-diff');
  },
  get graphOpen() {
    return /** @type {HTMLButtonElement} */ ($('graph-open'));
  },
  get graph() {
    return /** @type {HTMLDialogElement} */ ($('graph'));
  },
  get graphScope() {
    return /** @type {HTMLSelectElement} */ ($('graph-scope'));
  },
  get graphDepth() {
    return /** @type {HTMLSelectElement} */ ($('graph-depth'));
  },
  get graphDepthLabel() {
    return $('graph-depth-label');
  },
  get graphFilter() {
    return /** @type {HTMLInputElement} */ ($('graph-filter'));
  },
  get graphColour() {
    return /** @type {HTMLSelectElement} */ ($('graph-colour'));
  },
  get graphClose() {
    return $('graph-close');
  },
  get graphMessage() {
    return $('graph-message');
  },
  get graphStage() {
    return $('graph-stage');
  },
  get graphCanvas() {
    return /** @type {HTMLCanvasElement} */ ($('graph-canvas'));
  },
  get graphTip() {
    return $('graph-tip');
  },
  get graphList() {
    return $('graph-list');
  },
};

/** @param {string} s */
export function decode(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** A note's location. @param {string} id */
export function noteHash(id) {
  return '#/note/' + encodeURIComponent(id);
}

let toastTimer = 0;

/** Shows a message for 3.5 s; a new message restarts the delay. @param {string} text */
export function toast(text) {
  el.toast.textContent = text;
  el.toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.toast.hidden = true;
  }, 3500);
}

/** Writes a failure to the console and shows it. @param {any} err */
export function report(err) {
  console.error(err);
  const detail = err && err.message ? ': ' + err.message : '';
  toast(t('error') + detail);
}

/** For background reloads whose failures do not matter. */
export function ignore() {}

/**
 * What a button after the status text offers: its text key and its action.
 * @typedef {{label: string, run: () => void}} StatusAction
 */

let statusKey = '';
/** @type {StatusAction|null} */
let statusAction = null;

function showStatus() {
  const text = statusKey ? t(statusKey) : '';
  if (!statusAction) {
    el.status.textContent = text;
    return;
  }
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'status-action';
  button.textContent = t(statusAction.label);
  button.addEventListener('click', statusAction.run);
  el.status.replaceChildren(text + ' ', button);
}

/**
 * Where a key moves the choice in a dialog's list of `count` rows from
 * row `active`: Up and Down by one, PageUp and PageDown by `page`, Home and
 * End to the ends, each with no modifier. Null for any other key.
 * @param {KeyboardEvent} e
 * @param {number} active
 * @param {number} count
 * @param {number} page
 * @returns {number|null}
 */
export function listMove(e, active, count, page) {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return null;
  const moves = { ArrowDown: active + 1, ArrowUp: active - 1, PageDown: active + page, PageUp: active - page, Home: 0, End: count - 1 };
  return Object.hasOwn(moves, e.key) ? moves[/** @type {keyof typeof moves} */ (e.key)] : null;
}

/**
 * Makes a modal dialog close as one should: when the browser closes it or
 * its own Escape would, on `closeButton`, and on a press on the backdrop
 * around it (its box fills it, so a press on the dialog itself is one
 * there). Each calls `hide(true)`.
 * @param {HTMLDialogElement} dialog
 * @param {HTMLElement} closeButton
 * @param {(restore: boolean) => void} hide
 */
export function closesAsADialog(dialog, closeButton, hide) {
  dialog.addEventListener('close', () => hide(true));
  dialog.addEventListener('cancel', (/** @type {Event} */ e) => {
    e.preventDefault();
    hide(true);
  });
  dialog.addEventListener('mousedown', (/** @type {MouseEvent} */ e) => {
    if (e.target === dialog) hide(true);
  });
  closeButton.addEventListener('click', () => hide(true));
}

/**
 * Shows a status text by key (empty clears), with a button after it when
 * an action is given; cheap when unchanged. The next status drops the
 * button.
 * @param {string} key
 * @param {StatusAction|null} [action]
 */
export function setStatus(key, action = null) {
  if (!key) action = null;
  if (key === statusKey && action === statusAction) return;
  statusKey = key;
  statusAction = action;
  showStatus();
}

/** Shows the current status again, in the current language. */
export function refreshStatus() {
  showStatus();
}

/** @param {string} key */
export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** @param {string} key @param {string} value */
export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage can be disabled or full; the choice then lasts for this page.
  }
}
