// What the Graph dialog makes of its filter field and of the server's
// answers: the query it sends, and how a new answer merges into the nodes
// drawn so that they keep their places.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { colourOf, describe, filterQuery, mergeGraph } from '../../web/graph.js';

test('the filter field becomes a folder, a tag and search words', () => {
  const cases = [
    ['', ''],
    ['   ', ''],
    ['Work/', 'folder=Work%2F'],
    ['Work/Plans/', 'folder=Work%2FPlans%2F'],
    ['My work/ budget', 'folder=My+work%2F&q=budget'],
    ['#plan', 'tag=%23plan'],
    ['Work/ #plan budget 2027', 'folder=Work%2F&tag=%23plan&q=budget+2027'],
    // Only the first tag narrows; a second one is searched as words are.
    ['#a #b', 'tag=%23a&q=%23b'],
    // A lone "#" and a slash inside a word are words.
    ['# and/or', 'q=%23+and%2For'],
    ['budget', 'q=budget'],
  ];
  for (const [text, query] of cases) assert.equal(filterQuery(text), query, JSON.stringify(text));
});

/** An answer of "/api/graph" for nodes named by their ids. */
function answer(ids, edges) {
  return {
    nodes: ids.map((id) => ({ id, title: id.replace(/^\?/, ''), tags: [], links: 1, ...(id.startsWith('?') ? { missing: true } : {}) })),
    edges,
  };
}

test('a new answer keeps drawn nodes in place and starts new ones beside a neighbour', () => {
  const first = mergeGraph([], answer(['A.md', 'B.md'], [[0, 1]]));
  assert.equal(first.changed, true);
  assert.ok(Number.isNaN(first.nodes[0].x), 'the layout places the first nodes');
  first.nodes[0].x = 10;
  first.nodes[0].y = 20;
  first.nodes[1].x = -5;
  first.nodes[1].y = 7;

  // The same shape again: the same node objects, nothing to settle.
  const same = mergeGraph(first.nodes, answer(['A.md', 'B.md'], [[0, 1]]));
  assert.equal(same.changed, false);
  assert.equal(same.nodes[0], first.nodes[0]);
  assert.deepEqual([same.nodes[0].x, same.nodes[0].y], [10, 20]);

  // B went away, C and a missing target came, linked from A.
  const next = mergeGraph(same.nodes, answer(['A.md', 'C.md', '?d'], [[0, 1], [0, 2]]));
  assert.equal(next.changed, true);
  assert.equal(next.nodes[0], first.nodes[0]);
  assert.deepEqual(next.nodes.map((n) => n.id), ['A.md', 'C.md', '?d']);
  for (const n of next.nodes.slice(1)) {
    assert.ok(Math.hypot(n.x - 10, n.y - 20) < 20, n.id + ' starts next to A');
  }
  assert.equal(next.nodes[2].missing, true);
  assert.deepEqual(next.nodes[0].near, [1, 2]);
});

test('edges that name no node or a node itself are dropped', () => {
  const g = mergeGraph([], answer(['A.md', 'B.md'], [[0, 1], [0, 0], [0, 2], [-1, 1], [0.5, 1], ['0', 1]]));
  assert.deepEqual(g.links, [{ source: 0, target: 1 }]);
});

test('a row names the folder and links, or says a target has no note', () => {
  assert.equal(describe({ id: 'Work/Plans/A.md', title: 'A', tags: [], links: 3 }), 'Work/Plans/ · 3 links');
  assert.equal(describe({ id: 'A.md', title: 'A', tags: [], links: 1 }), '1 link');
  assert.equal(describe({ id: '?a/b', title: 'a/b', tags: [], links: 1, missing: true }), 'no note yet');
});

test('a folder or tag has one colour in each theme; none is grey', () => {
  assert.equal(colourOf('Work', false), colourOf('Work', false));
  assert.notEqual(colourOf('Work', false), colourOf('Home', false));
  assert.notEqual(colourOf('Work', false), colourOf('Work', true));
  assert.match(colourOf('', false), /^#/);
});
