// @ts-check
// Pictures pasted or dropped into the note text: each is uploaded to the
// folder of the open note and linked where it was put, with a placeholder in
// the text while it travels. Text and archive files dropped on the text go
// to the importer instead.
import { ApiError, token } from './api.js';
import { t } from './i18n.js';
import * as saving from './saving.js';
import * as noteText from './text.js';
import { toast } from './ui.js';

// The picture endings the server stores (its picture table).
const kPictureEndings = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg', '.avif'];
// The endings a drop hands to the importer, as the Import menu entry would.
const kImportEndings = ['.md', '.markdown', '.txt', '.zip'];
// The largest picture the server takes (the note size limit).
const kMaxPictureBytes = 8 * 1024 * 1024;
// Files from this size on show their progress while they upload.
const kProgressFromBytes = 256 * 1024;
// The ending of a picture pasted without a usable name, by media type.
const kEndingOfType = /** @type {Record<string, string>} */ ({
  'image/png': '.png',
  'image/jpeg': '.jpg',
  'image/gif': '.gif',
  'image/webp': '.webp',
  'image/svg+xml': '.svg',
  'image/avif': '.avif',
});

let uploads = 0;

/** The lower-cased ending of a file name, with its dot ("" when none). @param {string} name */
function endingOf(name) {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot).toLowerCase();
}

/**
 * A file name as a link address the renderer, both exports and other
 * Markdown tools read back as that name: the characters that end or confuse
 * an address (space, parentheses, angle brackets, "%", brackets, controls)
 * percent-encoded, everything else as it is.
 * @param {string} name
 */
export function linkAddress(name) {
  return name.replace(/[\u0000-\u0020%()<>[\]\u007f]/g, (c) => {
    const hex = c.charCodeAt(0).toString(16).toUpperCase();
    return '%' + (hex.length < 2 ? '0' : '') + hex;
  });
}

/** Picture text for the stored file `name`. @param {string} name */
export function pictureMarkdown(name) {
  const dot = name.lastIndexOf('.');
  const alt = (dot > 0 ? name.slice(0, dot) : name).replace(/[\\[\]]/g, '\\$&');
  return '![' + alt + '](' + linkAddress(name) + ')';
}

/** Link text for the stored attachment `name`: a link that downloads it. @param {string} name */
export function attachmentMarkdown(name) {
  return '[' + name.replace(/[\\[\]]/g, '\\$&') + '](' + linkAddress(name) + ')';
}

/**
 * Sends one file for the note `noteId`, a picture or any other file (an
 * attachment); resolves with the server's answer ({path, name}). Progress
 * goes to `progress` as a fraction.
 * @param {File} file @param {string} noteId @param {boolean} pasted
 * @param {(fraction: number) => void} progress
 * @returns {Promise<{path: string, name: string}>}
 */
function send(file, noteId, pasted, progress) {
  const form = new FormData();
  form.append('note', noteId);
  if (pasted) form.append('pasted', '1');
  const picture = isPicture(file);
  let name = file.name || '';
  if (!picture) {
    name = name || 'file';
  } else if (!kPictureEndings.includes(endingOf(name))) {
    name = 'image' + (kEndingOfType[file.type] || endingOf(name));
  }
  form.append('file', file, name);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', picture ? '/api/picture' : '/api/attachment');
    xhr.setRequestHeader('X-Quirelle-Token', token());
    xhr.responseType = 'json';
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && e.total > 0) progress(e.loaded / e.total);
    });
    xhr.addEventListener('load', () => {
      const data = xhr.response;
      if (xhr.status === 200 && data && typeof data.path === 'string') {
        resolve(data);
        return;
      }
      const code = data && typeof data.error === 'string' ? data.error : '';
      reject(new ApiError(code || 'HTTP ' + xhr.status, xhr.status, code));
    });
    xhr.addEventListener('error', () => reject(new ApiError('network', 0, '')));
    xhr.send(form);
  });
}

