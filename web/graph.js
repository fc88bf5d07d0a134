// @ts-check
// The Graph dialog: the open note's neighbourhood (its links and backlinks,
// one to three steps out) or the notes of the whole folder picked by a
// folder, a tag and search words, as "/api/graph" answers them, drawn on a
// canvas. The force layout (d3-force) runs in a worker of its own
// (graph_layout.js), started on first use, which sends the nodes' places;
// this thread only draws them.
// The same notes are listed beside the drawing for the keyboard. While the
// dialog is open, every change the stream reports fetches the graph again,
// and the answer is merged into the drawing: nodes keep their places, new
// ones start next to a neighbour, and the layout only settles the
// difference.
import { latest, request, stale } from './api.js';
import { t } from './i18n.js';
import * as saving from './saving.js';
import * as noteText from './text.js';
import { closesAsADialog, el, listMove, noteHash, storageGet, storageSet } from './ui.js';

/**
 * A node as "/api/graph" answers it: a note, or a link target that names no
 * note ("?" and its key as identifier, `missing` set).
 * @typedef {{id: string, title: string, tags: string[], links: number, missing?: boolean, depth?: number}} GraphNode
 */
/**
 * A node as drawn: the answer's node with the layout's place and speed,
 * its radius, and the positions of its neighbours among the nodes drawn.
 * @typedef {GraphNode & {index: number, x: number, y: number, r: number, near: number[]}} DrawnNode
 */
/** @typedef {{source: number, target: number}} DrawnLink */

// Nodes asked for: the neighbourhood of a note, and a whole folder's graph.
const kNeighbourhoodMax = 500;
const kFolderMax = 2000;
// Changes reported in quick succession fetch the graph once.
const kChangeDelayMs = 300;
// Labels drawn at most at once, and the zoom from which every node in view
// is labelled.
const kMaxLabels = 250;
const kLabelZoom = 1.6;
// Frames whose script time is kept for frameStats.
const kKeptFrames = 600;
// A press that moves less than this many pixels is a click.
const kClickSlop = 4;
// Rows moved by PageUp and PageDown.
const kPage = 10;

/**
 * The query of a folder graph from the filter field: a leading folder
 * ("Work/" or "Work/Plans/", spaces allowed), then a "#tag", then any
 * words, which are searched as the search field searches them.
 * @param {string} text
 * @returns {string} URL query parameters, '' for no filter
 */
export function filterQuery(text) {
  const params = new URLSearchParams();
  let rest = text.trim();
  const folder = /^(.+?\/)(?:\s+|$)/.exec(rest);
  if (folder) {
    params.set('folder', folder[1]);
    rest = rest.slice(folder[0].length);
  }
  const words = [];
  for (const part of rest.split(/\s+/)) {
    if (part.length > 1 && part.startsWith('#') && !params.has('tag')) params.set('tag', part);
    else if (part) words.push(part);
  }
  if (words.length) params.set('q', words.join(' '));
  return params.toString();
}

/**
 * The folder of a node's note ('' at the top; missing targets have none).
 * @param {GraphNode} n
 */
export function folderOf(n) {
  if (n.missing) return '';
  const slash = n.id.lastIndexOf('/');
  return slash < 0 ? '' : n.id.slice(0, slash);
}

/**
 * The nodes and links of an answer, keeping the drawn nodes that are still
 * there where they are (and moving as they moved). A new node starts next
 * to a neighbour already drawn, or where the layout puts new nodes when it
 * has none. Edges naming positions outside the answer are dropped.
 * @param {DrawnNode[]} drawn the nodes drawn now
 * @param {{nodes: GraphNode[], edges: [number, number][]}} answer
 * @returns {{nodes: DrawnNode[], links: DrawnLink[], changed: boolean}}
 *   `changed`: the nodes or edges differ from the drawn ones
 */
