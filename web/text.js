// @ts-check
// The note text: the editor component (web/vendor/codemirror.js) behind a
// few functions, so that the rest of the client never reaches into it.
// The component is loaded once, beside the page's first requests; until it
// is there (or when it fails to load) the functions do nothing and `ready`
// tells why.
//
// Reading the whole text (`value`) joins it from the component's tree of
// lines: callers do that on a save, a preview render or a change on disk,
// never on each key.
import { t } from './i18n.js';
import { markdownExtras } from './text_markdown.js';

/** @typedef {typeof import('./vendor/codemirror.js')} CM */

/** @type {CM|null} */
let cm = null;
/** @type {any} the editor view, once made */
let view = null;
/** @type {HTMLElement|null} */
let box = null;
/** @type {any} the compartment holding the key set (default or vim) */
let keysSlot = null;
/** @type {any} */
let labelSlot = null;
let vimOn = false;

/** @type {() => void} */
let onChange = () => {};
/** @type {Record<string, (e: any) => boolean>} */
const domHandlers = {};
/** @type {any} annotation marking a change that is not the user's (from disk) */
let quiet = null;

/** @type {Promise<boolean>|null} */
let loading = null;

/** Starts loading the component (once); resolves whether it loaded. */
export function preload() {
  loading ??= import('./vendor/codemirror.js').then(
    (m) => {
      cm = m;
      quiet = m.Annotation.define();
      return true;
    },
    (err) => {
      console.error(err);
      return false;
    },
  );
  return loading;
}

/**
 * Resolves true once the editor is usable, false when the component could
 * not be loaded (then `box` shows a message instead).
 * @returns {Promise<boolean>}
 */
export async function ready() {
  const ok = await preload();
  if (!ok) showFailure();
  else if (!view) make();
  return ok;
}

/** Whether the editor exists (the component loaded). */
export function isReady() {
  return view !== null;
}

function container() {
  box ??= /** @type {HTMLElement} */ (document.getElementById('text-box'));
  return box;
}

function showFailure() {
  const b = container();
  if (b.querySelector('.text-failed')) return;
  const p = document.createElement('p');
  p.className = 'text-failed';
  p.setAttribute('role', 'alert');
  p.dataset.i18n = 'editorFailed';
  p.textContent = t('editorFailed');
  b.replaceChildren(p);
}

/** The page's per-load style nonce, which lets the component's styles in. */
function styleNonce() {
  return document.querySelector('meta[name="qx-style-nonce"]')?.getAttribute('content') || '';
}

function labelAttrs() {
  return {
    id: 'text',
    'aria-label': t('textLabel'),
    spellcheck: 'true',
    // In the tab order already as an editable element; said outright so
    // that checkers see the scrolling region's content as focusable.
    tabindex: '0',
  };
}

function keysFor() {
  const m = /** @type {CM} */ (cm);
  return vimOn ? [m.Prec.highest(m.vim())] : [];
}

function make() {
  const m = /** @type {CM} */ (cm);
  keysSlot = new m.Compartment();
  labelSlot = new m.Compartment();
  view = new m.EditorView({
    state: m.EditorState.create({ doc: '', extensions: extensions() }),
    parent: container(),
  });
}

function extensions() {
  const m = /** @type {CM} */ (cm);
  return [
    m.EditorView.cspNonce.of(styleNonce()),
    keysSlot.of(keysFor()),
    labelSlot.of(m.EditorView.contentAttributes.of(labelAttrs())),
    m.history(),
    m.drawSelection(),
    m.EditorView.lineWrapping,
    m.search({ top: true }),
    ...markdownExtras(m),
    // Ctrl+Shift+G is the page's (the graph), not "find previous"
    // (Shift+F3 still is).
    m.keymap.of([
      ...m.searchKeymap.map((/** @type {any} */ b) => (b.key === 'Mod-g' ? { ...b, shift: undefined } : b)),
      ...m.historyKeymap,
      ...m.defaultKeymap,
    ]),
    m.EditorView.domEventHandlers({
      paste: (e) => domHandlers.paste?.(e) ?? false,
      dragover: (e) => domHandlers.dragover?.(e) ?? false,
      drop: (e) => domHandlers.drop?.(e) ?? false,
    }),
    m.EditorView.updateListener.of((u) => {
      if (u.docChanged && !u.transactions.every((/** @type {any} */ tr) => tr.annotation(quiet))) onChange();
    }),
  ];
}

/** Called after each change the user makes (not after `load` or `replaceFromDisk`). @param {() => void} fn */
export function whenChanged(fn) {
  onChange = fn;
}

/**
 * Handles paste, dragover or drop on the text before the editor does; the
 * handler tells whether it took the event.
 * @param {'paste'|'dragover'|'drop'} type @param {(e: any) => boolean} fn
 */
export function handle(type, fn) {
  domHandlers[type] = fn;
}

/** The whole text ("\n" for every line end). */
export function value() {
  return view ? view.state.doc.toString() : '';
}

/** The number of characters in the text. */
export function length() {
  return view ? view.state.doc.length : 0;
}

