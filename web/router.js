// @ts-check
// Locations: "#/note/<id>[/<heading>]", "#/new/<title>", "#/tag/<tag>", and
// anything else for the start page.
import * as editor from './editor.js';
import * as saving from './saving.js';
import * as side from './side.js';
import { decode, el, noteHash } from './ui.js';

/** @type {(title: string, body: string) => Promise<void>} */
let create = async () => {};

/** Sets how "#/new/" creates a note. @param {(title: string, body: string) => Promise<void>} fn */
export function whenCreating(fn) {
  create = fn;
}

/**
 * Only while no note is open: the empty page for an empty folder, else the
 * first note of the list.
 */
export function showEmptyOrFirst() {
  if (saving.openNote()) return;
  const notes = side.plainNotes();
  el.editor.hidden = true;
  el.empty.hidden = notes.length > 0;
  if (notes.length && !location.hash.startsWith('#/note/')) location.replace(noteHash(notes[0].id));
}

/**
 * Loads the list (then shows the empty page or the first note) and the tags.
 * @param {boolean} [relabel] show the tags again even when unchanged
 */
export function reloadAll(relabel = false) {
  return Promise.all([
    side.loadList().then((plain) => {
      if (plain) showEmptyOrFirst();
    }),
    side.loadTags(relabel),
  ]);
}

/** Acts on the current location. */
export async function route() {
  const h = location.hash;
  let m = /^#\/note\/([^/]+)(?:\/(.+))?$/.exec(h);
  if (m) {
    await editor.open(decode(m[1]), { heading: m[2] ? decode(m[2]) : '' });
    return;
  }
  m = /^#\/new\/(.+)$/.exec(h);
  if (m) {
    // The #/new/ location never stays in the history: following it again
    // would create the note a second time.
    history.replaceState(null, '', '#/');
    const title = decode(m[1]);
    await create(title, '# ' + title + '\n\n');
    return;
  }
  m = /^#\/tag\/(.+)$/.exec(h);
  if (m) {
    await side.setSearch('tag:' + decode(m[1]));
    const cur = saving.openNote();
    if (cur) history.replaceState(null, '', noteHash(cur.id));
    else showEmptyOrFirst();
    return;
  }
  if (!(await editor.mayLeave())) return;
  editor.close();
  showEmptyOrFirst();
}
