// Following the notes folder as other programs change it: one inotify watch
// per folder that the scan enters, and the changes those watches report
// handed to the store, so that a read sees another program's edit without
// a walk of the whole folder. Where the watcher cannot cover the folder (no
// inotify, the watch limit, the notes folder itself moved or removed) it
// says so once on standard error and the store falls back to its periodic
// rescan (Store::Refresh). The watcher reads files; the store decides what
// goes into its map.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "note_files.h"

namespace quirelle {

class Store;

// The store as its watcher sees it; Store implements it. Each method takes
// the store's lock itself: call none with it held.
class WatchTarget {
 public:
  // The version of the note `id` the store holds, or nullopt for none.
  virtual std::optional<FileVersion> HeldVersion(const std::string& id) = 0;
  // The identifiers of every note the store holds.
  virtual std::vector<std::string> HeldIDs() = 0;
  // Puts one batch into the map under the store's lock: the notes in the
  // folders `gone` are dropped (or looked at again where a folder of that
  // name is there again), `reads` are put in or dropped. Returns the notes
  // whose files were replaced since they were read, to be read again
  // outside the lock; with `last_round`, reads those under the lock and
  // returns none.
  virtual std::vector<std::string> ApplyWatched(
      const std::vector<std::string>& gone, std::vector<NoteRead>& reads,
      bool last_round) = 0;
  // Events were lost: the store rescans the folder.
  virtual void RescanWatched() = 0;
  // The watcher no longer covers the folder: the next read rescans it, and
  // waiters for a change look by themselves.
  virtual void WatchLost() = 0;

 protected:
  ~WatchTarget() = default;
};

// Lock order: the watcher's own mutex first, then the store's lock. The
// watcher reads files under its own mutex only; the store takes its lock
// within each WatchTarget call, just to look at or put into its map.
class StoreWatch {
 public:
  // Watches every folder of the notes folder `root` that the scan enters,
  // reporting to `store`, which must outlive the watcher. Call before the
  // first scan. Never fails: when the folder cannot be watched, says why
  // once on standard error and is not healthy.
  static std::unique_ptr<StoreWatch> Start(WatchTarget& store,
                                           const std::string& root);
  ~StoreWatch();  // stops the thread of Follow
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // Starts a thread that applies events as they arrive (after a short
  // pause that lets a burst settle), so that the map follows the folder
  // while nobody reads. Call once, after the first scan.
  void Follow();

  // Reads the events that have arrived, without waiting, and hands what
  // they changed to the store: notes written, created or moved in are read
  // again, notes gone are dropped, new folders are watched and walked. After
  // lost events the whole folder is rescanned once and every note's bytes are
  // compared with those the store read. Returns whether the watcher still
  // covers the folder; false means the periodic rescan is in charge. The caller
  // must not hold the store's lock.
  bool Apply();

  // Whether the watcher covers the folder. Safe from any thread.
  bool healthy() const { return healthy_.load(); }

  // Test seams. With a limit, adding a watch fails as at the system's
  // watch limit once `watches` more watches have been added by this
  // process; -1 removes the limit.
  static void SetWatchLimitForTesting(int watches);
  // While `lose` is set, the store's watcher discards the events it reads,
  // as a full event queue would; clearing it reports the queue's overflow.
  static void LoseEventsForTesting(Store& store, bool lose);

  // What one look at the events found (store_watch.cc).
  struct Batch;

 private:
  StoreWatch(WatchTarget& store, const std::string& root);
  void run();
  void drainLocked(Batch& batch);
  void handleLocked(uint32_t mask, int wd, std::string_view name, Batch& batch);
  // Adds a watch for the folder `rel` and every folder below it that the
  // scan enters, reading the note files met when `found` is given. False
  // when the watcher had to give up (it has fallen back then).
  bool watchTreeLocked(const std::string& rel, std::vector<NoteRead>* found);
  // Adds the watch of one folder; `wd` is -1 when the folder cannot be
  // watched because it is gone or unreadable (then the scan skips it too).
  bool addWatchLocked(const std::string& rel, int& wd);
  void unwatchTreeLocked(const std::string& rel);
  void forgetLocked(int wd);
  void overflowLocked();
  void fallBackLocked(int reason, const std::string& message);
  void sayOnceLocked(int reason, const std::string& message);

  WatchTarget& store_;
  const std::string root_;
  int fd_ = -1;    // the inotify instance
  int stop_ = -1;  // an eventfd that tells the thread to end
  std::thread thread_;
  std::atomic<bool> healthy_{false};

  std::mutex mu_;  // guards everything below, and serialises Apply
  std::unordered_map<int, std::string> wds_;  // watch -> folder ("" = top)
  std::map<std::string, int> dirs_;           // folder -> watch
  int rootWd_ = -1;
  unsigned said_ = 0;  // the reasons already said on the console
  bool losing_ = false;
  bool overflowDue_ = false;
};

}  // namespace quirelle
