// @ts-check
// The Graph dialog's force layout, in a worker of its own, so that the
// page's thread only draws: however long a step of the layout takes, the
// drawing, the pointer and the keys stay within a frame.
//
// Messages in:
//   {type: 'graph', seq, nodes: [{x, y, fx, fy}], links: [[from, to]], alpha}
//     a new set of nodes (positions as drawn now; NaN for new ones, which
//     the layout places) and links; the layout settles from `alpha`.
//   {type: 'pin', seq, index, x, y}   holds a node where the pointer is
//   {type: 'release', seq, index, keep}   lets it go (`keep`: stays fixed)
//   {type: 'stop'}   forgets everything
// Messages out:
//   {type: 'positions', seq, pos: Float32Array [x0, y0, x1, y1, ...], moving}
import { forceLink, forceManyBody, forceSimulation, forceX, forceY } from './vendor/d3-force.js';

// The time one step may tick the layout before its positions are sent.
const kStepMs = 12;

/** @type {any} */
let sim = null;
/** @type {any[]} */
let nodes = [];
let seq = 0;
let timer = 0;
let dragging = false;

function layout() {
  if (!sim) {
    sim = forceSimulation()
      .force('link', forceLink().distance(36).strength(0.5))
      .force('charge', forceManyBody().strength(-70).theta(0.9).distanceMax(500))
      .force('x', forceX(0).strength(0.04))
      .force('y', forceY(0).strength(0.04))
      .alphaDecay(0.035)
      .stop();
  }
  return sim;
}

function moving() {
  return !!sim && (dragging || sim.alpha() >= sim.alphaMin());
}

function run() {
  if (!timer) timer = setTimeout(step, 0);
}

/** Ticks for a step's time, then sends where every node is. */
function step() {
  timer = 0;
  if (!sim || !nodes.length) return;
  const end = performance.now() + kStepMs;
  do sim.tick();
  while (performance.now() < end && sim.alpha() >= sim.alphaMin());
  const pos = new Float32Array(nodes.length * 2);
  nodes.forEach((n, k) => {
    pos[2 * k] = n.x;
    pos[2 * k + 1] = n.y;
  });
  const still = moving();
  postMessage({ type: 'positions', seq, pos, moving: still }, { transfer: [pos.buffer] });
  if (still) timer = setTimeout(step, 0);
}

globalThis.onmessage = (/** @type {MessageEvent} */ e) => {
  const m = e.data;
  if (m.type === 'graph') {
    seq = m.seq;
    nodes = m.nodes;
    const s = layout();
    s.nodes(nodes);
    s.force('link').links(m.links.map((/** @type {number[]} */ [source, target]) => ({ source, target })));
    s.alpha(Math.max(s.alpha(), m.alpha));
    run();
  } else if (m.seq !== seq) {
    // About nodes sent before the last graph: nothing to do.
  } else if (m.type === 'pin' && nodes[m.index]) {
    nodes[m.index].fx = m.x;
    nodes[m.index].fy = m.y;
    dragging = true;
    layout().alphaTarget(0.3);
    run();
  } else if (m.type === 'release' && nodes[m.index]) {
    if (!m.keep) {
      nodes[m.index].fx = null;
      nodes[m.index].fy = null;
    }
    dragging = false;
    layout().alphaTarget(0);
    run();
  }
  if (m.type === 'stop') {
    clearTimeout(timer);
    timer = 0;
    nodes = [];
    dragging = false;
    if (sim) sim.nodes([]).force('link').links([]);
  }
};
