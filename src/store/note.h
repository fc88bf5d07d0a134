// The note model and the rules for identifiers and file names: what a note
// holds once read, how its title, folder and links come from its identifier
// and text, and which names are valid. Pure: never touches the disk; the
// index (note_index.h), the files (note_files.h) and the store build on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "path_rules.h"
#include "time_point.h"

namespace quirelle {

// ---- Notes ------------------------------------------------------------

// The largest note read, saved or imported: 8 MiB.
inline constexpr int64_t maxNoteSize = 8 * 1024 * 1024;

// One note as read from or written to disk. Never changed once built:
// every change puts a new Note into the store, so a reader may keep and read
// the notes it received after the store's lock is released.
struct Note {
  std::string ID;     // path relative to the notes folder, "/"-separated
  std::string Title;  // TitleOf(ID)
  std::string Body;   // the whole text
  Time ModTime;       // file's modification time after the last read/write
  int64_t Size = 0;   // file's size on disk (before newline normalisation)
  std::vector<std::string> Links;  // wiki-link targets, first form of each
  std::vector<std::string> Tags;   // lower-cased, each once
  // For search: fold(Title + "\n" + Body), kept only where some character
  // folds to a different number of bytes (İ, ẞ, the Kelvin sign). Nearly
  // every note folds in place (inPlaceFold, see InPlaceFold): it keeps no
  // second copy of its text, and search reads it where it is, each
  // character as its folded form.
  std::string lower;
  bool inPlaceFold = false;
  bool foldsOther = false;  // read in place, and the body holds a character
                            // outside ASCII that folds to other bytes
  uint64_t diskHash = 0;    // hash of the bytes on disk when read or written
};

using NotePtr = std::shared_ptr<const Note>;

// The hash of a file's bytes, kept in Note::diskHash.
uint64_t HashBytes(std::string_view bytes);

// Builds a note: Title from the identifier, Links and Tags extracted from
// `body`, `lower` folded. `body` is taken as it is (no normalisation).
NotePtr newNote(std::string id, std::string body, Time mod_time, int64_t size);

// Builds a note like newNote, recording `disk_hash` as the hash of the
// bytes on disk.
NotePtr BuildNote(std::string id, std::string body, Time mod_time, int64_t size,
                  uint64_t disk_hash);

// BuildNote's note before anyone shares it, without the file's time and
// size, for a caller that learns them later and sets them before it
// publishes the note.
std::shared_ptr<Note> BuildUnsharedNote(std::string id, std::string body,
                                        uint64_t disk_hash);

// fold(n.Title + "\n" + n.Body): `lower`, or made afresh for a note that
// keeps none.
std::string FoldedText(const Note& n);

// The file name without folders and without its last three characters.
// Only ever given valid identifiers.
std::string TitleOf(std::string_view id);

// The folder part of an identifier: everything before its last "/", or ""
// for a note at the top of the notes folder.
std::string FolderOf(std::string_view id);

// ---- Identifiers and file names ---------------------------------------

// Empty when `id` is a valid note identifier, ErrBadPath otherwise.
Result<void> ValidID(std::string_view id);

// Whether a file name ends in ".md" in any letter case: the files the scan
// looks at.
bool EndsWithMd(std::string_view name);

// A file name (without ending) made from a free-form title; never empty.
// At most 120 characters and 247 bytes, cut between grapheme clusters, so
// that with a number (" 9999") and the ".md" ending it fits a file name.
// Control characters (C0, DEL and C1) are left out: /files/ serves a
// picture of that name. A device name before the first dot ("con",
// "Aux. notes") gets "-note" after it, so that the name with ".md", and
// with a number before it, passes ValidID.
std::string SafeFileName(std::string_view title);

// `stem` followed by `ending`, the stem cut between grapheme clusters (or
// between characters, as SafeFileName cuts) just as far as needed for the
// whole to fit the 255 bytes of a file name. Unchanged when it fits.
// `ending` must be shorter than a file name.
std::string FitFileName(std::string_view stem, std::string_view ending);

// The name a taken name moves on to: `stem` itself for n = 1, then
// "stem 2", "stem 3", ... up to kMaxNameNumber. New notes, pictures and the
// trash number their names this way.
std::string NumberedName(std::string_view stem, int n);
inline constexpr int kMaxNameNumber = 9999;

// The most bytes of one file name on the common file systems.
inline constexpr size_t kMaxFileNameBytes = 255;

// The length in bytes of the longest beginning of `s` (valid UTF-8) with at
// most `max_chars` characters and `max_bytes` bytes that ends between two
// grapheme clusters, so that no character is cut off from the marks that
// belong to it; when the first cluster alone is longer, the longest such
// beginning that ends between two characters.
size_t CutPrefix(std::string_view s, size_t max_chars, size_t max_bytes);

}  // namespace quirelle
