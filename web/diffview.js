// @ts-check
// The line-by-line difference view: what the file on disk (or a sync tool's
// copy, or an earlier version) holds against the text in the editor.
// Removed and added lines are marked; long unchanged stretches are folded to
// a few lines of context and a row that shows them on request. The line
// diff comes from the carried jsdiff library (diff.js), which sets
// globalThis.Diff when loaded.
import './diff.js';
import { t } from './i18n.js';
import { el } from './ui.js';

// Unchanged lines shown before and after each change.
const kContext = 3;
// Gives up on a finer diff after this long; the texts then show as one
// removal and one addition, which is still correct.
const kDiffTimeoutMs = 1500;

/** @typedef {{value: string, added?: boolean, removed?: boolean}} Part */

/** @param {string} text */
function linesOf(text) {
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

/**
 * @param {string} before
 * @param {string} after
 * @returns {Part[]}
 */
function diffParts(before, after) {
  const Diff = /** @type {any} */ (globalThis).Diff;
  const parts = Diff.diffLines(before, after, { timeout: kDiffTimeoutMs });
  if (parts) return parts;
  return [
    { value: before, removed: true },
    { value: after, added: true },
  ];
}

/** @param {'add'|'del'|'same'} kind @param {string} line */
function row(kind, line) {
  const div = document.createElement('div');
  div.className = 'dl ' + kind;
  const sign = document.createElement('span');
  sign.className = 'sign';
  sign.textContent = kind === 'add' ? '+' : kind === 'del' ? '−' : ' ';
  const text = document.createElement('span');
  text.className = 'tx';
  text.textContent = line;
  div.append(sign, text);
  return div;
}

/** A button row standing for `lines`, which shows them when pressed. @param {string[]} lines */
function fold(lines) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'dl fold';
  button.textContent = t('foldedLines', lines.length);
  button.addEventListener('click', () => {
    const frag = document.createDocumentFragment();
    for (const line of lines) frag.append(row('same', line));
    button.replaceWith(frag);
  });
  return button;
}

/**
 * The rows of the difference between two texts.
 * @param {string} before
 * @param {string} after
 * @returns {{rows: DocumentFragment, changed: number}}
 */
export function diffRows(before, after) {
  const parts = diffParts(before, after);
  const frag = document.createDocumentFragment();
  let changed = 0;
  parts.forEach((part, i) => {
    const lines = linesOf(part.value);
    if (part.added || part.removed) {
      changed += lines.length;
      for (const line of lines) frag.append(row(part.added ? 'add' : 'del', line));
      return;
    }
    const head = i === 0 ? 0 : kContext;
    const tail = i === parts.length - 1 ? 0 : kContext;
    if (lines.length <= head + tail + 1) {
      for (const line of lines) frag.append(row('same', line));
      return;
    }
    for (const line of lines.slice(0, head)) frag.append(row('same', line));
    frag.append(fold(lines.slice(head, lines.length - tail)));
    for (const line of lines.slice(lines.length - tail)) frag.append(row('same', line));
  });
  return { rows: frag, changed };
}

/**
 * Puts the difference between two texts into a view: its legend, and its
 * body with lines only in `before` marked "−" and lines only in `after`
 * marked "+". Tells whether the texts differ.
 * @param {HTMLElement} legend
 * @param {HTMLElement} body
 * @param {string} before
 * @param {string} after
 * @param {string} beforeName what `before` is (the file on disk, a copy)
 * @param {string} afterName what `after` is (your text, this note)
 */
export function renderDiff(legend, body, before, after, beforeName, afterName) {
  const { rows, changed } = diffRows(before, after);
  legend.textContent = t('diffLegend', beforeName, afterName);
  if (!changed) {
    const p = document.createElement('p');
    p.className = 'muted';
    p.textContent = t('diffSame');
    body.replaceChildren(p);
  } else {
    body.replaceChildren(rows);
  }
  return changed > 0;
}

/**
 * Shows the difference view under the note's bar.
 * @param {string} before
 * @param {string} after
 * @param {string} beforeName what `before` is (the file on disk, a copy)
 * @param {string} afterName what `after` is (your text, this note)
 */
export function showDiff(before, after, beforeName, afterName) {
  renderDiff(el.diffLegend, el.diffBody, before, after, beforeName, afterName);
  el.diff.hidden = false;
}

export function hideDiff() {
  el.diff.hidden = true;
  el.diffBody.replaceChildren();
}
