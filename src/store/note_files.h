// The notes folder on disk: the one walk of its folders, reading a note file
// into a Note, the scan that reads a whole folder, and the durable file
// operations (the atomic write, the no-replace rename, the trash). Knows
// nothing of the index or the store's lock; every function here is safe to
// call from several threads at once, except the test seam.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "note.h"

namespace quirelle {

// The modification time of `st` at full nanosecond precision.
inline Time ModTimeOf(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Whether two stat results describe the same version of one file: the same
// file, size, modification and change times.
bool SameVersion(const struct stat& a, const struct stat& b);

// ---- The walk ---------------------------------------------------------

// What a walk's visitor says after each entry.
enum class WalkNext {
  kGoOn,
  kSkip,  // for a folder: do not enter it
  kStop,  // end the whole walk
};

// One folder or regular file met by the walk; never a link.
struct WalkEntry {
  int dirFd;         // the open folder holding it, for the *at calls
  const char* name;  // its name in that folder
  std::string rel;   // its path below the walk's top; the visitor may take it
  const struct stat* st;  // its lstat when the walk needed one, else null
};

// What a walk reports, each on the walking thread. Unset members are not
// called: without `folder` every folder is entered, without `file` files
// are passed over without a look.
struct FolderVisitor {
  // The names of each folder in byte order, a folder's contents right
  // after it; otherwise in the order the folder lists them (faster).
  bool sorted = false;
  // A folder, before it is entered.
  std::function<WalkNext(const WalkEntry&)> folder;
  // A regular file.
  std::function<WalkNext(WalkEntry&)> file;
  // An entry whose name begins with "." (not "." and ".."): hidden, never
  // entered or reported otherwise.
  std::function<void(int dir_fd, const char* name)> hidden;
};

// The path of `name` in the folder `rel` below the walk's top: "rel/name",
// or `name` itself at the top ("").
std::string ChildPath(const std::string& rel, std::string_view name);

// Walks the folder open as `dir_fd`, which it closes, and every folder
// below it, never through a link; `rel` is that folder's path below the
// walk's top ("" for the top itself). Unreadable folders are passed over.
// False when a visitor stopped the walk.
bool WalkFolder(int dir_fd, const std::string& rel,
                const FolderVisitor& visitor);

// ---- Reading ----------------------------------------------------------

// What the store compares to tell versions of a note file apart: the
// file's time and size, and the hash of its bytes (Note::diskHash).
struct FileVersion {
  Time modTime;
  int64_t size = 0;
  uint64_t hash = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version a note was read or written as.
inline FileVersion VersionOf(const Note& note) {
  return FileVersion{note.ModTime, note.Size, note.diskHash};
}

// One note file as ReadNoteFile found it.
struct NoteRead {
  enum State {
    kAbsent,      // not a note (any more): gone, not a regular file, too big
    kUnreadable,  // a note whose bytes cannot be read: keeps its old text
    kRead,        // `note` holds it
    kKnown,       // the bytes of a version the caller holds: no note built
    kReplaced,    // replaced while it was read: to be read again
  };
  std::string id;
  State state = kAbsent;
  int error = 0;        // the errno value behind kAbsent or kUnreadable
  struct stat st {};    // of the file read (kRead, kKnown)
  FileVersion version;  // of the bytes read (kRead, kKnown)
  NotePtr note;         // kRead
};

struct NoteReadOptions {
  // The file's information as a walk just found it: taken as the file's,
  // so that the read needs no stat of its own.
  const struct stat* found = nullptr;
  // Whether the caller holds this version of `id` already: then no note is
  // built (kKnown), and bytes that another version replaced while they
  // were read give kReplaced.
  const std::function<bool(const std::string& id, const FileVersion&)>* known =
      nullptr;
  // A buffer kept from one read to the next (the scan's readers).
  std::string* buffer = nullptr;
  // Called before each fill of the buffer (the scan's heap marking).
  const std::function<void()>* beforeFill = nullptr;
  // The note built takes the identifier over, and the read's `id` is left
  // empty: one copy fewer per note for a caller that reads it from the
  // note (the scan).
  bool idToNote = false;
};

// Reads the note file `name` (a path relative to the open folder `dir_fd`,
// or AT_FDCWD with a whole path; null for `id` itself) as a note `id`: a
// regular file, never
// through a final link, at most maxNoteSize bytes, newlines normalised. The
// note's time is the file's, its size the bytes read, its disk hash theirs.
NoteRead ReadNoteFile(int dir_fd, const char* name, std::string id,
                      const NoteReadOptions& options = {});

// Reads the note `id` below the folder `root`, entering each folder on the
// way as the walk would (never through a link); kAbsent when one cannot be
// entered.
NoteRead ReadNoteAt(const std::string& root, const std::string& id,
                    const NoteReadOptions& options = {});

// Reads the open file `fd` from where it stands to its end into `data`,
// which it replaces, reusing its buffer. `size_hint` is the file's size as
// last seen: the buffer gets room for one byte more, and a file that gives
// exactly that many bytes is taken as ended without a further read (one
// system call per file saved on a scan); the buffer grows if the file did.
// Fails with the errno value of a failed read, or EFBIG past `limit` bytes.
// `before_fill`, when given, runs before each fill of the buffer.
std::expected<void, int> ReadOpenFile(
    int fd, size_t size_hint, int64_t limit, std::string& data,
    const std::function<void()>* before_fill = nullptr);

// Reads the whole file at `path`, at most `limit` bytes, never through a
// final link; fails with EFBIG when it is longer.
Result<std::string> ReadWholeFile(const std::string& path, int64_t limit);

// ---- The scan ---------------------------------------------------------

// Files of interrupted saves (see writeFileAtomic) are this old before the
// first scan removes them: a save never takes this long.
inline constexpr std::chrono::minutes kStaleTempAge{10};

// What a scan asks of its caller, always on the scanning thread.
struct ScanCallbacks {
  // Whether the note file `id` that the walk found with `st` is read.
  std::function<bool(std::string_view id, const struct stat& st)> wanted;
  // Once the walk is done: how many files are to be read.
  std::function<void(size_t to_read)> walked;
  // Each note read, in the walk's order, as soon as it is ready.
  std::function<void(NotePtr note)> put;
};

// What a scan did besides reading.
struct ScanReport {
  int removedTemps = 0;  // temporary files of interrupted saves removed
};

// Walks the notes folder `root` (hidden folders left out) and reads the
// note files `wanted` asks for, on a second thread as well when there are
// many. With `remove_stale_temps`, removes the regular files named like a
// temporary file of writeFileAtomic and older than kStaleTempAge from each
// folder walked. A folder that cannot be opened is the error; the notes
// read so far were put all the same.
Result<ScanReport> ScanNoteFiles(const std::string& root,
                                 const ScanCallbacks& callbacks,
                                 bool remove_stale_temps);

// ---- Writing ----------------------------------------------------------

// Temporary files of writeFileAtomic begin with this.
inline constexpr std::string_view kTempPrefix = ".qx-tmp-";

enum class WriteMode {
  kReplace,     // rename over an existing file
  kCreateOnly,  // fail with ErrExists when the destination exists
};

// Writes `data` to a temporary ".qx-tmp-" file beside `path` (owner-only
// permissions), flushes it and its folder to stable storage and renames it
// to `path`, creating missing folders. The destination holds either its old
// content or the complete new one; on every failure the temporary file is
// removed. With kCreateOnly the final step never replaces a file. When
// given, `before_rename` runs once the new bytes are flushed, just before
// they take the name; an error it returns ends the write with that error.
using BeforeRename = std::function<Result<void>()>;
Result<void> writeFileAtomic(const std::filesystem::path& path,
                             std::string_view data,
                             WriteMode mode = WriteMode::kReplace,
                             const BeforeRename& before_rename = {});

// Test seam for writeFileAtomic: when set, `hook` is called before each step
// ("create", "write", "sync", "close", "rename", "syncdir") with the step's
// name; a non-zero errno value it returns makes that step fail with it.
// Set it only while no write runs; nullptr clears it.
using WriteHook = int (*)(std::string_view step);
void SetWriteHookForTesting(WriteHook hook);

// Creates `dir` and its missing parents with mode 0755.
Result<void> MakeDirs(const std::string& dir);

// Renames `from` to `to` without ever replacing an existing `to`
// (ErrExists then); falls back to link and unlink where the file system
// lacks an exclusive rename.
Result<void> RenameNoReplace(const std::string& from, const std::string& to);

// Moves the file `path` (the note `id`) into the folder `trash`, creating
// it, as "<date>_<time> <title>.md" in local time, numbered where that
// name is taken, and flushes both folders. A `trash` that exists but is no
// folder is an error (ENOTDIR). ErrExists or a file-system error.
Result<void> MoveToTrash(const std::string& path, std::string_view id,
                         const std::string& trash);

}  // namespace quirelle
