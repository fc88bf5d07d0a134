// The note editor: the editor component with Markdown, completion, search
// and the vim keys, in one module so that every part shares one copy of
// the editor's state and view.
export { EditorState, EditorSelection, Compartment, Transaction, Annotation, ChangeSet, Prec } from '@codemirror/state';
export { EditorView, keymap, drawSelection, highlightActiveLine, dropCursor, placeholder, Decoration, ViewPlugin, MatchDecorator } from '@codemirror/view';
export {
  defaultKeymap,
  history,
  historyKeymap,
  indentWithTab,
  indentMore,
  indentLess,
  undo,
  redo,
  isolateHistory,
} from '@codemirror/commands';
export { syntaxHighlighting, indentUnit, syntaxTree } from '@codemirror/language';
export { tagHighlighter, tags } from '@lezer/highlight';
export { markdownLanguage, markdownKeymap, insertNewlineContinueMarkup, deleteMarkupBackward } from '@codemirror/lang-markdown';
export { Language, LanguageSupport } from '@codemirror/language';
export { autocompletion, completionKeymap, startCompletion, closeCompletion, completionStatus, currentCompletions } from '@codemirror/autocomplete';
export { search, searchKeymap, openSearchPanel, closeSearchPanel, highlightSelectionMatches, SearchCursor } from '@codemirror/search';
export { vim, Vim } from '@replit/codemirror-vim';
