// @ts-check
// The notes the side column knows, as one model that the note list, the
// search results and the quick switcher observe: the plain list (newest
// first) as last received, and what the list shows (that plain list, or a
// search's results). The model never changes an array it handed out: each
// change makes a new one and tells the observers what changed. No page
// access: it loads under Node for its tests.

/**
 * A row of the list; `mtime` is the server's time text, or milliseconds
 * since 1970 in a row of the compact list.
 * @typedef {{id: string, title: string, folder?: string, mtime: string|number, snippet?: string}} NoteMeta
 */

/**
 * The rows of the server's compact list (`/api/list`: identifiers and times
 * in seconds, newest first), each with the title and folder its identifier
 * gives: the file name without its three-letter ending, and what comes
 * before the last "/". An answer of another shape gives no rows.
 * @param {unknown} data
 * @returns {NoteMeta[]}
 */
export function rowsFromList(data) {
  const list = /** @type {{ids?: unknown, times?: unknown}} */ (data || {});
  const ids = Array.isArray(list.ids) ? list.ids : [];
  const times = Array.isArray(list.times) ? list.times : [];
  const rows = new Array(ids.length);
  for (let i = 0; i < ids.length; i++) {
    const id = String(ids[i]);
    const slash = id.lastIndexOf('/');
    const time = Number(times[i]);
    rows[i] = {
      id,
      title: id.slice(slash + 1, -3),
      folder: slash < 0 ? '' : id.slice(0, slash),
      mtime: Number.isFinite(time) ? time * 1000 : '',
    };
  }
  return rows;
}

/**
 * What is shown: search results or not, and a key that tells one list from
 * another ("plain", or "search:" and the query).
 * @typedef {{search: boolean, key: string}} ListKind
 */

/**
 * What changed:
 * - plain: a new plain list, now shown;
 * - results: search results, now shown;
 * - moved: a note saved just now moved to the top of what is shown;
 * - deleted: a note left the plain list (what is shown stays until the
 *   next load).
 * @typedef {'plain'|'results'|'moved'|'deleted'} ListChange
 */

export class NoteList {
  constructor() {
    /** @type {NoteMeta[]} the plain list as last received */
    this.plain = [];
    /** @type {NoteMeta[]} what the list shows */
    this.items = [];
    /** @type {ListKind} */
    this.kind = { search: false, key: '' };
    /** @type {Array<(change: ListChange) => void>} */
    this.observers = [];
  }

  /** Calls `fn` after each change. @param {(change: ListChange) => void} fn */
  observe(fn) {
    this.observers.push(fn);
  }

  /** @param {ListChange} change */
  notify(change) {
    for (const fn of this.observers) fn(change);
  }

  /** A new plain list arrived; it is shown. @param {NoteMeta[]} items */
  showPlain(items) {
    this.plain = items;
    this.items = items;
    this.kind = { search: false, key: 'plain' };
    this.notify('plain');
  }

  /** A search's results arrived; they are shown. @param {NoteMeta[]} items @param {string} query */
  showResults(items, query) {
    this.items = items;
    this.kind = { search: true, key: 'search:' + query };
    this.notify('results');
  }

  /**
   * A note was saved: what is shown gets it at the top (the list is newest
   * first) with its new time, as a reload would; nothing changes when the
   * note is not shown. The plain list follows when it is what is shown.
   * @param {NoteMeta} meta
   */
  noteSaved(meta) {
    const i = this.items.findIndex((n) => n.id === meta.id);
    if (i < 0) return;
    const merged = { id: meta.id, title: meta.title, folder: meta.folder, mtime: meta.mtime };
    const next = [merged, ...this.items.slice(0, i), ...this.items.slice(i + 1)];
    if (this.plain === this.items) this.plain = next;
    this.items = next;
    this.notify('moved');
  }

  /** A note was deleted: it leaves the plain list. @param {string} id */
  noteDeleted(id) {
    this.plain = this.plain.filter((n) => n.id !== id);
    this.notify('deleted');
  }
}
