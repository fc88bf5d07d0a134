// @ts-check
// What makes the note editor a Markdown editor: styles for the syntax as it
// is typed (classes, coloured by app.css in light and dark), wiki links and
// tags marked, lists continued and indented, bold, italic and link keys,
// and completion of note titles, headings and tags. The component's
// module comes in as `m`, so this file loads with no editor at all.

/**
 * What completion asks the rest of the client for.
 * @typedef {{
 *   titles: (query: string, limit: number) => {items: Array<{id: string, title: string, folder: string, link: string}>, total: number},
 *   headings: (title: string) => Promise<string[]>,
 *   tags: () => Array<{tag: string, count: number}>,
 * }} Completions
 */

/** @type {Completions} */
let provider = {
  titles: () => ({ items: [], total: 0 }),
  headings: async () => [],
  tags: () => [],
};

/** Gives completion its sources. @param {Completions} p */
export function setCompletions(p) {
  provider = p;
}

// Completion lists hold at most this many entries: the best ones, as the
// switcher ranks them.
const kMaxOptions = 50;

// A list item's start: indentation, a marker (-, *, +, "1." or "1)"), a
// space, and maybe a task box.
const kListItem = /^(\s*)([-*+]|\d{1,9}[.)])(\s+)/;

// The parser reads a paragraph's inline syntax in one go, and its time
// grows with the square of the brackets in it: a paragraph of megabytes
// (a pasted log, a generated note with no blank line) would stop the page
// for seconds. Such a paragraph is read in pieces: once a paragraph holds
// half this many characters, it ends before the first line that starts in
// the next stretch of this many characters of the text. The cuts depend on
// where lines lie in the text more than on where the piece began, so that
// after an edit the pieces beyond it are the same and their parse is
// reused. Paragraphs of ordinary length are never cut; in a long one only
// emphasis or a link across a cut loses its style.
const kParagraphPiece = 8192;
const longParagraphs = {
  parseBlock: [
    {
      name: 'LongParagraph',
      endLeaf: (/** @type {any} */ cx, /** @type {any} */ line, /** @type {any} */ leaf) =>
        leaf.content.length > kParagraphPiece / 2 &&
        Math.floor(cx.lineStart / kParagraphPiece) !== Math.floor(leaf.start / kParagraphPiece),
    },
  ],
};

/** @param {any} m the component's module */
export function markdownExtras(m) {
  const t = m.tags;
  const highlighter = m.tagHighlighter([
    { tag: t.heading1, class: 'md-h md-h1' },
    { tag: t.heading2, class: 'md-h md-h2' },
    { tag: [t.heading3, t.heading4, t.heading5, t.heading6], class: 'md-h' },
    { tag: t.emphasis, class: 'md-em' },
    { tag: t.strong, class: 'md-strong' },
    { tag: t.strikethrough, class: 'md-strike' },
    { tag: t.monospace, class: 'md-code' },
    { tag: t.quote, class: 'md-quote' },
    { tag: t.link, class: 'md-link' },
    { tag: t.url, class: 'md-url' },
    { tag: t.list, class: 'md-list' },
    { tag: [t.processingInstruction, t.contentSeparator], class: 'md-mark' },
  ]);
  const marks = new m.MatchDecorator({
    // Wiki links, and tags where a tag may start (after a blank or at the
    // start of a line, not "#" alone and not a heading's marks).
    regexp: /\[\[[^\[\]\n]+\]\]|(?<=^|\s)#[\p{L}\p{N}_][\p{L}\p{N}_\/-]*/gu,
    decoration: (/** @type {RegExpExecArray} */ match) =>
      m.Decoration.mark({ class: match[0].startsWith('[[') ? 'md-wikilink' : 'md-tag' }),
  });
  const markPlugin = m.ViewPlugin.fromClass(
    class {
      /** @param {any} view */
      constructor(view) {
        this.marks = marks.createDeco(view);
      }
      /** @param {any} u */
      update(u) {
        this.marks = marks.updateDeco(u, this.marks);
      }
    },
    { decorations: (/** @type {any} */ v) => v.marks },
  );

  return [
    // The Markdown language with its own data (so that the list keys know
    // it) on a parser that reads long paragraphs in pieces; no parsers for
    // the languages of fenced code or inline HTML come with it.
    new m.LanguageSupport(
      new m.Language(m.markdownLanguage.data, m.markdownLanguage.parser.configure([longParagraphs]), [], 'markdown'),
    ),
    m.syntaxHighlighting(highlighter),
    markPlugin,
    m.autocompletion({
      override: [linkSource(m), tagSource],
      icons: false,
      activateOnTypingDelay: 0,
      maxRenderedOptions: kMaxOptions,
    }),
    m.keymap.of([
      { key: 'Enter', run: m.insertNewlineContinueMarkup },
      { key: 'Backspace', run: m.deleteMarkupBackward },
      { key: 'Tab', run: (/** @type {any} */ v) => inList(v) && m.indentMore(v) },
      { key: 'Shift-Tab', run: (/** @type {any} */ v) => inList(v) && m.indentLess(v) },
      { key: 'Mod-b', run: (/** @type {any} */ v) => wrap(m, v, '**') },
      { key: 'Mod-i', run: (/** @type {any} */ v) => wrap(m, v, '*') },
      { key: 'Mod-k', run: (/** @type {any} */ v) => makeLink(m, v) },
    ]),
  ];
}

