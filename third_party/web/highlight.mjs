// Highlighting of fenced code with a language, in the preview and the
// exported pages: the core with its common languages only.
export { default } from 'highlight.js/lib/common';
