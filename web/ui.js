// @ts-check
// The page's elements and the small shared pieces of the interface: the
// message box, failure reports, the status line, locations and storage.
import { t } from './i18n.js';

/** @param {string} id */
const $ = (id) => /** @type {any} */ (document.getElementById(id));

export const el = {
  search: /** @type {HTMLInputElement} */ ($('search')),
  newBtn: $('new'),
  menu: /** @type {HTMLDetailsElement} */ ($('menu')),
  importBtn: $('import'),
  exportMd: $('export-md'),
  exportHtml: $('export-html'),
  lang: /** @type {HTMLSelectElement} */ ($('lang')),
  info: $('info'),
  quit: $('quit'),
  side: $('side'),
  listTitle: $('list-title'),
  count: $('count'),
  list: $('list'),
  tags: $('tags'),
  empty: $('empty'),
  emptyDir: $('empty-dir'),
  emptyNew: $('empty-new'),
  samples: $('samples'),
  editor: $('editor'),
  title: /** @type {HTMLInputElement} */ ($('title')),
  status: $('status'),
  deleteBtn: $('delete'),
  path: $('path'),
  conflict: $('conflict'),
  reload: $('reload'),
  overwrite: $('overwrite'),
  showDiff: $('show-diff'),
  gone: $('gone'),
  saveAgain: $('save-again'),
  goneRemoved: $('gone-removed'),
  goneLarge: $('gone-large'),
  saveAsNew: $('save-as-new'),
  copies: $('copies'),
  copiesList: $('copies-list'),
  diff: $('diff'),
  diffLegend: $('diff-legend'),
  diffBody: $('diff-body'),
  diffClose: $('diff-close'),
  panes: $('panes'),
  text: /** @type {HTMLTextAreaElement} */ ($('text')),
  preview: $('preview'),
  backlinks: $('backlinks'),
  toast: $('toast'),
  importFile: /** @type {HTMLInputElement} */ ($('import-file')),
  openNote: $('open-note'),
  switcher: $('switcher'),
  switcherInput: /** @type {HTMLInputElement} */ ($('switcher-input')),
  switcherList: $('switcher-list'),
  switcherScroll: $('switcher-scroll'),
  switcherRows: $('switcher-rows'),
  switcherCreate: $('switcher-create'),
  switcherCount: $('switcher-count'),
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

let statusKey = '';

/** Shows a status text by key (empty clears); cheap when unchanged. @param {string} key */
export function setStatus(key) {
  if (key === statusKey) return;
  statusKey = key;
  el.status.textContent = key ? t(key) : '';
}

/** Shows the current status again, in the current language. */
export function refreshStatus() {
  el.status.textContent = statusKey ? t(statusKey) : '';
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
