// @ts-check
// What the server's HTML of a note leaves to the page: code highlighted by
// its language, formulas typeset, diagrams drawn, and a name for each task
// box. Each library is loaded only when the shown note needs it, so a note
// without code, math or diagrams loads nothing. Formulas and diagrams are
// drawn as they come near the view, a few milliseconds at a time, so a note
// with thousands of them opens at once and stays responsive while it fills
// in.

/** @type {Promise<any> | null} */
let highlightLoad = null;
/** @type {Promise<any> | null} */
let katexLoad = null;
/** @type {Promise<any> | null} */
let mermaidLoad = null;

function loadHighlight() {
  highlightLoad ??= import('./vendor/highlight.js').then((m) => m.default);
  return highlightLoad;
}

function loadKatex() {
  if (!katexLoad) {
    // The style sheet names the fonts, which load as formulas use them. An
    // exported page links it itself.
    if (!document.querySelector('link[data-katex]')) {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = new URL('./vendor/katex.css', import.meta.url).href;
      document.head.append(link);
    }
    katexLoad = import('./vendor/katex.js').then((m) => m.default);
  }
  return katexLoad;
}

function loadMermaid() {
  mermaidLoad ??= import('./vendor/mermaid.js').then((m) => m.default);
  return mermaidLoad;
}

// Limits for one formula, so that a note cannot make the page typeset
// without end: macro expansions, and sizes in em.
const katexOptions = {
  throwOnError: true,
  trust: false,
  // Commands refused (those that would link or load, as trust is off) show
  // in the page's own colour for errors, which follows the scheme.
  errorColor: 'var(--danger, #a23b28)',
  strict: 'ignore',
  maxExpand: 1000,
  maxSize: 50,
};

// How long one slice of typesetting may hold the page before it yields.
const sliceMs = 12;

/**
 * One shown note's enrichment; the next note's replaces it.
 * @typedef {{ observer: IntersectionObserver | null, diagrams: IntersectionObserver | null, queue: Element[], timer: number, dead: boolean }} Run
 */
/** @type {Map<Element, Run>} */
const runs = new Map();

/**
 * Enriches the note HTML just put into `root`. `scroller` is the element
 * that scrolls it (null: the page), so formulas near its view come first.
 * @param {Element} root
 * @param {Element | null} [scroller]
 * @returns {Promise<void>} settles when code is highlighted and the formulas
 *   in view are typeset
 */
export function enrichNote(root, scroller = null) {
  const before = runs.get(root);
  if (before) stop(before);
  /** @type {Run} */
  const run = { observer: null, diagrams: null, queue: [], timer: 0, dead: false };
  runs.set(root, run);
  labelTasks(root);
  return Promise.all([highlightCode(root, run), typesetMath(root, scroller, run), drawDiagrams(root, scroller, run)]).then(
    () => {},
  );
}

/** @param {Run} run */
function stop(run) {
  run.dead = true;
  run.observer?.disconnect();
  run.diagrams?.disconnect();
  clearTimeout(run.timer);
  run.queue = [];
}

// ---- Task boxes -----------------------------------------------------------

/**
 * Each task box is named by its item's own text (not that of a list nested
 * in it), so that a screen reader says what is done or open.
 * @param {Element} root
 */
function labelTasks(root) {
  for (const box of root.querySelectorAll('li.task > input[type="checkbox"]')) {
    const li = /** @type {Element} */ (box.parentElement);
    let text = '';
    for (const node of li.childNodes) {
      if (node.nodeType === Node.ELEMENT_NODE && /^(UL|OL|P|DIV|PRE|BLOCKQUOTE|TABLE|H[1-6])$/.test(node.nodeName)) {
        break;
      }
      text += node.textContent;
    }
    box.setAttribute('aria-label', text.replace(/\s+/g, ' ').trim());
  }
}

// ---- Code -----------------------------------------------------------------

/** @param {Element} code */
function languageOf(code) {
  const m = /(?:^|\s)language-(\S+)/.exec(code.className);
  return m ? m[1] : '';
}

/**
 * Highlights each fenced block whose language the highlighter knows; others
 * stay plain.
 * @param {Element} root
 * @param {Run} run
 */