export function mergeGraph(drawn, answer) {
  const before = new Map(drawn.map((n) => [n.id, n]));
  const oldShape = shapeOf(drawn);
  /** @type {DrawnNode[]} */
  const nodes = answer.nodes.map((a, index) => {
    const old = before.get(a.id);
    /** @type {DrawnNode} */
    const n = old || { id: a.id, title: '', tags: [], links: 0, index: 0, x: NaN, y: NaN, r: 0, near: [] };
    n.title = String(a.title ?? '');
    n.tags = Array.isArray(a.tags) ? a.tags.map(String) : [];
    n.links = Number(a.links) || 0;
    n.missing = a.missing === true;
    n.depth = typeof a.depth === 'number' ? a.depth : undefined;
    n.r = 3 + Math.min(9, Math.sqrt(n.links));
    n.index = index;
    n.near = [];
    return n;
  });
  /** @type {DrawnLink[]} */
  const links = [];
  for (const e of answer.edges) {
    const [a, b] = e;
    if (!Number.isInteger(a) || !Number.isInteger(b) || a === b) continue;
    if (a < 0 || b < 0 || a >= nodes.length || b >= nodes.length) continue;
    links.push({ source: a, target: b });
    nodes[a].near.push(b);
    nodes[b].near.push(a);
  }
  // New nodes next to a placed neighbour, spread around it.
  nodes.forEach((n, k) => {
    if (!Number.isNaN(n.x)) return;
    const placed = n.near.map((j) => nodes[j]).find((m) => !Number.isNaN(m.x));
    if (!placed) return;
    const angle = k * 2.399963; // the golden angle: neighbours do not pile up
    n.x = placed.x + 12 * Math.cos(angle);
    n.y = placed.y + 12 * Math.sin(angle);
  });
  return { nodes, links, changed: shapeOf(nodes) !== oldShape };
}

/**
 * The nodes and edges as one string, to tell whether a new answer changes
 * what is drawn.
 * @param {DrawnNode[]} nodes
 */
function shapeOf(nodes) {
  return nodes.map((n) => n.id + (n.missing ? '?' : '') + '>' + n.near.join(',')).join('\n');
}

/**
 * A colour for a folder or tag name, the same for the same name: hues
 * spread by a string hash; '' (no folder, no tag) is grey.
 * @param {string} name
 * @param {boolean} dark
 */
