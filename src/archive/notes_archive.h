// Export and import of ZIP archives: the notes folder as an archive of its
// Markdown files and pictures, all notes as an archive of linked static HTML
// pages, and the import of uploaded texts and archives as new notes. The
// archives stream into a sink that cannot seek; HTTP is the caller's
// business.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace quirelle {

// Receives the archive piece by piece; returns false when the bytes could
// not be delivered (the client went away), which ends the export.
using ArchiveSink = std::function<bool(std::string_view)>;

// Writes a ZIP of every note file (".md" in any case) and every picture of
// the notes folder, byte for byte, with their modification times. Hidden
// entries, links and other files are left out; unreadable ones silently.
// Streams: memory does not grow with the folder. Returns the first error of
// the sink or the ZIP writer; the archive is then incomplete.
Result<void> ExportMarkdown(Store& store, const ArchiveSink& write);

// Writes a ZIP of "style.css", one HTML page per note, every picture of the
// notes folder and "index.html" with all notes and a section per tag. Every
// link is relative, so the unpacked folder works from disk.
Result<void> ExportHTML(Store& store, const ArchiveSink& write);

// One file the exported pages use, written into the archive at `path`.
// `data` must outlive the export.
struct PageAsset {
  std::string path;
  std::string_view data;
};

// What highlights code, typesets formulas and draws diagrams on exported
// pages, opened from disk without a network: the files, the archive path of
// the one classic script that does it (among the files), and that of the
// formulas' style sheet.
struct PageScripts {
  std::vector<PageAsset> files;
  std::string script;
  std::string mathStyle;
};

// As ExportHTML, and the archive also holds `scripts.files`. A page whose
// note has code with a language, a formula or a diagram loads the script;
// one with a formula also the formulas' style sheet. Pages with none of them
// load nothing beyond "style.css".
Result<void> ExportHTMLWithScripts(Store& store, const ArchiveSink& write,
                                   const PageScripts& scripts);

// The relative URL from a page in folder `from` to the archive path `to`
// (both "/"-separated, relative to the archive root), every part escaped
// with urlPathEscape. Safe to put into an HTML attribute as it is.
std::string relHref(std::string_view from, std::string_view to);

// One path part escaped for a URL: ASCII letters, digits, "-._~" and every
// byte >= 0x80 stay; every other byte becomes "%XX" (upper-case hex).
std::string urlPathEscape(std::string_view part);

// The archive path of a note's HTML page: the identifier without a final
// lower-case ".md", plus ".html".
std::string PagePath(std::string_view id);

// The fixed stylesheet of the HTML export.
std::string_view ExportStyleSheet();

// The local calendar date of `t` ("2026-03-07"), as the export's file name
// and the HTML index's footer show it.
std::string LocalDate(time_t t);

// ---- Import ------------------------------------------------------------

// What one import request did, in order. Sent to the client as JSON with
// the keys "imported" and "skipped".
struct ImportReport {
  // Identifiers of the new notes and paths of the new pictures, relative to
  // the notes folder.
  std::vector<std::string> imported;
  // Names of files or archive entries (as stored in the archive) that were
  // not imported.
  std::vector<std::string> skipped;
  // The content counted against ImportLimits::maxBytes so far. Not sent to
  // the client: it makes the byte limit hold for every file of the request
  // that shares this report.
  int64_t bytesRead = 0;
};

// The bounds of one import request. The defaults are the product's limits;
// tests pass small ones.
struct ImportLimits {
  // The most text or picture entries read from one archive.
  int64_t maxEntries = 5000;
  // The most content imported by one request (all files that add to one
  // report), summed over the single texts and archive entries read that
  // were not too large.
  int64_t maxBytes = 400LL * 1024 * 1024;
  // What each text or picture read counts against maxBytes at the least:
  // an empty file still costs the disk a block and the store an entry, so
  // a request of many tiny entries runs into the limit too.
  int64_t minEntryBytes = 4096;
  // The largest text or picture imported.
  int64_t maxEntrySize = maxNoteSize;
};

// Imports one uploaded file: a text (".md", ".markdown", ".txt") becomes a
// new note at the top of the notes folder, a ".zip" is unpacked with
// importZip, anything else is skipped. Never fails: every outcome is added
// to `report`, whose byte count the limits apply to. Never replaces or
// deletes a file and never writes outside the notes folder.
void ImportFile(Store& store, std::string_view name, std::string_view data,
                ImportReport& report, const ImportLimits& limits = {});

// Imports the texts and pictures of the ZIP archive held in `data`; `name`
// is the archive's name for the report. Texts become new notes under their
// cleaned folders; pictures are written at their cleaned path unless
// something exists there. Hostile archives (path tricks, links, bombs,
// damage) end in the report, never in an error.
void importZip(Store& store, std::string_view name, std::string_view data,
               ImportReport& report, const ImportLimits& limits = {});

struct ArchivePath {
  std::vector<std::string> folders;  // each made safe with SafeFileName
  std::string file;                  // the last part, trimmed
};

// Turns an archive entry's name into safe folder names and a file name.
// "..", ".", empty parts and drive parts ("C:") are dropped; a hidden part
// or "__MACOSX" anywhere, or no part left, refuses the name (nullopt).
std::optional<ArchivePath> cleanArchivePath(std::string_view name);

}  // namespace quirelle
