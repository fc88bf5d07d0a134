// The change watcher (store_watch.h): inotify watches, events, reading the
// files they name outside the store's lock.
#include "store_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>

#include "store.h"
#include "text.h"

namespace quirelle {

namespace {

// What each folder's watch reports. IN_MODIFY comes with every write and
// only marks the note for reading again, like the IN_CLOSE_WRITE that ends
// the write; IN_ATTRIB brings a changed modification time (touch) or
// permissions. IN_EXCL_UNLINK keeps files already removed from the folder
// quiet; IN_ONLYDIR and IN_DONT_FOLLOW watch nothing but a real folder.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A burst of events (an editor's save is several, a copied folder many)
// settles this long before the watcher's thread applies it.
constexpr int kSettleMs = 30;

// How often a batch reads a file replaced under its hands outside the
// store's lock before reading it under the lock.
constexpr int kRereadRounds = 4;

// The reasons said on the console, each once.
enum Reason : unsigned {
  kNoInotify = 1,
  kWatchLimit = 2,
  kOverflow = 4,
  kRootLost = 8,
  kOtherFailure = 16,
};

std::atomic<int> watch_limit{-1};
std::atomic<int> watches_added{0};

}  // namespace

// The changes that one look at the event queue found.
struct StoreWatch::Batch {
  std::vector<std::string> files;  // notes written, created, moved or gone
  std::vector<std::string> gone;   // folders that left or turned unreadable
  std::vector<std::string> walk;   // folders that arrived or turned readable
  bool overflow = false;
};

// ---- Starting and stopping --------------------------------------------

StoreWatch::StoreWatch(WatchTarget& store, const std::string& root)
    : store_(store), root_(root) {}

std::unique_ptr<StoreWatch> StoreWatch::Start(WatchTarget& store,
                                              const std::string& root) {
  std::unique_ptr<StoreWatch> w(new StoreWatch(store, root));
  std::lock_guard lock(w->mu_);
  w->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ >= 0) w->stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->fd_ < 0 || w->stop_ < 0) {
    int err = errno;
    std::string message =
        "Quirelle: cannot follow changes in the notes folder (" +
        ErrnoText(err) + "); it is read again at most once a second instead.";
    if (err == EMFILE) {
      message +=
          " Too many programs watch folders: raise the setting "
          "fs.inotify.max_user_instances.";
    }
    w->sayOnceLocked(kNoInotify, message);
    return w;
  }
  w->healthy_ = true;
  (void)w->watchTreeLocked("", nullptr);
  return w;
}

StoreWatch::~StoreWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (stop_ >= 0) close(stop_);
  if (fd_ >= 0) close(fd_);
}