export function colourOf(name, dark) {
  if (!name) return dark ? '#8c877d' : '#8a857b';
  let h = 2166136261;
  for (let i = 0; i < name.length; i++) {
    h ^= name.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  const hue = (h >>> 0) % 360;
  return dark ? `hsl(${hue} 60% 66%)` : `hsl(${hue} 62% 42%)`;
}

/** @type {Worker|null} the layout, once started */
let layout = null;
// The number of the node set last sent to the layout: places it sends for
// an earlier one are ignored.
let seq = 0;
// Whether the layout still moves nodes.
let moving = false;
/** @type {DrawnNode[]} */
let nodes = [];
/** @type {DrawnLink[]} */
let links = [];
// The note the neighbourhood is of ('' for a folder graph).
let centre = '';
let shown = false;
/** @type {HTMLElement|null} where the focus goes back to on Escape */
let returnFocus = null;
const loads = latest();
let changeTimer = 0;
let raf = 0;
/** @type {number[]} */
const frameWork = [];
let frames = 0;
// Whether every node drawn has a place from the layout (new nodes have
// none until its first answer).
let placed = false;
// Whether this opening of the dialog has asked the server to bring the
// whole folder's graph up to date.
let warmed = false;
// World to screen: screen = world * k + (x, y), in CSS pixels.
const view = { k: 1, x: 0, y: 0 };
// The view follows the drawing until the user zooms or pans.
let fitting = true;
// The node under the pointer, and the one chosen in the list (-1: none).
let hover = -1;
let active = -1;
/**
 * What a press on the canvas does as the pointer moves: drags a node or
 * pans the view; `moved` tells a drag from a click.
 * @type {{kind: 'node'|'pan', node: number, x: number, y: number, moved: boolean}|null}
 */
let press = null;
/** @type {{text: string, muted: string, line: string, accent: string, missing: string, bg: string, dark: boolean}} */
let palette = { text: '#000', muted: '#666', line: '#ccc', accent: '#24b', missing: '#a32', bg: '#fff', dark: false };
let width = 0;
let height = 0;

export function isOpen() {
  return shown;
}

/**
 * The nodes drawn, whether all have their places, the first of them, the
 * frames drawn so far and the script time of the latest ones in ms, for
 * benchmarks.
 */
export function frameStats() {
  return { nodes: nodes.length, placed, first: nodes.length ? nodes[0].id : '', frames, work: frameWork.slice() };
}

/**
 * Where the node `id` is drawn, in the page's coordinates, or null when
 * it is not drawn; and whether the layout still moves. For tests and
 * benchmarks, which click nodes and wait for the drawing to settle.
 * @param {string} id
 */
export function whereIs(id) {
  const n = nodes.find((m) => m.id === id);
  if (!n) return null;
  const box = el.graphCanvas.getBoundingClientRect();
  return {
    x: box.left + n.x * view.k + view.x,
    y: box.top + n.y * view.k + view.y,
    settled: !moving,
  };
}

/**
 * Opens the dialog: the open note's neighbourhood, or every note when none
 * is open.
 * @param {{returnTo?: Element|null}} [how]
 */
export async function show({ returnTo = document.activeElement } = {}) {
  if (shown) return;
  shown = true;
  warmed = false;
  // Each opening starts with the drawing in view, whatever the last one
  // was zoomed to.
  fitting = true;
  returnFocus = returnTo instanceof HTMLElement && returnTo !== document.body ? returnTo : null;
  const depth = storageGet('qx-graph-depth');
  if (depth === '1' || depth === '2' || depth === '3') el.graphDepth.value = depth;
  const colour = storageGet('qx-graph-colour');
  if (colour === 'folder' || colour === 'tag') el.graphColour.value = colour;
  el.graphScope.value = saving.openNote() ? 'note' : 'all';
  scopeChanged(false);
  el.graph.showModal();
  readPalette();
  resize();
  el.graphList.focus();
  showMessage(t('graphLoading'));
  await load(true);
}

/**
 * Closes the dialog and stops the layout.
 * @param {boolean} restore put the focus back where it was before opening
 */
export function hide(restore) {
  if (!shown) return;
  const back = returnFocus;
  shown = false;
  returnFocus = null;
  loads.cancel();
  clearTimeout(changeTimer);
  if (raf) cancelAnimationFrame(raf);
  raf = 0;
  if (layout) layout.postMessage({ type: 'stop' });
  moving = false;
  nodes = [];
  links = [];
  press = null;
  hover = -1;
  active = -1;
  if (el.graph.open) el.graph.close();
  el.graphList.replaceChildren();
  el.graphTip.hidden = true;
  if (restore && back && back.isConnected) back.focus();
}

/** Notes changed (the stream said so): the open graph follows, soon. */
export function changed() {
  if (!shown) return;
  clearTimeout(changeTimer);
  changeTimer = window.setTimeout(() => {
    load(false).catch(failed);
  }, kChangeDelayMs);
}

/** @param {any} err */
function failed(err) {
  if (shown) showMessage(t('graphFailed', err && err.message ? err.message : String(err)));
}

/** A line above the drawing ('' hides it). @param {string} text */
function showMessage(text) {
  el.graphMessage.textContent = text;
  el.graphMessage.hidden = !text;
}

/**
 * The scope was chosen: the depth belongs to a note's graph, the filter to
 * the whole folder's.
 * @param {boolean} reload
 */
function scopeChanged(reload) {
  const all = el.graphScope.value === 'all';
  el.graphDepthLabel.hidden = all;
  el.graphFilter.hidden = !all;
  if (reload) {
    fitting = true;
    load(true).catch(failed);
  }
}

/**
 * Fetches the graph for the dialog's choices and merges it into the
 * drawing.
 * @param {boolean} fresh a new choice: the drawing starts anew
 */
async function load(fresh) {
  if (!shown) return;
  let url;
  let of = '';
  if (el.graphScope.value === 'note') {
    const cur = saving.openNote();
    if (!cur) {
      draw([], [], '');
      showMessage(t('graphNoNote'));
      return;
    }
    of = cur.id;
    url = '/api/graph?id=' + encodeURIComponent(cur.id) + '&depth=' + el.graphDepth.value + '&max=' + kNeighbourhoodMax;
  } else {
    const filter = filterQuery(el.graphFilter.value);
    url = '/api/graph?' + (filter ? filter + '&' : '') + 'max=' + kFolderMax;
  }
  let data;
  try {
    startLayout();
    data = await loads.run(() => request(url));
  } catch (err) {
    if (!shown) return;
    // The note went away while its graph was shown: the drawing stays, so
    // that its neighbours can still be opened.
    if (/** @type {any} */ (err).status === 404 && of) showMessage(t('graphGone'));
    else failed(err);
    return;
  }
  if (data === stale || !shown) return;
  const answer = {
    nodes: Array.isArray(data && data.nodes) ? data.nodes : [],
    edges: Array.isArray(data && data.edges) ? data.edges : [],
  };
  if (fresh) draw([], [], of);
  // Once a note's neighbourhood is shown, the server is asked, in passing,
  // to bring the whole folder's graph up to date, so that "All notes" then
  // answers at once (in a large folder the first build takes a while).
  if (of && !warmed) {
    warmed = true;
    request('/api/graph?max=1').catch(() => {});
  }
  const merged = mergeGraph(nodes, answer);
  const total = Number(data.total) || merged.nodes.length;
  if (!merged.nodes.length) showMessage(t('graphEmpty'));
  else if (Number(data.omitted) > 0) showMessage(t('graphOmitted', merged.nodes.length.toLocaleString(), total.toLocaleString()));
  else showMessage('');
  const keep = active >= 0 && nodes[active] ? nodes[active].id : '';
  draw(merged.nodes, merged.links, of, merged.changed || fresh);
  renderList();
  const again = keep ? nodes.findIndex((n) => n.id === keep) : -1;
  active = -1;
  if (again >= 0) choose(again, false);
}

/**
 * Puts nodes and links into the layout.
 * @param {DrawnNode[]} next
 * @param {DrawnLink[]} nextLinks
 * @param {string} of the note of a neighbourhood
 * @param {boolean} [moved] the shape changed: the layout settles again
 */
function draw(next, nextLinks, of, moved = false) {
  nodes = next;
  placed = nodes.every((n) => !Number.isNaN(n.x));
  grouped = null;
  links = nextLinks;
  centre = of;
  hover = -1;
  if (!layout) return;
  seq++;
  moving = moved || moving;
  // The note itself stays in the middle of its neighbourhood.
  layout.postMessage({
    type: 'graph',
    seq,
    nodes: nodes.map((n) => (n.id === of ? { x: 0, y: 0, fx: 0, fy: 0 } : { x: n.x, y: n.y, fx: null, fy: null })),
    links: links.map((l) => [l.source, l.target]),
    alpha: moved ? (fitting ? 1 : 0.3) : 0,
  });
  schedule();
}

/** Starts the layout's worker, once. */
function startLayout() {
  if (layout) return;
  layout = new Worker(new URL('./graph_layout.js', import.meta.url), { type: 'module' });
  layout.addEventListener('message', (/** @type {MessageEvent} */ e) => {
    const m = e.data;
    if (!shown || m.type !== 'positions' || m.seq !== seq || m.pos.length !== 2 * nodes.length) return;
    for (let k = 0; k < nodes.length; k++) {
      // A node held by the pointer is where the pointer put it.
      if (press && press.kind === 'node' && press.node === k && press.moved) continue;
      nodes[k].x = m.pos[2 * k];
      nodes[k].y = m.pos[2 * k + 1];
    }
    moving = m.moving;
    placed = true;
    if (fitting) fit();
    schedule();
  });
  layout.addEventListener('error', () => {
    failed(new Error('the layout did not start'));
    layout = null;
  });
}

function schedule() {
  if (!raf && shown) raf = requestAnimationFrame(frame);
}

/** One frame: the drawing of the nodes where the layout last put them. */
function frame() {
  raf = 0;
  if (!shown) return;
  const t0 = performance.now();
  paint();
  frameWork.push(performance.now() - t0);
  frames++;
  if (frameWork.length > kKeptFrames) frameWork.shift();
}

/** Zooms and pans so that every node is in view (at most to scale 2.5). */
function fit() {
  if (!nodes.length || !width || !height) return;
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const n of nodes) {
    x0 = Math.min(x0, n.x - n.r);
    y0 = Math.min(y0, n.y - n.r);
    x1 = Math.max(x1, n.x + n.r);
    y1 = Math.max(y1, n.y + n.r);
  }
  const pad = 24;
  const k = Math.min(2.5, (width - 2 * pad) / Math.max(1, x1 - x0), (height - 2 * pad) / Math.max(1, y1 - y0));
  view.k = Math.max(0.02, k);
  view.x = width / 2 - ((x0 + x1) / 2) * view.k;
  view.y = height / 2 - ((y0 + y1) / 2) * view.k;
}

