// Diagrams written as text in fenced blocks of the language "mermaid", in
// the preview and the exported pages.
export { default } from 'mermaid';
