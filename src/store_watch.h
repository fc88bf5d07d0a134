// Following the notes folder as other programs change it: one inotify watch
// per folder that the scan enters, and the changes those watches report
// applied to the store's map, so that a read sees another program's edit
// without a walk of the whole folder. Where the watcher cannot cover the
// folder (no inotify, the watch limit, the notes folder itself moved or
// removed) it says so once on standard error and the store falls back to
// its periodic rescan (Store::Refresh). Internal to the store.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace quirelle {

// Lock order: the watcher's own mutex first, then the store's mu_. The
// watcher reads files under its own mutex only and takes mu_ just to put
// what it read into the map.
class StoreWatch {
 public:
  // Watches every folder of the store's notes folder that the scan enters.
  // Call before the first scan. Never fails: when the folder cannot be
  // watched, says why once on standard error and is not healthy.
  static std::unique_ptr<StoreWatch> Start(Store& store);
  ~StoreWatch();  // stops the thread of Follow
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // Starts a thread that applies events as they arrive (after a short
  // pause that lets a burst settle), so that the map follows the folder
  // while nobody reads. Call once, after the first scan.
  void Follow();

  // Reads the events that have arrived, without waiting, and applies them
  // to the map: notes written, created or moved in are read again, notes
  // gone are dropped, new folders are watched and walked. After lost events
  // the whole folder is rescanned once and every note's bytes are compared
  // with those the store read. Returns whether the watcher still covers the
  // folder; false means the periodic rescan is in charge. The caller must
  // not hold the store's lock.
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

  // Records of store_watch.cc: what one look at the events found, and one
  // note file as read outside the store's lock.
  struct Batch;
  struct FileRead;

 private:
  explicit StoreWatch(Store& store);
  void run();
  void drainLocked(Batch& batch);
  void handleLocked(uint32_t mask, int wd, std::string_view name, Batch& batch);
  // Adds a watch for the folder `rel` and every folder below it that the
  // scan enters, reading the note files met when `found` is given. False
  // when the watcher had to give up (it has fallen back then).
  bool watchTreeLocked(const std::string& rel, std::vector<FileRead>* found);
  bool walkLocked(int dir_fd, const std::string& rel,
                  std::vector<FileRead>* found);
  // Adds the watch of one folder; `wd` is -1 when the folder cannot be
  // watched because it is gone or unreadable (then the scan skips it too).
  bool addWatchLocked(const std::string& rel, int& wd);
  void unwatchTreeLocked(const std::string& rel);
  void forgetLocked(int wd);
  void overflowLocked();
  void fallBackLocked(int reason, const std::string& message);
  void sayOnceLocked(int reason, const std::string& message);
  // Puts what was read into the map; the store's lock is held. Files
  // replaced since they were read are put into `again` to be read anew
  // outside the lock, or read at once when it is null.
  void applyLocked(const std::vector<std::string>& gone,
                   std::vector<FileRead>& reads,
                   std::vector<std::string>* again = nullptr);
  void applyReadLocked(FileRead& read,
                       std::vector<std::string>* again = nullptr);
  // Whether the store's note `id` is the file read at this time, size and
  // hash of its bytes.
  bool holdsLocked(const std::string& id, Time mod_time, int64_t size,
                   uint64_t hash) const;
  // Reads `id` again: into `again` to be read after the lock, or at once
  // when it is null.
  void readAgainLocked(const std::string& id, std::vector<std::string>* again);

  Store& store_;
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