/** The colours of the page's light or dark theme. */
function readPalette() {
  const style = getComputedStyle(el.graph);
  const v = (/** @type {string} */ name, /** @type {string} */ fallback) => style.getPropertyValue(name).trim() || fallback;
  grouped = null;
  palette = {
    text: v('--text', '#1d1b18'),
    muted: v('--muted', '#6b665c'),
    line: v('--line', '#e2dccd'),
    accent: v('--accent', '#2b4fb3'),
    missing: v('--missing', '#a23b28'),
    bg: v('--bg', '#fbfaf7'),
    dark: window.matchMedia('(prefers-color-scheme: dark)').matches,
  };
}

/** The canvas takes its box's size, in device pixels. */
function resize() {
  const box = el.graphStage.getBoundingClientRect();
  width = Math.max(1, Math.round(box.width));
  height = Math.max(1, Math.round(box.height));
  const dpr = window.devicePixelRatio || 1;
  el.graphCanvas.width = Math.round(width * dpr);
  el.graphCanvas.height = Math.round(height * dpr);
  if (fitting) fit();
  paint();
}

/** @param {DrawnNode} n */
function colourKey(n) {
  return el.graphColour.value === 'tag' ? n.tags[0] || '' : folderOf(n);
}

/**
 * The notes by colour and the missing targets apart, kept until the nodes,
 * the colouring or the theme change.
 * @type {{groups: Map<string, DrawnNode[]>, missing: DrawnNode[]}|null}
 */
