// The note store: the notes folder and the in-memory index of every note in
// it, note identifiers and file names, saving with the conflict test,
// deleting to the trash, importing texts, link resolution, backlinks and
// renaming. The store reads and writes only inside its folder; rendering,
// search and HTTP are other modules' business.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"

namespace quirelle {

// ---- Notes ------------------------------------------------------------

// Modification times keep the file system's nanoseconds.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The largest note read, saved or imported: 8 MiB.
inline constexpr int64_t maxNoteSize = 8 * 1024 * 1024;
// The least age of the last scan before Refresh scans again.
inline constexpr std::chrono::seconds rescanInterval{1};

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
  // For search: fold(Title + "\n" + Body), kept only where folding does more
  // than lower-case the ASCII letters and write ß as "ss". Most notes fold
  // that simply (inPlaceFold, see InPlaceFold): they keep no second copy of
  // their text, and search reads it in place, its ASCII letters without case
  // and each ß as "ss".
  std::string lower;
  bool inPlaceFold = false;
  bool sharpS = false;    // read in place, and the body holds a ß
  uint64_t diskHash = 0;  // hash of the bytes on disk when read or written
};

using NotePtr = std::shared_ptr<const Note>;

// Builds a note: Title from the identifier, Links and Tags extracted from
// `body`, `lower` folded. `body` is taken as it is (no normalisation).
NotePtr newNote(std::string id, std::string body, Time mod_time, int64_t size);

// fold(n.Title + "\n" + n.Body): `lower`, or made afresh for a note that
// keeps none.
std::string FoldedText(const Note& n);

// The file name without folders and without its last three characters.
// Only ever given valid identifiers.
std::string TitleOf(std::string_view id);

// The folder part of an identifier: everything before its last "/", or ""
// for a note at the top of the notes folder.
std::string FolderOf(std::string_view id);

// ---- Identifiers and file names (pure, never touch the disk) -----------

// Empty when `id` is a valid note identifier, ErrBadPath otherwise.
Result<void> ValidID(std::string_view id);

// Whether `target` is `base` itself or lies below it, compared lexically.
bool within(const std::filesystem::path& base,
            const std::filesystem::path& target);

// The ending of a file name or path: from the last "." of its last element
// on, ASCII letters lower-cased (".md", ".png"); "" when that element has
// no ".".
std::string ExtensionOf(std::string_view name);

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

// ---- Writing files ----------------------------------------------------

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

// ---- The store --------------------------------------------------------

namespace store_internal {
// The notes sharing one title key or path key: the preferred one, and the
// others in order of preference (usually none). Internal to the store.
struct KeySlot {
  NotePtr best;
  std::vector<NotePtr> others;
};
using KeyIndex = std::unordered_map<std::string, KeySlot>;
}  // namespace store_internal

class StoreWatch;  // store_watch.h

// The single note store of the process. Every method is safe to call from
// several threads at once; methods take the store's one lock themselves.
class Store {
 public:
  struct Renamed {
    std::string newID;
    std::vector<std::string> updated;  // notes whose links were rewritten
  };

  explicit Store(std::filesystem::path root);
  ~Store();  // stops the change watcher, if any
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The absolute, link-resolved notes folder.
  const std::string& Root() const { return root_; }

  // Brings the map up to date with the folder. While the change watcher
  // covers the folder, applies the changes it has reported so far (without
  // waiting and without a walk); otherwise rescans when the last scan is
  // more than rescanInterval old.
  void Refresh();

  // Rescans now, whatever the age of the last scan; for tests and
  // benchmarks. Reports the walk's error like OpenStore.
  Result<void> Rescan();

  // Every note, newest first, equal times by identifier in byte order.
  std::vector<NotePtr> All();

  // All's list without copying it, with the change count it belongs to:
  // equal generations mean equal lists.
  struct Listing {
    uint64_t generation = 0;
    std::shared_ptr<const std::vector<NotePtr>> notes;
  };
  Listing Sorted();

  // The change count of the notes after a Refresh; it grows with every
  // change, so an answer made at one generation holds while it stays.
  uint64_t Generation();