void StoreWatch::Follow() {
  if (!healthy_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void StoreWatch::run() {
  while (true) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    struct pollfd stop = {stop_, POLLIN, 0};
    if (poll(&stop, 1, kSettleMs) != 0) return;  // asked to end
    // After a fallback the periodic rescan of Refresh is in charge.
    if (!Apply()) return;
  }
}

// ---- Reading events ---------------------------------------------------

bool StoreWatch::Apply() {
  std::lock_guard lock(mu_);
  if (!healthy_) return false;
  Batch batch;
  drainLocked(batch);
  if (!healthy_) return false;
  if (batch.overflow) {
    overflowLocked();
    if (!healthy_) return false;
    // The rescan read the files whose time or size changed; one rewritten
    // keeping both is known by its bytes alone. So every note is read
    // again, as its own event would have it read: outside the store's lock,
    // a note built only for bytes whose hash differs from the store's. That
    // costs about what the first scan costs, on a rare overflow.
    batch = Batch{};
    batch.files = store_.HeldIDs();
  }
  if (batch.files.empty() && batch.gone.empty() && batch.walk.empty()) {
    return true;
  }
  // Read outside the store's lock: readers of the map do not wait for the
  // disk. A folder is watched before it is listed, so whatever changes in
  // it after the listing comes as an event of its own.
  std::vector<NoteRead> reads;
  for (const std::string& rel : batch.walk) {
    if (!watchTreeLocked(rel, &reads)) return false;
  }
  std::sort(batch.files.begin(), batch.files.end());
  batch.files.erase(std::unique(batch.files.begin(), batch.files.end()),
                    batch.files.end());
  // Whether the store holds the very bytes read: then no note is built (the
  // store's own save comes back as an event, and building a large note
  // costs more than reading it). The store's lock is taken for a moment per
  // file read, after this watcher's own lock, as everywhere.
  const std::function<bool(const std::string&, const FileVersion&)> known =
      [this](const std::string& id, const FileVersion& version) {
        std::optional<FileVersion> held = store_.HeldVersion(id);
        return held && *held == version;
      };
  NoteReadOptions options;
  options.known = &known;
  for (const std::string& id : batch.files) {
    reads.push_back(ReadNoteAt(root_, id, options));
  }
  std::vector<std::string> again =
      store_.ApplyWatched(batch.gone, reads, false);
  // Files replaced since they were read (by a save of the store's own, most
  // often) are read again outside the store's lock too, so that saves and
  // readers do not wait for the disk; after a few rounds, under it.
  for (int round = 1; !again.empty(); ++round) {
    reads.clear();
    for (const std::string& id : again) {
      reads.push_back(ReadNoteAt(root_, id, options));
    }
    again = store_.ApplyWatched({}, reads, round >= kRereadRounds);
  }
  return true;
}

void StoreWatch::drainLocked(Batch& batch) {
  alignas(struct inotify_event) char buf[65536];
  while (healthy_) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more has arrived
    if (losing_) continue;
    for (char* p = buf; p < buf + n && healthy_;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      std::string_view name = ev->len > 0 ? std::string_view(ev->name) : "";
      handleLocked(ev->mask, ev->wd, name, batch);
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  if (overflowDue_ && !losing_) {
    overflowDue_ = false;
    batch.overflow = true;
  }
}

void StoreWatch::handleLocked(uint32_t mask, int wd, std::string_view name,
                              Batch& batch) {
  if (mask & IN_Q_OVERFLOW) {
    batch.overflow = true;
    return;
  }
  auto found = wds_.find(wd);
  if (found == wds_.end()) return;  // a watch already let go
  if (wd == rootWd_ &&
      (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
    fallBackLocked(kRootLost,
                   "Quirelle: the notes folder " + root_ +
                       " was moved or removed; it is no longer followed, and "
                       "read again at most once a second instead.");
    return;
  }
  if (mask & IN_IGNORED) {  // the folder is gone, or unwatched by us
    forgetLocked(wd);
    return;
  }
  // A folder that moved or went away is reported by its parent as well,
  // with its name.
  if (name.empty() || name.front() == '.') return;  // hidden: never notes
  const std::string child = ChildPath(found->second, name);
  if (!(mask & IN_ISDIR)) {
    // The note itself, or whatever now carries its name: a folder, a link.
    if (ValidID(child)) batch.files.push_back(child);
    return;
  }
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    unwatchTreeLocked(child);
    batch.gone.push_back(child);
  }
  if (mask & (IN_CREATE | IN_MOVED_TO)) batch.walk.push_back(child);
  if (mask & IN_ATTRIB) {
    // Only a change of what the scan can enter matters (a sync tool sets
    // the times of every folder it fills).
    const bool watched = dirs_.contains(child);
    const std::string path = root_ + "/" + child;
    const bool open =
        faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
    if (watched && !open) {
      unwatchTreeLocked(child);
      batch.gone.push_back(child);
    } else if (!watched && open) {
      batch.walk.push_back(child);
    }
  }
}

// ---- Watches ----------------------------------------------------------

bool StoreWatch::watchTreeLocked(const std::string& rel,
                                 std::vector<NoteRead>* found) {
  int wd;
  if (!addWatchLocked(rel, wd)) return false;
  if (wd < 0) return true;
  const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // gone again, or unreadable: nothing to see
  // The walk of the scan, with a watch added to each folder before it is
  // listed. Watching alone needs only the folders: files cost no more than
  // their directory entry then.
  bool ok = true;
  FolderVisitor visitor;
  visitor.folder = [&](const WalkEntry& entry) {
    int sub_wd;
    if (!addWatchLocked(entry.rel, sub_wd)) {
      ok = false;
      return WalkNext::kStop;
    }
    return sub_wd < 0 ? WalkNext::kSkip : WalkNext::kGoOn;
  };
  if (found != nullptr) {
    visitor.file = [&](WalkEntry& entry) {
      if (ValidID(entry.rel)) {
        found->push_back(
            ReadNoteFile(entry.dirFd, entry.name, std::move(entry.rel)));
      }
      return WalkNext::kGoOn;
    };
  }
  WalkFolder(fd, rel, visitor);
  return ok;
}

bool StoreWatch::addWatchLocked(const std::string& rel, int& wd) {
  wd = -1;
  const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
  int err = 0;
  int limit = watch_limit.load();
  if (limit >= 0 && watches_added.load() >= limit) {
    err = ENOSPC;
  } else {
    wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) {
      err = errno;
    } else {
      ++watches_added;
    }
  }
  if (err == 0) {
    // A folder moved within the notes folder keeps its watch under its new
    // name; a name held by an older watch lets that one go.
    if (auto old = wds_.find(wd); old != wds_.end() && old->second != rel) {
      if (auto d = dirs_.find(old->second); d != dirs_.end() && d->second == wd)
        dirs_.erase(d);
    }
    if (auto d = dirs_.find(rel); d != dirs_.end() && d->second != wd) {
      inotify_rm_watch(fd_, d->second);
      wds_.erase(d->second);
    }
    wds_[wd] = rel;
    dirs_[rel] = wd;
    if (rel.empty()) rootWd_ = wd;
    return true;
  }
  wd = -1;
  if (err == ENOSPC) {
    fallBackLocked(
        kWatchLimit,
        "Quirelle: the notes folder has more folders than the system lets a "
        "user watch (the setting fs.inotify.max_user_watches); changes are "
        "found by reading the folder again at most once a second instead. "
        "To follow every folder, raise the limit, for example with: sudo "
        "sysctl fs.inotify.max_user_watches=524288");
    return false;
  }
  // Gone or unreadable: the scan skips such a folder with all it holds.
  if (!rel.empty() &&
      (err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP)) {
    return true;
  }
  fallBackLocked(kOtherFailure,
                 "Quirelle: cannot follow changes in " + path + " (" +
                     ErrnoText(err) +
                     "); the notes folder is read again at most once a second "
                     "instead.");
  return false;
}

void StoreWatch::unwatchTreeLocked(const std::string& rel) {
  // The folder and, in byte order, the names between "rel/" and "rel0"
  // ("0" follows "/"): everything below it.
  std::vector<int> gone;
  if (auto d = dirs_.find(rel); d != dirs_.end()) gone.push_back(d->second);
  auto first = dirs_.lower_bound(rel + "/");
  auto last = dirs_.lower_bound(rel + "0");
  for (auto it = first; it != last; ++it) gone.push_back(it->second);
  for (int wd : gone) {
    // A folder moved out still exists: its watch must not go on reporting.
    inotify_rm_watch(fd_, wd);
    forgetLocked(wd);
  }
}

void StoreWatch::forgetLocked(int wd) {
  auto it = wds_.find(wd);
  if (it == wds_.end()) return;
  if (auto d = dirs_.find(it->second); d != dirs_.end() && d->second == wd) {
    dirs_.erase(d);
  }
  wds_.erase(it);
}

// ---- Lost events and fallback -----------------------------------------

void StoreWatch::overflowLocked() {
  sayOnceLocked(kOverflow,
                "Quirelle: too many changes at once for the change watcher "
                "(its event queue overflowed); reading the whole notes folder "
                "again. Raising the setting fs.inotify.max_queued_events "
                "makes this rarer.");
  // Folders may have moved unseen: watch everything afresh, then rescan,
  // so that nothing changed meanwhile is missed.
  for (const auto& [wd, rel] : wds_) inotify_rm_watch(fd_, wd);
  wds_.clear();
  dirs_.clear();
  rootWd_ = -1;
  if (!watchTreeLocked("", nullptr)) return;
  store_.RescanWatched();
}

void StoreWatch::fallBackLocked(int reason, const std::string& message) {
  if (!healthy_) return;
  healthy_ = false;
  sayOnceLocked(reason, message);
  // Give the watches back to the system.
  for (const auto& [wd, rel] : wds_) inotify_rm_watch(fd_, wd);
  wds_.clear();
  dirs_.clear();
  rootWd_ = -1;
  // Changes may have gone unseen: the next Refresh walks the folder.
  store_.WatchLost();
}

void StoreWatch::sayOnceLocked(int reason, const std::string& message) {
  if (said_ & static_cast<unsigned>(reason)) return;
  said_ |= static_cast<unsigned>(reason);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// ---- Test seams -------------------------------------------------------

void StoreWatch::SetWatchLimitForTesting(int watches) {
  watches_added = 0;
  watch_limit = watches;
}

void StoreWatch::LoseEventsForTesting(Store& store, bool lose) {
  StoreWatch* watch = store.watch();
  if (watch == nullptr) return;
  std::lock_guard lock(watch->mu_);
  watch->losing_ = lose;
  if (!lose) watch->overflowDue_ = true;
}

}  // namespace quirelle
