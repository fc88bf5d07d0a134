// @ts-check
// The note list and search results as a virtual list: the page holds only
// the rows in view plus a small margin, so a folder of 100,000 notes costs
// what 40 cost. Every row has the same height; the list element is as tall
// as all rows together and each row sits at its own offset inside it.
import { formatDate, t } from './i18n.js';
import { rowsInView, scrollToShow } from './rows_in_view.js';
import { syncCopyOf } from './synccopies.js';
import { noteHash } from './ui.js';

/** @typedef {import('./note_list.js').NoteMeta} NoteMeta */
/** @typedef {import('./note_list.js').NoteList} NoteList */

// Rows made beyond each edge of the view, so that fast scrolling (which the
// browser does ahead of the script) shows rows rather than a gap.
const kMargin = 12;

export class VirtualList {
  /**
   * @param {HTMLElement} list the list element (its rows are list items)
   * @param {HTMLElement} scroller the element that scrolls the list
   * @param {NoteList} model what to show; the view follows its changes
   */
  constructor(list, scroller, model) {
    this.list = list;
    this.scroller = scroller;
    /** @type {NoteMeta[]} */
    this.items = [];
    this.search = false;
    /** @type {string|null} */
    this.activeId = null;
    // Which kind of list is shown ("plain", or the search query), and where
    // the plain list stood when a search replaced it.
    this.key = '';
    /** @type {{id: string, offset: number}|null} */
    this.plainAnchor = null;
    // The entry that takes the keyboard focus when Tab reaches the list (one
    // tab stop for the whole list; arrows move within it).
    this.stopIndex = 0;
    /** @type {Record<string, number>} row height by kind, measured once */
    this.heights = {};
    /** @type {Map<string, HTMLLIElement>} rows in the page, by note id */
    this.rows = new Map();
    this.first = 0;
    this.last = 0;
    scroller.addEventListener('scroll', () => this.render(), { passive: true });
    new ResizeObserver(() => this.render()).observe(scroller);
    list.addEventListener('keydown', (e) => this.onKey(e));
    list.addEventListener('focusin', (e) => {
      const i = this.indexOfRow(e.target);
      if (i >= 0) this.setStop(i);
    });
    model.observe((change) => {
      if (change === 'plain' || change === 'results') this.setItems(model.items, model.kind);
      else if (change === 'moved') this.itemsMoved(model.items);
    });
  }

  /**
   * Shows a new list. A reload of the same kind keeps the entry at the top of
   * the view where it was; a new search starts at the top; going back to the
   * plain list returns to where it was left.
   * @param {NoteMeta[]} items
   * @param {{search: boolean, key: string}} kind
   */
  setItems(items, kind) {
    const anchor = this.anchor();
    if (this.key === 'plain' && kind.key !== 'plain') this.plainAnchor = anchor;
    let target = null;
    if (kind.key === this.key) target = anchor;
    else if (kind.key === 'plain') target = this.plainAnchor;
    const stopId = this.items[this.stopIndex] ? this.items[this.stopIndex].id : null;
    const focusedId = this.focusedId();
    const focusedIndex = focusedId !== null ? this.indexOf(focusedId) : -1;

    this.items = items;
    this.search = kind.search;
    this.key = kind.key;
    const h = this.rowHeight();
    this.list.style.height = items.length * h + 'px';
    this.stopIndex = this.indexOf(stopId !== null ? stopId : this.activeId);
    if (this.stopIndex < 0) this.stopIndex = Math.max(0, this.indexOf(this.activeId));
    const stillFocused = focusedId !== null && this.indexOf(focusedId) >= 0;
    this.clear(stillFocused ? focusedId : null);

    let top = 0;
    if (target) {
      const i = this.indexOf(target.id);
      top = i >= 0 ? this.list.offsetTop + i * h + target.offset : this.scroller.scrollTop;
    }
    this.scroller.scrollTop = top;
    this.render(true);
    // The focused entry left the list (deleted elsewhere): the focus stays in
    // the list, on the entry that took its place.
    if (focusedId !== null && !stillFocused && items.length) this.focusIndex(Math.min(focusedIndex, items.length - 1));
  }

