// The note store: the notes folder and the in-memory index of every note in
// it, saving with the conflict test, deleting to the trash, importing
// texts, link resolution, backlinks, renaming and the change feed. It holds
// the lock that serialises the index (note_index.h) and the files
// (note_files.h), and the change watcher (store_watch.h). The store reads
// and writes only inside its folder; rendering, search and HTTP are other
// modules' business.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "history.h"
#include "note.h"
#include "note_files.h"
#include "note_graph.h"
#include "note_index.h"
#include "store_watch.h"

namespace quirelle {

// The least age of the last scan before Refresh scans again.
inline constexpr std::chrono::seconds rescanInterval{1};

class Store;

// What opening the store did besides reading the notes.
struct OpenReport {
  // Temporary files of interrupted saves removed (see kStaleTempAge).
  int removedTemps = 0;
};

// Creates the folder `dir` if missing, resolves its path and reads every
// note, removing the temporary files that interrupted saves left behind
// (counted in `report` when given). A failure to create or read the folder
// is returned as the error.
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir,
                                         OpenReport* report = nullptr);

// The single note store of the process. Every method is safe to call from
// several threads at once; methods take the store's one lock themselves.
class Store : private WatchTarget {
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
  using Change = NoteChange;
  static constexpr size_t kMaxChanges = NoteIndex::kMaxChanges;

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

  // ---- The link graph ----
  // Built at most once per generation and shared by the calls made at it;
  // the store's lock is held only while it is built or fetched, never while
  // a view is ranked.

  // A neighbourhood meeting more nodes than this is cut from the whole
  // graph instead of walked on the index.
  static constexpr size_t kNeighbourhoodWalkLimit = 20000;
  // Notes replaced by patches to the graph, and the size of their texts
  // (which the graph keeps), before it is built anew.
  static constexpr size_t kMaxPatchedNotes = 4096;
  static constexpr size_t kMaxPatchedBytes = 64 << 20;

  // The notes and missing targets within `depth` links of the note `id`
  // (see Neighbourhood in note_graph.h): cut from the whole graph when it
  // is built for this generation, else walked on the index under the lock
  // (see WalkNeighbourhood). ErrBadPath for an invalid identifier,
  // ErrNotFound when there is no such note.
  Result<GraphView> Neighbourhood(std::string_view id, int depth, size_t max);
  // The notes `keep` accepts and the missing targets they link to (see
  // FolderGraph in note_graph.h); `keep` is called outside the lock.
  GraphView FolderGraph(const NoteFilter& keep, size_t max);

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

  // Keeps earlier versions in `history` from now on (null: none): the
  // version held before a save replaces it (the first save after a pause,
  // then at most one every few minutes), before an overwrite after a
  // conflict, a rename, a delete or a rewrite of its links, and before
  // another program's change or removal is taken in.
  void UseHistory(std::shared_ptr<History> history);
  std::shared_ptr<History> history();

  // The change watcher, or null for a store made without OpenStore; for
  // tests.
  StoreWatch* watch() const { return watch_.get(); }

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(
      const std::filesystem::path& dir, OpenReport* report);

  // Brings the map up to date with the folder; `remove_stale_temps` on the
  // first scan only.
  Result<ScanReport> scanLocked(bool remove_stale_temps = false);

  // Save with the write mode of the final step; Create uses kCreateOnly.
  // `links` marks a rewrite of links by a rename, kept in the history as
  // such.
  Result<NotePtr> saveImpl(std::string_view id, std::string body,
                           std::optional<Time> expected, WriteMode mode,
                           bool links = false);
  // Another program's version replaces (`incoming`) or removes (null) the
  // note `id`: the text held goes into the history first.
  void keepOutsideLocked(std::string_view id, const Note* incoming);
  // A save is about to replace the file at `path` with `bytes`: keeps the
  // text held (or, after a conflict, on disk) where the rules say so.
  void keepReplacedLocked(std::string_view id, const std::string& path,
                          std::string_view bytes, std::optional<Time> expected,
                          bool links);

  // Put `note` into the index, replacing a note with its identifier, or
  // drop one; each change wakes WaitForChange. The caller holds mu_.
  void putLocked(NotePtr note);
  // The link graph of the index as it is now: when the generation moved on
  // since the last one, patched where only notes' texts changed, else
  // built anew.
  std::shared_ptr<const LinkGraph> linkGraphLocked();
  // The last graph patched to the index as it is now, or null when the
  // changes since are not all new texts of notes (see PatchLinkGraph).
  std::shared_ptr<const LinkGraph> patchedGraphLocked();
  void dropLocked(std::string_view id);
  // Reads the note file at `path` again and puts what it holds into the
  // map, so that a refused save makes the other program's version visible
  // at once. Leaves the map as it was when the file cannot be read.
  void reloadLocked(const std::string& id, const std::string& path);

  // What the watcher asks (see WatchTarget).
  std::optional<FileVersion> HeldVersion(const std::string& id) override;
  std::vector<std::string> HeldIDs() override;
  std::vector<std::string> ApplyWatched(const std::vector<std::string>& gone,
                                        std::vector<NoteRead>& reads,
                                        bool last_round) override;
  void RescanWatched() override;
  void WatchLost() override;
  // Puts one read of the watcher's into the map. Files replaced meanwhile
  // are put into `again` to be read anew outside the lock, or read at once
  // when it is null.
  void applyReadLocked(NoteRead& read, std::vector<std::string>* again);
  void readAgainLocked(const std::string& id, std::vector<std::string>* again);

  const std::string root_;
  std::mutex mu_;  // guards everything below but watch_
  NoteIndex index_;
  std::chrono::steady_clock::time_point lastScan_;
  std::condition_variable changed_;  // notified with every change
  bool wakeAll_ = false;             // set by WakeWaiters, for good

  // Notes that another program changed without moving their modification
  // time, as the watcher read them: a save giving that time cannot tell
  // which version its writer saw, so the first one after such an edit is a
  // conflict.
  std::unordered_set<std::string> sameTimeEdits_;

  std::shared_ptr<History> history_;  // null when versions are not kept
  // The link graph of the index at generation graphGeneration_, or null.
  std::shared_ptr<const LinkGraph> graph_;
  uint64_t graphGeneration_ = 0;

  // Follows the folder's changes; null for a store made without OpenStore.
  // Declared last so that its thread stops before the rest goes away.
  std::unique_ptr<StoreWatch> watch_;
};

}  // namespace quirelle
