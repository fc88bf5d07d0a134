// The one script of the exported pages, a classic script since pages opened
// from files cannot load modules: the preview's highlighting, formulas and
// diagrams (web/enrich.js) with every library it loads bundled in, run on
// the page's note.
import { enrichNote } from '../../../web/enrich.js';

const article = document.querySelector('article');
if (article) enrichNote(article);