let grouped = null;

function colourGroups() {
  if (grouped) return grouped;
  /** @type {Map<string, DrawnNode[]>} */
  const groups = new Map();
  const missing = [];
  for (const n of nodes) {
    if (n.missing) {
      missing.push(n);
      continue;
    }
    const c = colourOf(colourKey(n), palette.dark);
    let g = groups.get(c);
    if (!g) groups.set(c, (g = []));
    g.push(n);
  }
  grouped = { groups, missing };
  return grouped;
}

/** Draws the nodes and links as they stand. */
function paint() {
  const canvas = el.graphCanvas;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const dpr = window.devicePixelRatio || 1;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  if (!nodes.length) return;
  const focus = hover >= 0 ? hover : active;
  const near = new Set(focus >= 0 && nodes[focus] ? [focus, ...nodes[focus].near] : []);
  ctx.save();
  ctx.translate(view.x, view.y);
  ctx.scale(view.k, view.k);
  ctx.lineWidth = 1 / view.k;
  ctx.strokeStyle = palette.muted;
  ctx.globalAlpha = focus >= 0 ? 0.15 : 0.45;
  ctx.beginPath();
  for (const l of links) {
    const a = nodes[l.source];
    const b = nodes[l.target];
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
  }
  ctx.stroke();
  if (focus >= 0) {
    ctx.globalAlpha = 1;
    ctx.strokeStyle = palette.accent;
    ctx.lineWidth = 1.5 / view.k;
    ctx.beginPath();
    const f = nodes[focus];
    for (const j of f.near) {
      ctx.moveTo(f.x, f.y);
      ctx.lineTo(nodes[j].x, nodes[j].y);
    }
    ctx.stroke();
  }
  // Nodes, one path per colour; those away from the focus faded. A node
  // smaller than a few pixels is drawn as a square, which costs far less
  // to fill than a circle and looks the same.
  const { groups, missing } = colourGroups();
  /** @param {DrawnNode} n */
  const shape = (n) => {
    if (n.r * view.k < 2) {
      ctx.rect(n.x - n.r, n.y - n.r, 2 * n.r, 2 * n.r);
    } else {
      ctx.moveTo(n.x + n.r, n.y);
      ctx.arc(n.x, n.y, n.r, 0, 2 * Math.PI);
    }
  };
  for (const faded of focus >= 0 ? [true, false] : [false]) {
    ctx.globalAlpha = faded ? 0.25 : 1;
    const shows = (/** @type {number} */ k) => focus < 0 || near.has(k) !== faded;
    for (const [c, g] of groups) {
      ctx.fillStyle = c;
      ctx.beginPath();
      for (const n of g) {
        if (shows(n.index)) shape(n);
      }
      ctx.fill();
    }
    ctx.fillStyle = palette.bg;
    ctx.strokeStyle = palette.missing;
    ctx.lineWidth = 1.5 / view.k;
    ctx.beginPath();
    for (const n of missing) {
      if (shows(n.index)) shape(n);
    }
    ctx.fill();
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
  // Rings: the note of the neighbourhood, and the focus.
  ctx.strokeStyle = palette.accent;
  ctx.lineWidth = 2.5 / view.k;
  for (const n of nodes) {
    if (n.id !== centre && n.index !== focus) continue;
    ctx.beginPath();
    ctx.arc(n.x, n.y, n.r + 3 / view.k, 0, 2 * Math.PI);
    ctx.stroke();
  }
  ctx.restore();
  paintLabels(ctx, focus, near);
}

/**
 * Titles beside the nodes, in screen pixels: the focus and its neighbours
 * always, every node in view when zoomed in or when there are few.
 * @param {CanvasRenderingContext2D} ctx
 * @param {number} focus
 * @param {Set<number>} near
 */
function paintLabels(ctx, focus, near) {
  const all = nodes.length <= 60 || view.k >= kLabelZoom;
  ctx.font = '12px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  ctx.lineWidth = 3;
  ctx.strokeStyle = palette.bg;
  let drawn = 0;
  const label = (/** @type {DrawnNode} */ n, /** @type {boolean} */ strong) => {
    const x = n.x * view.k + view.x + n.r * view.k + 4;
    const y = n.y * view.k + view.y;
    if (x < -200 || x > width || y < -20 || y > height + 20) return;
    ctx.fillStyle = n.missing ? palette.missing : strong ? palette.text : palette.muted;
    ctx.strokeText(n.title, x, y);
    ctx.fillText(n.title, x, y);
    drawn++;
  };
  if (focus >= 0) for (const k of near) label(nodes[k], true);
  if (!all) return;
  for (let k = 0; k < nodes.length && drawn < kMaxLabels; k++) {
    if (!near.has(k)) label(nodes[k], nodes[k].id === centre);
  }
}

/**
 * The node under a point of the canvas, or -1.
 * @param {number} sx
 * @param {number} sy
 */
function nodeAt(sx, sy) {
  const x = (sx - view.x) / view.k;
  const y = (sy - view.y) / view.k;
  let best = -1;
  let bestD = Infinity;
  const slop = 4 / view.k;
  for (let k = 0; k < nodes.length; k++) {
    const n = nodes[k];
    const d = Math.hypot(n.x - x, n.y - y);
    if (d <= n.r + slop && d < bestD) {
      best = k;
      bestD = d;
    }
  }
  return best;
}

/** @param {PointerEvent|WheelEvent} e */
function pointOf(e) {
  const box = el.graphCanvas.getBoundingClientRect();
  return { x: e.clientX - box.left, y: e.clientY - box.top };
}

/** @param {PointerEvent} e */
function onPointerDown(e) {
  if (e.button !== 0) return;
  const p = pointOf(e);
  const k = nodeAt(p.x, p.y);
  press = { kind: k >= 0 ? 'node' : 'pan', node: k, x: p.x, y: p.y, moved: false };
  el.graphCanvas.setPointerCapture(e.pointerId);
  el.graphCanvas.classList.add('grabbing');
}

/** @param {PointerEvent} e */
function onPointerMove(e) {
  const p = pointOf(e);
  if (press) {
    if (!press.moved && Math.hypot(p.x - press.x, p.y - press.y) < kClickSlop) return;
    press.moved = true;
    fitting = false;
    if (press.kind === 'node') {
      const n = nodes[press.node];
      if (n) {
        // Drawn where the pointer is at once; the layout follows.
        n.x = (p.x - view.x) / view.k;
        n.y = (p.y - view.y) / view.k;
        if (layout) layout.postMessage({ type: 'pin', seq, index: press.node, x: n.x, y: n.y });
        moving = true;
      }
    } else {
      view.x += p.x - press.x;
      view.y += p.y - press.y;
      press.x = p.x;
      press.y = p.y;
    }
    schedule();
    return;
  }
  const k = nodeAt(p.x, p.y);
  if (k !== hover) {
    hover = k;
    el.graphCanvas.classList.toggle('pointing', k >= 0);
    schedule();
  }
  showTip(k, p);
}

/** @param {PointerEvent} e */
function onPointerUp(e) {
  const was = press;
  press = null;
  el.graphCanvas.classList.remove('grabbing');
  if (!was) return;
  if (was.kind === 'node') {
    const n = nodes[was.node];
    if (n && was.moved && layout) {
      layout.postMessage({ type: 'release', seq, index: was.node, keep: n.id === centre });
    }
    if (n && !was.moved && e.type === 'pointerup') openNode(n);
  }
  schedule();
}

function onPointerLeave() {
  if (press) return;
  hover = -1;
  el.graphTip.hidden = true;
  schedule();
}

/** @param {WheelEvent} e */
function onWheel(e) {
  e.preventDefault();
  const p = pointOf(e);
  const k = Math.min(8, Math.max(0.02, view.k * Math.exp(-e.deltaY * 0.0015)));
  view.x = p.x - ((p.x - view.x) * k) / view.k;
  view.y = p.y - ((p.y - view.y) * k) / view.k;
  view.k = k;
  fitting = false;
  el.graphTip.hidden = true;
  schedule();
}

/**
 * The title of the node under the pointer, with its folder and links.
 * @param {number} k
 * @param {{x: number, y: number}} p
 */
function showTip(k, p) {
  const n = nodes[k];
  if (!n) {
    el.graphTip.hidden = true;
    return;
  }
  el.graphTip.textContent = n.title + ' · ' + describe(n);
  el.graphTip.hidden = false;
  el.graphTip.style.left = Math.min(p.x + 14, Math.max(0, width - 240)) + 'px';
  el.graphTip.style.top = p.y + 14 + 'px';
}

/**
 * What a row of the list says under the title.
 * @param {GraphNode} n
 */
export function describe(n) {
  if (n.missing) return t('graphMissing');
  const folder = folderOf(n);
  return (folder ? folder + '/ · ' : '') + t('graphLinks', n.links);
}

function renderList() {
  const frag = document.createDocumentFragment();
  nodes.forEach((n, k) => {
    const row = document.createElement('li');
    row.id = 'graph-option-' + k;
    row.className = n.missing ? 'graph-row missing' : 'graph-row';
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', 'false');
    row.dataset.index = String(k);
    const name = document.createElement('span');
    name.className = 'graph-name';
    name.textContent = n.title;
    const where = document.createElement('span');
    where.className = 'graph-where';
    where.textContent = describe(n);
    row.append(name, where);
    frag.append(row);
  });
  el.graphList.replaceChildren(frag);
  el.graphList.removeAttribute('aria-activedescendant');
}

/**
 * Chooses node `k` (clamped) in the list and marks it in the drawing.
 * @param {number} k
 * @param {boolean} [reveal] scroll the row into view
 */
function choose(k, reveal = true) {
  if (!nodes.length) return;
  const next = Math.max(0, Math.min(nodes.length - 1, k));
  const old = document.getElementById('graph-option-' + active);
  if (old) old.setAttribute('aria-selected', 'false');
  active = next;
  const row = document.getElementById('graph-option-' + active);
  if (row) {
    row.setAttribute('aria-selected', 'true');
    if (reveal) row.scrollIntoView({ block: 'nearest' });
    el.graphList.setAttribute('aria-activedescendant', row.id);
  }
  schedule();
}

/**
 * Opens a node's note and closes the dialog; a missing target only says
 * that there is no such note yet.
 * @param {DrawnNode} n
 */
function openNode(n) {
  if (n.missing) {
    showMessage(n.title + ': ' + t('graphMissing'));
    return;
  }
  hide(false);
  const hash = noteHash(n.id);
  if (location.hash !== hash) location.hash = hash;
  noteText.focus();
}

/** @param {KeyboardEvent} e */
function onKey(e) {
  if (!shown || e.isComposing) return;
  const plain = !(e.altKey || e.ctrlKey || e.metaKey || e.shiftKey);
  const inList = e.target === el.graphList;
  const to = inList ? listMove(e, active, nodes.length, kPage) : null;
  if (e.key === 'Escape') hide(true);
  else if (to !== null) choose(to);
  else if (inList && plain && e.key === 'Enter' && nodes[active]) openNode(nodes[active]);
  else return;
  e.preventDefault();
  e.stopPropagation();
}

/** Connects the dialog's handlers. */
export function init() {
  el.graph.addEventListener('keydown', onKey);
  closesAsADialog(el.graph, el.graphClose, hide);
  el.graphScope.addEventListener('change', () => scopeChanged(true));
  el.graphDepth.addEventListener('change', () => {
    storageSet('qx-graph-depth', el.graphDepth.value);
    fitting = true;
    load(true).catch(failed);
  });
  let typing = 0;
  el.graphFilter.addEventListener('input', () => {
    clearTimeout(typing);
    typing = window.setTimeout(() => {
      fitting = true;
      load(true).catch(failed);
    }, 200);
  });
  el.graphColour.addEventListener('change', () => {
    storageSet('qx-graph-colour', el.graphColour.value);
    grouped = null;
    schedule();
  });
  el.graphList.addEventListener('click', (/** @type {MouseEvent} */ e) => {
    const row = e.target instanceof Element ? e.target.closest('.graph-row') : null;
    if (!(row instanceof HTMLElement)) return;
    const n = nodes[Number(row.dataset.index)];
    if (n) openNode(n);
  });
  const canvas = el.graphCanvas;
  canvas.addEventListener('pointerdown', onPointerDown);
  canvas.addEventListener('pointermove', onPointerMove);
  canvas.addEventListener('pointerup', onPointerUp);
  canvas.addEventListener('pointercancel', onPointerUp);
  canvas.addEventListener('pointerleave', onPointerLeave);
  canvas.addEventListener('wheel', onWheel, { passive: false });
  new ResizeObserver(() => {
    if (shown) resize();
  }).observe(el.graphStage);
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    readPalette();
    schedule();
  });
}