  /**
   * Marks the open note's entry. With `reveal`, scrolls it into view when it
   * is outside (a note opened from elsewhere than the list).
   * @param {string|null} id
   * @param {boolean} reveal
   */
  setActive(id, reveal) {
    this.activeId = id;
    for (const [rowId, li] of this.rows) {
      /** @type {HTMLElement} */ (li.firstElementChild).classList.toggle('active', rowId === id);
    }
    if (id === null) return;
    const i = this.indexOf(id);
    if (i < 0) return;
    if (!this.list.contains(document.activeElement)) this.setStop(i);
    if (reveal) {
      this.scrollToIndex(i);
      this.render();
    }
  }

  /**
   * The same entries in a new order (a note saved just now moved to the
   * top): the tab stop stays on its entry, the view where it was.
   * @param {NoteMeta[]} items
   */
  itemsMoved(items) {
    const stopId = this.items[this.stopIndex] ? this.items[this.stopIndex].id : null;
    this.items = items;
    if (stopId !== null) this.stopIndex = Math.max(0, this.indexOf(stopId));
    this.render(true);
  }

  /** The link of the first entry, made if need be; null for an empty list. */
  firstLink() {
    if (!this.items.length) return null;
    this.scrollToIndex(0);
    this.render();
    const li = this.rows.get(this.items[0].id);
    return li ? /** @type {HTMLAnchorElement} */ (li.firstElementChild) : null;
  }

  // -- internals ----------------------------------------------------------

  /** @param {string|null} id */
  indexOf(id) {
    if (id === null) return -1;
    return this.items.findIndex((n) => n.id === id);
  }

  /** The index of the entry holding `target`, or -1. @param {EventTarget|null} target */
  indexOfRow(target) {
    const li = target instanceof Element ? target.closest('li[aria-posinset]') : null;
    // Every row in the page is placed again whenever the items change.
    return li && this.list.contains(li) ? Number(li.getAttribute('aria-posinset')) - 1 : -1;
  }

  focusedId() {
    const a = document.activeElement;
    return a && this.list.contains(a) && a instanceof HTMLElement && a.dataset.id !== undefined ? a.dataset.id : null;
  }

  /** The entry at the top of the view and how far the view is below its top. */
  anchor() {
    const h = this.heights[this.search ? 'search' : 'plain'];
    if (!this.items.length || !h) return null;
    const top = this.scroller.scrollTop - this.list.offsetTop;
    if (top <= 0) return { id: this.items[0].id, offset: top };
    const i = Math.min(this.items.length - 1, Math.floor(top / h));
    return { id: this.items[i].id, offset: top - i * h };
  }

  /** The height of one row of the current kind, measured on a sample row. */
  rowHeight() {
    const kind = this.search ? 'search' : 'plain';
    if (this.heights[kind]) return this.heights[kind];
    const probe = this.makeRow({ id: '', title: 'x', folder: 'x', mtime: '', snippet: 'x' });
    probe.style.visibility = 'hidden';
    this.list.append(probe);
    const h = probe.getBoundingClientRect().height;
    probe.remove();
    // Not laid out (the side column is hidden): guess, and measure next time.
    if (!h) return this.search ? 80 : 52;
    this.heights[kind] = h;
    return h;
  }

  /** @param {number} i */
  setStop(i) {
    if (i === this.stopIndex) return;
    const old = this.items[this.stopIndex];
    this.stopIndex = i;
    if (old) this.rows.get(old.id)?.firstElementChild?.setAttribute('tabindex', '-1');
    const now = this.items[i];
    if (now) this.rows.get(now.id)?.firstElementChild?.setAttribute('tabindex', '0');
  }

  /** Removes every row except the one with `keepId`. @param {string|null} keepId */
  clear(keepId) {
    for (const [id, li] of this.rows) {
      if (id === keepId) continue;
      li.remove();
      this.rows.delete(id);
    }
  }

