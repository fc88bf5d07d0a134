// Earlier versions of notes, kept as plain files outside the notes folder
// before anything replaces what the store held: a save, another program's
// change, a rename, a delete, a link rewrite, an overwrite after a
// conflict. One folder per note identifier below the history folder, one
// file per version named "<UTC time> <why>.md". Thinned in the background
// by age and by a cap on the total size. Knows nothing of the store's lock.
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
#include <thread>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "note.h"

namespace quirelle {

// Why a version was kept; its name is the last word of the version's file
// name.
enum class KeptBecause {
  kSave,      // the page saved over it
  kOutside,   // another program changed or removed the file
  kRename,    // the note was renamed (kept under the old identifier)
  kDelete,    // the note was deleted (it is in the trash as well)
  kLinks,     // another note's rename rewrote its links
  kConflict,  // the page overwrote it after a conflict ("Keep mine")
};
std::string_view ReasonName(KeptBecause why);

// One kept version.
struct Version {
  std::string id;    // the identifier it was kept under
  std::string name;  // its file name in that identifier's folder
  Time time;         // when it was kept
  int64_t size = 0;
  std::string reason;  // ReasonName of why it was kept
};

// The folder below `base` for the history of the notes folder `root`: its
// last name and a short hash of its whole path, so that a person can tell
// which folder it belongs to and two folders of one name stay apart.
std::filesystem::path HistoryFolderFor(const std::filesystem::path& base,
                                       const std::string& root);

// The history folder used when none is named: $XDG_STATE_HOME/quirelle/
// history, else ~/.local/state/quirelle/history; empty when neither a state
// folder nor a home folder is known.
std::filesystem::path DefaultHistoryBase();

// What History keeps, and for how long.
struct HistoryRules {
  // Every version younger than this is kept.
  std::chrono::hours keepAll{24};
  // Then one an hour up to this age.
  std::chrono::hours hourly{24 * 7};
  // Then one a day up to this age; older ones go.
  std::chrono::hours daily{24 * 90};
  // The most bytes of all versions together; the oldest go first.
  int64_t maxBytes = int64_t{1} << 30;
  // Saves through the page keep a version at most this often per note,
  // except the first save after a pause this long, which always keeps one.
  std::chrono::minutes saveEvery{5};
  // How often thinning runs, the first time one period after opening.
  std::chrono::minutes thinEvery{10};
};

class History {
 public:
  using Clock = std::function<Time()>;

  // The history kept in `dir`, created when missing. `now` is the clock of
  // every rule (the system clock when empty). Thinning runs on a thread of
  // its own, every thinEvery; no thread when `background` is false (tests
  // call Thin themselves). A folder that cannot be created or written is
  // an error.
  static Result<std::unique_ptr<History>> Open(std::filesystem::path dir,
                                               HistoryRules rules = {},
                                               Clock now = {},
                                               bool background = true);
  ~History();  // writes what is still queued, then stops the thread
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }

  // Keeps `body` as a version of `id` now, flushed to stable storage
  // before it returns: for a save, whose new bytes take the name only
  // after this. Safe from any thread. The first failure turns the history
  // off (see Problem): later calls do nothing and succeed, so that no save
  // ever fails or waits because of the history.
  Result<void> Keep(std::string_view id, std::string_view body,
                    KeptBecause why);

  // Keeps `note`'s text as a version of its identifier soon, on the
  // history's own thread (at once when it has none): for changes already
  // made, such as another program's, where the caller holds a lock.
  void KeepLater(NotePtr note, KeptBecause why);

  // Writes what KeepLater queued; for tests and for quitting.
  void Drain();

  // Whether a save of `id` now should keep the version before it: the
  // first save after a pause of saveEvery, then at most one per saveEvery.
  // Marks the save either way.
  bool WantSaveVersion(std::string_view id);

  // The next save of `id` keeps the version before it whatever the pace:
  // the page is putting an earlier version back, and the text that
  // replaces must stay within reach even seconds after the last one kept.
  void KeepNextSave(std::string_view id);

  // Records that the note `from` is now `to`, so that `to`'s versions
  // include those kept under `from`.
  void NoteRenamed(std::string_view from, std::string_view to);

  // The versions of `id`, newest first, with those of the identifiers it
  // had before a rename. Empty when there are none. ErrBadPath for an
  // invalid identifier.
  Result<std::vector<Version>> List(std::string_view id);

  // The text of one version, `name` as List gives it under `id`.
  // ErrBadPath for a malformed identifier or name, ErrNotFound when it is
  // not there (never kept, or thinned away).
  Result<std::string> Read(std::string_view id, std::string_view name);

  // Applies the keeping rules at the clock's time; returns the number of
  // versions removed.
  Result<int> Thin();

  // Why the history is off ("" while it works).
  std::string Problem();

 private:
  History(std::filesystem::path dir, HistoryRules rules, Clock now);
  void run();
  void fail(const Error& err);
  std::vector<std::string> earlierNames(const std::string& id);

  const std::filesystem::path dir_;
  const HistoryRules rules_;
  const Clock now_;

  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::pair<NotePtr, KeptBecause>> queue_;
  struct SaveMark {
    Time lastSave;
    Time lastKept;
  };
  std::unordered_map<std::string, SaveMark> saves_;
  std::string problem_;
  bool stop_ = false;
  bool writing_ = false;  // the thread is writing what it took off queue_
  std::thread thread_;
};

}  // namespace quirelle