  // One note. ErrBadPath for an invalid identifier; ErrTooLarge when its
  // file is there but larger than maxNoteSize (so no note); ErrNotFound
  // otherwise.
  Result<NotePtr> Get(std::string_view id);

  // For every tag, the number of notes that carry it.
  std::unordered_map<std::string, int> Tags();

  // Tags with the generation they were counted at.
  struct TagCounts {
    uint64_t generation = 0;
    std::unordered_map<std::string, int> counts;
  };
  TagCounts CountTags();

  // ---- Change feed ----
  // Every change of the map moves the generation on by one and is recorded
  // as one Change; the most recent kMaxChanges are kept. Changes made by the
  // first scan are not recorded. Safe from any thread.
  struct Change {
    enum class Kind { kAdded, kChanged, kRemoved };
    uint64_t generation = 0;  // the generation this change made
    Kind kind = Kind::kAdded;
    std::string id;
    bool operator==(const Change&) const = default;
  };
  static constexpr size_t kMaxChanges = 4096;

  // Waits until the generation differs from `seen` or `timeout` has passed,
  // and returns the generation then. Brings the map up to date first (like
  // Refresh), so a change already on disk returns at once. While the
  // watcher covers the folder, the wait sleeps until a change is applied;
  // without it (the fallback), the folder is rescanned by the Refresh rule
  // about once per rescanInterval while someone waits. When given,
  // `give_up` is asked about every kGiveUpEvery (outside the store's lock),
  // and the wait ends as soon as it says true.
  static constexpr std::chrono::milliseconds kGiveUpEvery{200};
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout,
                         const std::function<bool()>& give_up = {});

  // Ends every WaitForChange at once, now and later, each returning the
  // generation as it is: for quitting, so that no waiting request holds up
  // the end of the program.
  void WakeWaiters();

  // The changes made after `generation`, oldest first; empty when
  // `generation` is the current one. nullopt when the log no longer reaches
  // back that far (or `generation` lies ahead): reload everything then.
  // Reads the map as it is, without a Refresh.
  std::optional<std::vector<Change>> ChangesSince(uint64_t generation);

  // The absolute path of a valid identifier whose location is safe (inside
  // the folder, not through links leading out, not itself a link);
  // ErrBadPath otherwise. Looks at the disk but never creates anything.
  Result<std::string> fullPath(std::string_view id) const;

  // A free identifier for a new note `title` in `folder` ("" = top).
  // ErrBadPath, ErrExists, or an error of fullPath. Reserves nothing.
  Result<std::string> UniqueID(std::string_view folder, std::string_view title);

  // Writes `body` as the note's whole text. With `expected`, refuses with
  // ErrConflict when the file changed since that modification time (or, at
  // the same time, no longer holds what the store last read or wrote, or
  // the watcher saw another program change it without moving that time; the
  // latter refuses one save only). ErrTooLarge, ErrBadPath, ErrConflict or a
  // file-system error. The body is taken over: a large one becomes the
  // stored note's text without a copy.
  Result<NotePtr> Save(std::string_view id, std::string body,
                       std::optional<Time> expected);

  // Writes `body` as the note `id` only where there is no file: how the
  // page puts back the text of a note whose file went away while it was
  // open. A file found there, come back or too large to be a note, is left
  // as it is: ErrConflict (the store then shows what it holds). Otherwise
  // the errors of Save.
  Result<NotePtr> Restore(std::string_view id, std::string body);

  // Creates a new note named from `title` in `folder` with exactly `body`.
  // Never replaces an existing file: a name taken meanwhile moves on to the
  // next free number. Errors of UniqueID and Save.
  Result<NotePtr> Create(std::string_view folder, std::string_view title,
                         std::string_view body);

  // Moves the note file into ".trash" and drops the note from the map.
  // ErrBadPath, ErrNotFound (also for anything but a regular file, such as
  // a folder named like a note) or a file-system error.
  Result<void> Delete(std::string_view id);

  // Stores an imported text as a new note (newlines normalised) named from
  // `name` without its extension; returns the new identifier.
  Result<std::string> Import(std::string_view folder, std::string_view name,
                             std::string_view body);

  // The note a link target names (by title or by path), or nullptr.
  NotePtr Resolve(std::string_view target);

  // The notes other than `id` with a wiki link resolving to `id`, newest
  // first.
  std::vector<NotePtr> Backlinks(std::string_view id);

  // Renames the note's file from `title` in the same folder and rewrites
  // wiki links so that each reaches the note it reached before: links to
  // this note (its own included) get the new name, in the form written
  // where that still reaches it, else with or without the folder; links
  // whose name the new one takes from another note get that note's folder.
  // The renamed entry holds what the file holds. `updated` lists the other
  // notes rewritten, newest first; a note edited meanwhile keeps its links.
  // ErrBadPath, ErrNotFound, ErrExists (the name is taken, or no form of
  // link could tell the note from another one of the same name; nothing
  // moves then) or a file-system error.
  Result<Renamed> Rename(std::string_view id, std::string_view title);

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(
      const std::filesystem::path& dir);
  friend class StoreWatch;

  Result<void> scanLocked();

  // Save with the write mode of the final step; Create uses kCreateOnly.
  Result<NotePtr> saveImpl(std::string_view id, std::string body,
                           std::optional<Time> expected, WriteMode mode);

  // Puts `note` into the map and the indexes, replacing a note with its
  // identifier; dropLocked removes one. Each moves the generation on,
  // records the change and wakes WaitForChange. The caller holds mu_.
  void putLocked(NotePtr note);
  void dropLocked(const std::string& id);
  // Takes the note `id` out of the map and the indexes without counting a
  // change; returns it, or null when the map has no such note.
  NotePtr unindexLocked(const std::string& id);
  // Counts one change of the map and records it in the change log.
  void changedLocked(Change::Kind kind, const std::string& id);
  // Reads the note file at `path` again and puts what it holds into the
  // map, so that a refused save makes the other program's version visible
  // at once. Leaves the map as it was when the file cannot be read.
  void reloadLocked(const std::string& id, const std::string& path);
  using KeyIndex = store_internal::KeyIndex;
  // The note registered under `key` in `index` that is preferred, or null.
  static const NotePtr* bestLocked(const KeyIndex& index,
                                   const std::string& key);

  const std::string root_;
  std::mutex mu_;
  // Keyed by views of each note's own ID, which lives as long as the entry.
  std::unordered_map<std::string_view, NotePtr> notes_;
  std::chrono::steady_clock::time_point lastScan_;
  // The notes of notes_ in All's order, kept until the map changes, so that
  // listing a large folder does not sort it on every request.
  std::shared_ptr<const std::vector<NotePtr>> sorted_;
  uint64_t generation_ = 0;  // counts changes of notes_
  // Tag -> notes of notes_ carrying it, kept by putLocked and dropLocked.
  std::unordered_map<std::string, int> tagCounts_;

  // Link resolution indexes, changed together with notes_ under mu_ so that
  // a link resolves without visiting every note. Title key and path key ->
  // the notes carrying that key (path keys only of notes in a folder: a
  // path target always holds a "/"); link key (a link target in comparison
  // form) -> the notes holding a link with that key.
  KeyIndex byTitle_;
  KeyIndex byPath_;
  std::unordered_map<std::string, std::vector<const Note*>> linkers_;

  // The change log (see ChangesSince): it holds every change made after
  // generation changesFrom_. Off during the first scan.
  std::deque<Change> changes_;
  uint64_t changesFrom_ = 0;
  bool recording_ = false;
  std::condition_variable changed_;  // notified with every change
  bool wakeAll_ = false;             // set by WakeWaiters, for good

  // Notes that another program changed without moving their modification
  // time, as the watcher read them: a save giving that time cannot tell
  // which version its writer saw, so the first one after such an edit is a
  // conflict.
  std::unordered_set<std::string> sameTimeEdits_;

  // Follows the folder's changes; null for a store made without OpenStore.
  // Declared last so that its thread stops before the rest goes away.
  std::unique_ptr<StoreWatch> watch_;
};

// Creates the folder `dir` if missing, resolves its path and reads every
// note. A failure to create or read the folder is returned as the error.
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir);

}  // namespace quirelle