async function highlightCode(root, run) {
  const blocks = [...root.querySelectorAll('pre > code[class*="language-"]')].filter((c) => languageOf(c) !== 'mermaid');
  if (blocks.length === 0) return;
  const hljs = await loadHighlight();
  if (run.dead) return;
  for (const code of blocks) {
    const language = languageOf(code);
    if (!hljs.getLanguage(language)) continue;
    // The highlighter escapes the text it wraps in its spans.
    const result = hljs.highlight(code.textContent || '', { language, ignoreIllegals: true });
    code.innerHTML = result.value;
    code.classList.add('hljs');
  }
}

// ---- Formulas ---------------------------------------------------------------

/**
 * @param {Element} root
 * @param {Element | null} scroller
 * @param {Run} run
 */
async function typesetMath(root, scroller, run) {
  const formulas = root.querySelectorAll('.math');
  if (formulas.length === 0) return;
  const katex = await loadKatex();
  if (run.dead) return;
  /** @type {() => void} */
  let firstDone = () => {};
  const first = new Promise((resolve) => (firstDone = () => resolve(undefined)));
  let firstBatch = true;
  const drain = () => {
    run.timer = 0;
    const until = performance.now() + sliceMs;
    while (run.queue.length > 0 && performance.now() < until) {
      typeset(katex, /** @type {HTMLElement} */ (run.queue.shift()));
    }
    if (run.queue.length > 0) {
      run.timer = setTimeout(drain, 0);
    } else if (firstBatch) {
      firstBatch = false;
      firstDone();
    }
  };
  run.observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        run.queue.push(entry.target);
        run.observer?.unobserve(entry.target);
      }
      if (run.queue.length > 0 && !run.timer && !run.dead) drain();
      else if (firstBatch && run.queue.length === 0) {
        firstBatch = false;
        firstDone();
      }
    },
    { root: scroller, rootMargin: '600px 0px' },
  );
  for (const f of formulas) run.observer.observe(f);
  await first;
}

/**
 * Typesets one formula in place. One that does not parse keeps its source,
 * marked, with the reason as its title.
 * @param {any} katex
 * @param {HTMLElement} el
 */
function typeset(katex, el) {
  const tex = el.textContent || '';
  const displayMode = el.tagName === 'DIV' || el.classList.contains('display');
  try {
    katex.render(tex, el, { ...katexOptions, displayMode });
    el.classList.add('typeset');
  } catch (err) {
    el.textContent = tex;
    el.classList.add('math-error');
    el.title = err instanceof Error ? err.message : String(err);
  }
}

// ---- Diagrams ---------------------------------------------------------------

let diagramCount = 0;

/**
 * Draws each fenced block of the language "mermaid" as it comes near the
 * view, one at a time. The library runs at its strict level (labels
 * sanitised, no click handlers, no scripts).
 * @param {Element} root
 * @param {Element | null} scroller
 * @param {Run} run
 */
async function drawDiagrams(root, scroller, run) {
  const blocks = [...root.querySelectorAll('pre > code.language-mermaid')];
  if (blocks.length === 0) return;
  const mermaid = await loadMermaid();
  if (run.dead) return;
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    // Labels as SVG text, never as HTML: even sanitised, HTML labels keep
    // pictures, which would be asked for from wherever they name.
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    suppressErrorRendering: true,
    theme: dark ? 'dark' : 'default',
  });
  /** @type {Element[]} */
  const queue = [];
  let drawing = false;
  /** @type {() => void} */
  let firstDone = () => {};
  const first = new Promise((resolve) => (firstDone = () => resolve(undefined)));
  const next = async () => {
    if (drawing) return;
    drawing = true;
    while (queue.length > 0 && !run.dead) {
      await draw(mermaid, /** @type {HTMLElement} */ (queue.shift()), run);
    }
    drawing = false;
    firstDone();
  };
  run.diagrams = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        queue.push(entry.target);
        run.diagrams?.unobserve(entry.target);
      }
      if (queue.length === 0) firstDone();
      next();
    },
    { root: scroller, rootMargin: '600px 0px' },
  );
  for (const code of blocks) run.diagrams.observe(/** @type {Element} */ (code.parentElement));
  await first;
}