  /**
   * Makes the rows in view (and the tab stop's row, and a focused row, so
   * that neither is lost while scrolled away) and removes the others.
   * @param {boolean} [force] rebuild even when the range did not change
   */
  render(force = false) {
    const n = this.items.length;
    const h = this.rowHeight();
    const top = this.scroller.scrollTop - this.list.offsetTop;
    const view = this.scroller.clientHeight;
    const { first, last } = rowsInView(n, top, view, h, kMargin);
    if (!force && first === this.first && last === this.last) return;
    this.first = first;
    this.last = last;

    /** @type {Set<number>} */
    const wanted = new Set();
    for (let i = first; i < last; i++) wanted.add(i);
    // A focused entry is always the tab stop (see the focusin handler).
    if (this.stopIndex < n) wanted.add(this.stopIndex);
    const focused = this.focusedId();

    const keep = new Set();
    for (const i of wanted) keep.add(this.items[i].id);
    for (const [id, li] of this.rows) {
      if (!keep.has(id)) {
        li.remove();
        this.rows.delete(id);
      }
    }
    const frag = document.createDocumentFragment();
    for (const i of wanted) {
      const item = this.items[i];
      let li = this.rows.get(item.id);
      if (li && /** @type {any} */ (li).item !== item) {
        if (item.id === focused) {
          this.fillRow(li, item);
        } else {
          li.remove();
          li = undefined;
        }
      }
      if (!li) {
        li = this.makeRow(item);
        this.rows.set(item.id, li);
        frag.append(li);
      }
      this.placeRow(li, i, h);
    }
    this.list.append(frag);
  }

  /** @param {NoteMeta} item */
  makeRow(item) {
    const li = document.createElement('li');
    const a = document.createElement('a');
    li.append(a);
    this.fillRow(li, item);
    return li;
  }

  /** @param {HTMLLIElement} li @param {NoteMeta} item */
  fillRow(li, item) {
    /** @type {any} */ (li).item = item;
    const a = /** @type {HTMLAnchorElement} */ (li.firstElementChild);
    a.href = noteHash(item.id);
    a.dataset.id = item.id;
    a.className = item.id === this.activeId ? 'active' : '';
    const title = document.createElement('span');
    title.className = 't';
    title.textContent = item.title;
    const meta = document.createElement('span');
    meta.className = 'm';
    meta.textContent = (item.folder ? item.folder + '/ · ' : '') + (item.mtime ? formatDate(item.mtime) : '');
    a.replaceChildren(title, meta);
    if (syncCopyOf(item.id) !== null) {
      // A sync tool's copy: marked beside its title, and named for readers.
      const mark = document.createElement('span');
      mark.className = 'sync-copy';
      mark.textContent = '⇄';
      mark.title = t('syncCopy');
      title.prepend(mark);
      a.setAttribute('aria-description', t('syncCopy'));
    } else {
      a.removeAttribute('aria-description');
    }
    if (this.search) {
      const snip = document.createElement('span');
      snip.className = 's';
      // The server escapes the text and adds only highlight marks.
      if (item.snippet) snip.innerHTML = item.snippet;
      a.append(snip);
    }
  }

  /** @param {HTMLLIElement} li @param {number} i @param {number} h row height */
  placeRow(li, i, h) {
    li.style.top = i * h + 'px';
    li.setAttribute('aria-posinset', String(i + 1));
    li.setAttribute('aria-setsize', String(this.items.length));
    /** @type {HTMLElement} */ (li.firstElementChild).tabIndex = i === this.stopIndex ? 0 : -1;
  }

  /** Scrolls as little as needed to show the whole row. @param {number} i */
  scrollToIndex(i) {
    const h = this.rowHeight();
    const s = this.scroller;
    const top = scrollToShow(this.list.offsetTop + i * h, h, s.scrollTop, s.clientHeight);
    if (top !== s.scrollTop) s.scrollTop = top;
  }

  /** Moves the keyboard focus to entry `i`, scrolling it into view. @param {number} i */
  focusIndex(i) {
    if (!this.items.length) return;
    i = Math.max(0, Math.min(this.items.length - 1, i));
    this.setStop(i);
    this.scrollToIndex(i);
    this.render(true);
    const li = this.rows.get(this.items[i].id);
    if (li) /** @type {HTMLElement} */ (li.firstElementChild).focus({ preventScroll: true });
  }

  /** Arrow keys, Page Up/Down, Home and End move between entries. @param {KeyboardEvent} e */
  onKey(e) {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const i = this.indexOfRow(e.target);
    if (i < 0) return;
    const page = Math.max(1, Math.floor(this.scroller.clientHeight / this.rowHeight()) - 1);
    /** @type {Record<string, number>} */
    const moves = {
      ArrowDown: i + 1,
      ArrowUp: i - 1,
      PageDown: i + page,
      PageUp: i - page,
      Home: 0,
      End: this.items.length - 1,
    };
    if (!(e.key in moves)) return;
    e.preventDefault();
    this.focusIndex(moves[e.key]);
  }
}
