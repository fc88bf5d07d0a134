// Typesetting of formulas, in the preview and the exported pages.
export { default } from 'katex';