/** The message for a refused picture. @param {string} name @param {any} err */
function refusal(name, err) {
  const code = err && err.code;
  if (code === 'bad_type') return t('pictureBadType', name);
  if (code === 'bad_content') return t('pictureBadContent', name);
  if (code === 'too_large') return t('pictureTooLarge', name);
  if (code === 'is_note') return t('attachmentIsNote', name);
  return t('pictureFailed', name) + (err && err.message ? ': ' + err.message : '');
}

/**
 * Replaces the first `from` in the text by `to`, keeping the cursor where it
 * was relative to the text around; false when `from` is gone (the user
 * removed it, or another note was opened).
 * @param {string} from @param {string} to
 */
function replaceInText(from, to) {
  const at = noteText.indexOf(from);
  if (at < 0) return false;
  noteText.replaceRange(at, at + from.length, to);
  return true;
}

/**
 * Uploads the files (pictures, and attachments of any other kind) and puts
 * each one's text at `at` (an offset in the text), one per line when there
 * are several: a picture shows, an attachment is a link that downloads it.
 * @param {File[]} files @param {number} at @param {boolean} pasted
 */
function uploadAll(files, at, pasted) {
  const cur = saving.openNote();
  if (!cur || !files.length) return;
  const noteId = cur.id;
  /** @type {string[]} */
  const holders = [];
  for (const f of files) {
    uploads++;
    const mark = isPicture(f) ? '![' : '[';
    holders.push(mark + t('pictureUploading', f.name || 'image') + '](#upload-' + uploads + ')');
  }
  noteText.focus();
  noteText.replaceRange(at, at, holders.join('\n'), true);
  files.forEach((file, i) => {
    const holder = holders[i];
    const shown = file.name || 'image';
    if (file.size > kMaxPictureBytes) {
      replaceInText(holder, '');
      toast(t('pictureTooLarge', shown));
      return;
    }
    const large = file.size >= kProgressFromBytes;
    let shownPercent = -1;
    send(file, noteId, pasted, (fraction) => {
      const percent = Math.floor(fraction * 100);
      if (!large || percent === shownPercent) return;
      shownPercent = percent;
      toast(t('pictureProgress', shown, percent));
    }).then(
      (data) => {
        replaceInText(holder, isPicture(file) ? pictureMarkdown(data.name) : attachmentMarkdown(data.name));
        if (large) toast(t('pictureStored', data.path));
      },
      (err) => {
        replaceInText(holder, '');
        toast(refusal(shown, err));
      },
    );
  });
}

/** Whether a file is a picture by its ending or its type. @param {File} f */
function isPicture(f) {
  const ending = endingOf(f.name);
  if (ending) return kPictureEndings.includes(ending);
  return f.type in kEndingOfType;
}

/** @param {DataTransfer|null} dt */
function filesOf(dt) {
  return dt ? Array.from(dt.files || []) : [];
}

/**
 * Wires paste and drop on the note text. `importFiles` takes the dropped
 * files that are texts or archives (as the Import menu entry would).
 * @param {(files: File[]) => void} importFiles
 */
export function install(importFiles) {
  noteText.handle('paste', (e) => {
    const files = filesOf(e.clipboardData);
    if (!files.length) return false;
    e.preventDefault();
    // A pasted picture is named after the moment; a pasted file keeps its name.
    const pictures = files.filter(isPicture);
    const others = files.filter((f) => !isPicture(f));
    if (pictures.length) uploadAll(pictures, noteText.selection().from, true);
    if (others.length) uploadAll(others, noteText.selection().from, false);
    return true;
  });
  noteText.handle('dragover', (e) => {
    if (!e.dataTransfer || !Array.from(e.dataTransfer.types).includes('Files')) return false;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    return true;
  });
  noteText.handle('drop', (e) => {
    const files = filesOf(e.dataTransfer);
    if (!files.length) return false;
    e.preventDefault();
    // Texts and archives are imported; pictures and every other file are
    // stored beside the note and linked where they were dropped.
    const texts = files.filter((f) => kImportEndings.includes(endingOf(f.name)));
    const stored = files.filter((f) => !texts.includes(f));
    if (texts.length) importFiles(texts);
    if (stored.length) uploadAll(stored, noteText.offsetAt(e.clientX, e.clientY), false);
    return true;
  });
}
