// @ts-check
// What the server's HTML of a note leaves to the page: code highlighted by
// its language, formulas typeset, and a name for each task box. Each library
// is loaded only when the shown note needs it, so a note without code or
// math loads nothing. Formulas are typeset as they come near the view, a
// few milliseconds at a time, so a note with thousands of them opens at once
// and stays responsive while it fills in.

/** @type {Promise<any> | null} */
let highlightLoad = null;
/** @type {Promise<any> | null} */
let katexLoad = null;

function loadHighlight() {
  highlightLoad ??= import('./vendor/highlight.js').then((m) => m.default);
  return highlightLoad;
}

function loadKatex() {
  if (!katexLoad) {
    // The style sheet names the fonts, which load as formulas use them.
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = new URL('./vendor/katex.css', import.meta.url).href;
    document.head.append(link);
    katexLoad = import('./vendor/katex.js').then((m) => m.default);
  }
  return katexLoad;
}

// Limits for one formula, so that a note cannot make the page typeset
// without end: macro expansions, and sizes in em.
const katexOptions = {
  throwOnError: true,
  trust: false,
  strict: 'ignore',
  maxExpand: 1000,
  maxSize: 50,
};

// How long one slice of typesetting may hold the page before it yields.
const sliceMs = 12;

/**
 * One shown note's enrichment; the next note's replaces it.
 * @typedef {{ observer: IntersectionObserver | null, queue: Element[], timer: number, dead: boolean }} Run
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
  const run = { observer: null, queue: [], timer: 0, dead: false };
  runs.set(root, run);
  labelTasks(root);
  return Promise.all([highlightCode(root, run), typesetMath(root, scroller, run)]).then(() => {});
}

/** @param {Run} run */
function stop(run) {
  run.dead = true;
  run.observer?.disconnect();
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
  const blocks = [...root.querySelectorAll('pre > code[class*="language-"]')];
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
