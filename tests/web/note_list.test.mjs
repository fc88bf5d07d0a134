// The side column's list model (web/note_list.js): what the plain list and
// the shown list hold after each change, and what the observers are told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NoteList, rowsFromList } from '../../web/note_list.js';

const note = (id, mtime = 'T1', more = {}) => ({ id, title: id, folder: '', mtime, ...more });
const abc = [note('a'), note('b'), note('c')];
const ids = (list) => list.map((n) => n.id).join(' ');

// Each case: the calls made in order, then the plain list's and the shown
// list's ids, what is shown, and the changes the observer saw.
const cases = [
  {
    name: 'a plain list is shown',
    steps: (m) => m.showPlain(abc),
    plain: 'a b c', items: 'a b c', key: 'plain', told: ['plain'],
  },
  {
    name: 'search results replace what is shown, not the plain list',
    steps: (m) => {
      m.showPlain(abc);
      m.showResults([note('c', 'T1', { snippet: 'x' })], 'q');
    },
    plain: 'a b c', items: 'c', key: 'search:q', told: ['plain', 'results'],
  },
  {
    name: 'a saved note moves to the top of the plain list',
    steps: (m) => {
      m.showPlain(abc);
      m.noteSaved(note('c', 'T9'));
    },
    plain: 'c a b', items: 'c a b', key: 'plain', told: ['plain', 'moved'],
  },
  {
    name: 'a saved note already on top stays there',
    steps: (m) => {
      m.showPlain(abc);
      m.noteSaved(note('a', 'T9'));
    },
    plain: 'a b c', items: 'a b c', key: 'plain', told: ['plain', 'moved'],
  },
  {
    name: 'a saved note not shown changes nothing',
    steps: (m) => {
      m.showPlain(abc);
      m.noteSaved(note('z', 'T9'));
    },
    plain: 'a b c', items: 'a b c', key: 'plain', told: ['plain'],
  },
  {
    name: 'a saved note among the results moves there only',
    steps: (m) => {
      m.showPlain(abc);
      m.showResults([note('b'), note('c')], 'q');
      m.noteSaved(note('c', 'T9'));
    },
    plain: 'a b c', items: 'c b', key: 'search:q', told: ['plain', 'results', 'moved'],
  },
  {
    name: 'a deleted note leaves the plain list; the shown list waits for the next load',
    steps: (m) => {
      m.showPlain(abc);
      m.noteDeleted('b');
    },
    plain: 'a c', items: 'a b c', key: 'plain', told: ['plain', 'deleted'],
  },
  {
    name: 'after a deletion a save moves the note in the shown list only',
    steps: (m) => {
      m.showPlain(abc);
      m.noteDeleted('b');
      m.noteSaved(note('c', 'T9'));
    },
    plain: 'a c', items: 'c a b', key: 'plain', told: ['plain', 'deleted', 'moved'],
  },
];

test('each change leaves the lists as expected and tells the observers', async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      const m = new NoteList();
      const told = [];
      m.observe((change) => told.push(change));
      c.steps(m);
      assert.equal(ids(m.plain), c.plain);
      assert.equal(ids(m.items), c.items);
      assert.equal(m.kind.key, c.key);
      assert.equal(m.kind.search, c.key !== 'plain');
      assert.deepEqual(told, c.told);
    });
  }
});

test('a saved note takes its new time and sheds what only a search carries', () => {
  const m = new NoteList();
  m.showPlain(abc);
  m.noteSaved({ ...note('b', 'T9'), snippet: 'x', tags: ['t'] });
  assert.deepEqual(m.items[0], { id: 'b', title: 'b', folder: '', mtime: 'T9' });
});

test('a list handed out is never changed afterwards', () => {
  const m = new NoteList();
  const given = abc.slice();
  m.showPlain(given);
  const seenPlain = m.plain;
  m.noteSaved(note('c', 'T9'));
  m.noteDeleted('a');
  m.showResults([note('b')], 'q');
  m.noteSaved(note('b', 'T8'));
  assert.equal(ids(given), 'a b c');
  assert.equal(ids(seenPlain), 'a b c');
  assert.deepEqual(given, abc);
});

test('rows of the compact list take their title and folder from the identifier', () => {
  const data = {
    ids: ['Plan.md', 'Work/Deep/a b.md', 'Upper.MD', 'Ünï/日本 😀.md', 'x/.md'],
    times: [1700000000, 1700000001, 0, 1, 'x'],
    total: 5,
  };
  assert.deepEqual(rowsFromList(data), [
    { id: 'Plan.md', title: 'Plan', folder: '', mtime: 1700000000000 },
    { id: 'Work/Deep/a b.md', title: 'a b', folder: 'Work/Deep', mtime: 1700000001000 },
    { id: 'Upper.MD', title: 'Upper', folder: '', mtime: 0 },
    { id: 'Ünï/日本 😀.md', title: '日本 😀', folder: 'Ünï', mtime: 1000 },
    { id: 'x/.md', title: '', folder: 'x', mtime: '' },
  ]);
  for (const bad of [null, undefined, {}, [], { ids: 'a.md' }, 'text']) {
    assert.deepEqual(rowsFromList(bad), []);
  }
  // Fewer times than identifiers: the rows without one have no time.
  assert.equal(rowsFromList({ ids: ['a.md'], times: [] })[0].mtime, '');
});