/**
 * Draws one diagram in place of its block. One that does not parse keeps its
 * source, with the reason under it.
 * @param {any} mermaid
 * @param {HTMLElement} pre
 * @param {Run} run
 */
async function draw(mermaid, pre, run) {
  const source = pre.textContent || '';
  const id = `qx-diagram-${++diagramCount}`;
  let svg;
  try {
    ({ svg } = await oneAtATime(() => (run.dead ? { svg: '' } : withStyleNonce(() => mermaid.render(id, source)))));
  } catch (err) {
    document.getElementById(id)?.remove();
    document.getElementById('d' + id)?.remove();
    if (run.dead) return;
    const why = document.createElement('p');
    why.className = 'diagram-error';
    why.textContent = err instanceof Error ? err.message : String(err);
    pre.classList.add('diagram-source');
    pre.after(why);
    return;
  }
  if (run.dead) return;
  const figure = document.createElement('div');
  figure.className = 'diagram';
  figure.append(adoptSvg(svg));
  pre.replaceWith(figure);
}

/** @type {Promise<unknown>} */
let drawing = Promise.resolve();

/**
 * Runs the drawings of all notes one after the other: a drawing replaces the
 * page's element factories while it runs (withStyleNonce), and the library
 * draws in one shared scratch area.
 * @template T
 * @param {() => T | Promise<T>} job
 * @returns {Promise<T>}
 */
function oneAtATime(job) {
  const result = drawing.then(job, job);
  drawing = result.catch(() => {});
  return result;
}

// The nonce the page's policy admits for style elements (meta
// "qx-style-nonce"), or "" outside the application page.
function styleNonce() {
  const meta = document.querySelector('meta[name="qx-style-nonce"]');
  return meta ? meta.getAttribute('content') || '' : '';
}

/**
 * Runs `draw` with every style element made meanwhile carrying the page's
 * style nonce: the diagram library measures its drawing with its styles in
 * place, in style elements it makes itself.
 * @template T
 * @param {() => Promise<T>} draw
 * @returns {Promise<T>}
 */
async function withStyleNonce(draw) {
  const nonce = styleNonce();
  const create = document.createElement;
  const createNS = document.createElementNS;
  /** @param {Element} el */
  const mark = (el) => {
    if (el.localName === 'style') /** @type {HTMLElement} */ (el).nonce = nonce;
    return el;
  };
  document.createElement = function (/** @type {any[]} */ ...args) {
    return mark(create.apply(this, /** @type {any} */ (args)));
  };
  document.createElementNS = function (/** @type {any[]} */ ...args) {
    return mark(createNS.apply(this, /** @type {any} */ (args)));
  };
  try {
    return await draw();
  } finally {
    document.createElement = create;
    document.createElementNS = createNS;
  }
}

/**
 * The drawing's SVG as a node of this page. It is parsed apart from the page:
 * its style elements are made again by the page with the nonce before they
 * join it, since a nonce written in markup is not kept, and its style
 * attributes, which the policy refuses in markup, are set through the
 * element's style object instead.
 * @param {string} svg
 */
function adoptSvg(svg) {
  // Parsed into a template's content: inert, so nothing in it loads, runs or
  // applies a style until it joins the page.
  const doc = document.createElement('template');
  doc.innerHTML = svg;
  const nonce = styleNonce();
  /** @type {string[]} */
  const styles = [];
  for (const el of doc.content.querySelectorAll('[style]')) {
    el.setAttribute('data-qx-style', String(styles.length));
    styles.push(el.getAttribute('style') || '');
    el.removeAttribute('style');
  }
  const node = /** @type {SVGSVGElement} */ (document.importNode(/** @type {Element} */ (doc.content.firstElementChild), true));
  for (const el of [node, ...node.querySelectorAll('[data-qx-style]')]) {
    const index = el.getAttribute('data-qx-style');
    if (index === null) continue;
    /** @type {SVGElement} */ (el).style.cssText = styles[Number(index)];
    el.removeAttribute('data-qx-style');
  }
  for (const old of node.querySelectorAll('style')) {
    const style = document.createElementNS(old.namespaceURI, 'style');
    /** @type {SVGStyleElement} */ (style).nonce = nonce;
    style.textContent = old.textContent;
    old.replaceWith(style);
  }
  return node;
}
