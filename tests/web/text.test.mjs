import { test } from 'node:test';
import assert from 'node:assert/strict';
import { smallestChange } from '../../web/text.js';
import { headingLines } from '../../web/text_markdown.js';

test('a change on disk is taken in as the one stretch that differs', () => {
  const cases = [
    // before, after, the replacement
    ['same', 'same', null],
    ['line 1\nline 2\n', 'new\nline 1\nline 2\n', { from: 0, to: 0, insert: 'new\n' }],
    ['line 1\nline 2\n', 'line 1\nline 2\nend\n', { from: 14, to: 14, insert: 'end\n' }],
    ['abcXdef', 'abcYYdef', { from: 3, to: 4, insert: 'YY' }],
    ['abcdef', 'abef', { from: 2, to: 4, insert: '' }],
    // Repeated letters: the common start is taken first, and the end never
    // overlaps it.
    ['aaa', 'aaaa', { from: 3, to: 3, insert: 'a' }],
    ['aaaa', 'a', { from: 1, to: 4, insert: '' }],
    ['', 'text', { from: 0, to: 0, insert: 'text' }],
    ['text', '', { from: 0, to: 4, insert: '' }],
  ];
  for (const [before, after, want] of cases) {
    const got = smallestChange(before, after);
    assert.deepEqual(got, want, JSON.stringify([before, after]));
    if (got) assert.equal(before.slice(0, got.from) + got.insert + before.slice(got.to), after);
  }
});

test('the headings offered after "[[Title#" are those outside fenced code', () => {
  const body = [
    '# Title',
    'text # not a heading',
    '## Second ##',
    '```',
    '# inside code',
    '~~~',
    '# still code (the fence is backticks)',
    '```',
    '    ### indented four: code',
    '###### Sixth',
    '####### seven is no heading',
    '#no space',
    '~~~~',
    '# code again',
    '~~~~~',
    '#  Spaced  ',
  ].join('\n');
  assert.deepEqual(headingLines(body), ['Title', 'Second', 'Sixth', 'Spaced']);
});
