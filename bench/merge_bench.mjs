// Times the three-way merge of two 1 MiB versions of one note against their
// base, as the page runs it (web/merge.js under Node), and the same with
// the two-way merge used when no base is known.
// Usage: node bench/merge_bench.mjs [edits per side, default 200]
import { merge, mergedText } from '../web/merge.js';

const edits = Number(process.argv[2] || 200);
let seed = 1;
const rand = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};
const words = 'note sync merge line text change copy device version paragraph list item'.split(' ');
const lines = [];
let size = 0;
while (size < 1 << 20) {
  const n = 4 + rand(12);
  const line = Array.from({ length: n }, () => words[rand(words.length)]).join(' ') + ' ' + lines.length;
  lines.push(line);
  size += line.length + 1;
}
const base = lines.join('\n') + '\n';
function edited() {
  const out = lines.slice();
  for (let i = 0; i < edits; i++) {
    const k = rand(out.length);
    const what = rand(3);
    if (what === 0) out[k] = out[k] + ' edited';
    else if (what === 1) out.splice(k, 1);
    else out.splice(k, 0, 'inserted ' + i);
  }
  return out.join('\n') + '\n';
}
const mine = edited();
const theirs = edited();

function time(name, fn) {
  fn(); // warm up
  const runs = [];
  for (let i = 0; i < 9; i++) {
    const t0 = performance.now();
    fn();
    runs.push(performance.now() - t0);
  }
  runs.sort((a, b) => a - b);
  console.log(`${name}: median ${runs[4].toFixed(1)} ms, worst ${runs[8].toFixed(1)} ms`);
}

console.log(`base ${(base.length / 1048576).toFixed(2)} MiB, ${lines.length} lines; ${edits} edits per side`);
let r;
time('three-way merge', () => {
  r = merge(base, mine, theirs);
});
console.log(`  ${r.merged} changes merged by themselves, ${r.conflicts} conflicts`);
time('three-way merge and merged text', () => mergedText(merge(base, mine, theirs)));
time('two-way merge (no base)', () => merge(null, mine, theirs));
