// Helpers shared by the store's source files (store.cc, store_write.cc,
// store_links.cc). Not part of the store's interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store.h"

namespace quirelle::store_internal {

// The modification time of `st` at full nanosecond precision.
inline Time ModTimeOf(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The hash of a file's bytes, kept in Note::diskHash.
inline uint64_t HashBytes(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes);
}

// Builds a note like newNote, recording `disk_hash` as the hash of the
// bytes on disk.
NotePtr BuildNote(std::string id, std::string body, Time mod_time, int64_t size,
                  uint64_t disk_hash);
// BuildNote's note before anyone shares it, without the file's time and
// size, for a caller that learns them later and sets them before it
// publishes the note.
std::shared_ptr<Note> BuildUnsharedNote(std::string id, std::string body,
                                        uint64_t disk_hash);

// A link target in comparison form: trimmed, folded, one trailing ".md"
// cut off.
std::string LinkKey(std::string_view target);

// The title key and path key of a note.
std::string TitleKey(const Note& note);
std::string PathKey(const Note& note);

// Whether identifier `a` is preferred over `b` among notes with the same
// key: the shorter identifier, then plain byte order.
inline bool PreferredID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}
inline bool Preferred(const Note& a, const Note& b) {
  return PreferredID(a.ID, b.ID);
}

// Newest first, equal times by identifier.
inline bool NewestFirst(const NotePtr& a, const NotePtr& b) {
  if (a->ModTime != b->ModTime) return a->ModTime > b->ModTime;
  return a->ID < b->ID;
}

// The most bytes of one file name on the common file systems.
inline constexpr size_t kMaxFileNameBytes = 255;

// The length in bytes of the longest beginning of `s` (valid UTF-8) with at
// most `max_chars` characters and `max_bytes` bytes that ends between two
// grapheme clusters, so that no character is cut off from the marks that
// belong to it; when the first cluster alone is longer, the longest such
// beginning that ends between two characters.
size_t CutPrefix(std::string_view s, size_t max_chars, size_t max_bytes);

// Creates `dir` and its missing parents with mode 0755.
Result<void> MakeDirs(const std::string& dir);

// Renames `from` to `to` without ever replacing an existing `to`
// (ErrExists then); falls back to link and unlink where the file system
// lacks an exclusive rename.
Result<void> RenameNoReplace(const std::string& from, const std::string& to);

// Reads the whole file at `path`, at most `limit` bytes; fails with EFBIG
// when it is longer.
Result<std::string> ReadWholeFile(const std::string& path, int64_t limit);

// Reads the open file `fd` from where it stands to its end, straight into
// one buffer sized for `size_hint` bytes (its size as last seen) and never
// filled before; the buffer grows if the file did. Fails with the errno
// value of a failed read, or EFBIG past `limit` bytes.
std::expected<std::string, int> ReadOpenFile(int fd, size_t size_hint,
                                             int64_t limit);

}  // namespace quirelle::store_internal