/** Whether every selected line is a list item. @param {any} view */
function inList(view) {
  const { state } = view;
  for (const r of state.selection.ranges) {
    for (let l = state.doc.lineAt(r.from).number; l <= state.doc.lineAt(r.to).number; l++) {
      if (!kListItem.test(state.doc.line(l).text)) return false;
    }
  }
  return true;
}

/**
 * Puts `mark` around each selection (or takes it away when already there);
 * an empty selection gets the pair with the cursor between.
 * @param {any} m @param {any} view @param {string} mark
 */
function wrap(m, view, mark) {
  const { state } = view;
  const n = mark.length;
  const tr = state.changeByRange((/** @type {any} */ r) => {
    const before = state.sliceDoc(r.from - n, r.from);
    const after = state.sliceDoc(r.to, r.to + n);
    // "*" inside "**": the single mark is there only when no longer run is.
    const outer = n === 1 && (state.sliceDoc(r.from - 2, r.from) === '**') !== (state.sliceDoc(r.from - 3, r.from) === '***');
    if (before === mark && after === mark && !outer) {
      return {
        changes: [
          { from: r.from - n, to: r.from },
          { from: r.to, to: r.to + n },
        ],
        range: m.EditorSelection.range(r.from - n, r.to - n),
      };
    }
    return {
      changes: [
        { from: r.from, insert: mark },
        { from: r.to, insert: mark },
      ],
      range: m.EditorSelection.range(r.from + n, r.to + n),
    };
  });
  view.dispatch(state.update(tr, { userEvent: 'input.format', scrollIntoView: true }));
  return true;
}

/**
 * Makes the selected text a link, with the cursor where the address goes.
 * Without a selection the key is left to the page (it opens the search).
 * @param {any} m @param {any} view
 */
function makeLink(m, view) {
  const { state } = view;
  if (state.selection.ranges.every((/** @type {any} */ r) => r.empty)) return false;
  const tr = state.changeByRange((/** @type {any} */ r) => ({
    changes: [
      { from: r.from, insert: '[' },
      { from: r.to, insert: '](' + ')' },
    ],
    range: m.EditorSelection.cursor(r.to + 3),
  }));
  view.dispatch(state.update(tr, { userEvent: 'input.format', scrollIntoView: true }));
  return true;
}

// "[[" and what follows it on the line up to the cursor: a title query,
// and after "#" a heading query.
const kLinkOpen = /\[\[([^\[\]|#\n]*)(?:#([^\[\]|\n]*))?$/;

/** @param {any} m */
function linkSource(m) {
  /** @param {any} ctx */
  return (ctx) => {
    const line = ctx.state.doc.lineAt(ctx.pos);
    const start = Math.max(line.from, ctx.pos - 300);
    const before = ctx.state.sliceDoc(start, ctx.pos);
    const found = kLinkOpen.exec(before);
    if (!found) return null;
    const open = start + found.index; // where "[[" starts
    const closing = ctx.state.sliceDoc(ctx.pos, ctx.pos + 2) === ']]' ? 2 : 0;
    if (found[2] !== undefined) {
      const q = found[2].toLowerCase();
      return provider.headings(found[1]).then(
        (headings) =>
          ctx.aborted
            ? null
            : {
                from: ctx.pos - found[2].length,
                to: ctx.pos + closing,
                filter: false,
                options: headings
                  .filter((h) => h.toLowerCase().includes(q))
                  .slice(0, kMaxOptions)
                  .map((h) => ({ label: h, apply: h + ']]' })),
              },
        () => null,
      );
    }
    // Titles are ranked at once: the list follows each key in its frame.
    const { items } = provider.titles(found[1], kMaxOptions);
    return {
      from: open + 2,
      to: ctx.pos + closing,
      filter: false,
      options: items.map((n, i) => ({
        label: n.title,
        detail: n.folder || undefined,
        apply: n.link + ']]',
        boost: -i,
      })),
    };
  };
}

// A tag being typed: "#" after a blank or at the start of a line, then at
// least one letter.
const kTagOpen = /(?:^|\s)#([\p{L}\p{N}_][\p{L}\p{N}_\/-]*)$/u;

/** @param {any} ctx */
function tagSource(ctx) {
  const line = ctx.state.doc.lineAt(ctx.pos);
  const before = ctx.state.sliceDoc(Math.max(line.from, ctx.pos - 100), ctx.pos);
  const found = kTagOpen.exec(before);
  if (!found) return null;
  const q = found[1].toLowerCase();
  const options = [];
  for (const row of provider.tags()) {
    if (!row.tag.toLowerCase().startsWith(q) || row.tag === found[1]) continue;
    options.push({ label: '#' + row.tag, detail: String(row.count), apply: '#' + row.tag });
    if (options.length >= kMaxOptions) break;
  }
  return { from: ctx.pos - found[1].length - 1, filter: false, options };
}

/**
 * The headings of a note text (ATX headings outside fenced code), in order.
 * @param {string} body
 */
export function headingLines(body) {
  /** @type {string[]} */
  const out = [];
  let fence = '';
  for (const line of body.split('\n')) {
    const f = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (f) {
      if (!fence) fence = f[1];
      else if (f[1][0] === fence[0] && f[1].length >= fence.length) fence = '';
      continue;
    }
    if (fence) continue;
    const h = /^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(line);
    if (h && h[1]) out.push(h[1]);
  }
  return out;
}