/**
 * Shows a new note's text: a fresh state, so undo does not reach into the
 * note open before.
 * @param {string} text
 */
export function load(text) {
  if (!view) return;
  const m = /** @type {CM} */ (cm);
  view.setState(m.EditorState.create({ doc: text, extensions: extensions() }));
  view.scrollDOM.scrollTop = 0;
}

/**
 * The text changed on disk while the editor held no changes: only the
 * stretch that differs is replaced, so the cursor, the selection and the
 * scroll position stay, and the change can be undone. Not reported as the
 * user's change.
 * @param {string} after
 * @returns {boolean} whether the text changed
 */
export function replaceFromDisk(after) {
  if (!view) return false;
  const change = smallestChange(value(), after);
  if (!change) return false;
  view.dispatch({ changes: change, annotations: quiet.of(true) });
  return true;
}

/**
 * The one replacement that turns `before` into `after`: the common start
 * and end are kept. Null when they are equal.
 * @param {string} before @param {string} after
 */
export function smallestChange(before, after) {
  if (before === after) return null;
  let head = 0;
  const most = Math.min(before.length, after.length);
  while (head < most && before.charCodeAt(head) === after.charCodeAt(head)) head++;
  let tail = 0;
  while (
    tail < most - head &&
    before.charCodeAt(before.length - 1 - tail) === after.charCodeAt(after.length - 1 - tail)
  ) {
    tail++;
  }
  return { from: head, to: before.length - tail, insert: after.slice(head, after.length - tail) };
}

/**
 * Replaces the whole text as typing would: on the undo stack, reported as
 * a change, the cursor at the start.
 * @param {string} text
 */
export function replaceAll(text) {
  if (!view) return;
  view.dispatch({
    changes: { from: 0, to: view.state.doc.length, insert: text },
    selection: { anchor: 0 },
    userEvent: 'input.replace',
    scrollIntoView: true,
  });
}

/**
 * Inserts `insert` in place of `from`..`to` as the user's change; the
 * cursor goes after it when `moveCursor`, else stays with the text around.
 * @param {number} from @param {number} to @param {string} insert @param {boolean} [moveCursor]
 */
export function replaceRange(from, to, insert, moveCursor = false) {
  if (!view) return;
  const len = view.state.doc.length;
  from = Math.max(0, Math.min(from, len));
  to = Math.max(from, Math.min(to, len));
  view.dispatch({
    changes: { from, to, insert },
    ...(moveCursor ? { selection: { anchor: from + insert.length } } : {}),
    userEvent: 'input',
  });
}

/** The first place of `text` in the note, or -1. @param {string} text */
export function indexOf(text) {
  if (!view) return -1;
  // Searches line by line through the component's cursor, so that the
  // whole text is never joined for it.
  const m = /** @type {CM} */ (cm);
  const cursor = new m.SearchCursor(view.state.doc, text);
  cursor.next();
  return cursor.done ? -1 : cursor.value.from;
}

/** The selection: its start and end offsets. */
export function selection() {
  if (!view) return { from: 0, to: 0 };
  const r = view.state.selection.main;
  return { from: r.from, to: r.to };
}

/**
 * Selects `from`..`to` (a cursor when equal) and scrolls it into view.
 * @param {number} from @param {number} [to]
 */
export function select(from, to = from) {
  if (!view) return;
  const len = view.state.doc.length;
  view.dispatch({
    selection: { anchor: Math.min(from, len), head: Math.min(to, len) },
    scrollIntoView: true,
  });
}

/** The text offset under a point of the screen, or the cursor. @param {number} x @param {number} y */
export function offsetAt(x, y) {
  if (!view) return 0;
  const at = view.posAtCoords({ x, y });
  return at ?? view.state.selection.main.head;
}

/** Focuses the text, keeping its scroll position. */
export function focus() {
  if (view) view.focus();
}

/** Whether the text has the focus. */
export function hasFocus() {
  return !!view && view.hasFocus;
}

/** Whether an event's target lies inside the editor. @param {EventTarget|null} target */
export function owns(target) {
  return !!view && target instanceof Node && view.dom.contains(target);
}

/** The element that takes the focus (for dialogs that give it back). */
export function focusElement() {
  return view ? /** @type {HTMLElement} */ (view.contentDOM) : null;
}

/** The scroll position, to keep across a change. */
export function scrollTop() {
  return view ? view.scrollDOM.scrollTop : 0;
}

/** The accessible label follows the language. */
export function languageChanged() {
  if (!view) return;
  const m = /** @type {CM} */ (cm);
  view.dispatch({ effects: labelSlot.reconfigure(m.EditorView.contentAttributes.of(labelAttrs())) });
  const failed = container().querySelector('.text-failed');
  if (failed) failed.textContent = t('editorFailed');
}

/** Turns the vim keys on or off. @param {boolean} on */
export function setVim(on) {
  vimOn = on;
  if (!view) return;
  view.dispatch({ effects: keysSlot.reconfigure(keysFor()) });
}

/** Whether the vim keys are on. */
export function vimMode() {
  return vimOn;
}
