// The change watcher (store_watch.h) and the store's change feed
// (Store::WaitForChange, Store::ChangesSince).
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

#include "store_internal.h"
#include "text.h"

namespace quirelle {

namespace si = store_internal;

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

std::string join(const std::string& rel, std::string_view name) {
  std::string out = rel;
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

std::string errnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU variant
}

// Whether two stat results describe the same version of one file.
bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// The changes that one look at the event queue found.
struct StoreWatch::Batch {
  std::vector<std::string> files;  // notes written, created, moved or gone
  std::vector<std::string> gone;   // folders that left or turned unreadable
  std::vector<std::string> walk;   // folders that arrived or turned readable
  bool overflow = false;
};

// One note file as read outside the store's lock.
struct StoreWatch::FileRead {
  enum State {
    kAbsent,      // not a note (any more): gone, not a regular file, too big
    kUnreadable,  // a note whose bytes cannot be read: keeps its old text
    kRead,
    kKnown,     // the very bytes of the note the store holds: nothing to build
    kReplaced,  // replaced while it was read: to be read again
  };
  std::string id;
  State state = kAbsent;
  struct stat st {};  // of the file read (kRead, kKnown)
  NotePtr note;       // kRead
  int64_t size = 0;   // bytes read (kKnown)
  uint64_t hash = 0;  // their hash (kKnown)
};

namespace {

using FileRead = StoreWatch::FileRead;

// Whether the store holds the note `id` read at this time, size and hash:
// then the read needs no note built (the store's own save comes back as an
// event, and building a large note costs more than reading it).
using KnownTest = std::function<bool(const std::string& id, Time mod_time,
                                     int64_t size, uint64_t hash)>;

// Reads the note candidate `name` in the open folder `dir_fd` as the scan
// does: a regular file, never through a link, at most maxNoteSize bytes,
// newlines normalised.
FileRead readAt(int dir_fd, const char* name, std::string id,
                const KnownTest* known = nullptr) {
  FileRead r;
  r.id = std::move(id);
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_size > maxNoteSize) {
    return r;
  }
  r.state = FileRead::kUnreadable;
  // O_NONBLOCK: a pipe put in the file's place must not stall the watcher.
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return r;
  if (fstat(fd, &r.st) != 0 || !S_ISREG(r.st.st_mode)) {
    close(fd);
    return r;
  }
  auto bytes = si::ReadOpenFile(
      fd, static_cast<size_t>(std::max<off_t>(r.st.st_size, 0)), maxNoteSize);
  close(fd);
  if (!bytes) return r;
  std::string data = std::move(*bytes);
  const size_t got = data.size();
  uint64_t hash = si::HashBytes(data);
  if (known != nullptr &&
      (*known)(r.id, si::ModTimeOf(r.st), static_cast<int64_t>(got), hash)) {
    r.state = FileRead::kKnown;
    r.size = static_cast<int64_t>(got);
    r.hash = hash;
    return r;
  }
  // Bytes another version has replaced meanwhile (a save of the store's own
  // while the store's lock was awaited, most often) are not worth a note.
  struct stat now;
  if (known != nullptr &&
      (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
       !sameVersion(now, r.st))) {
    r.state = FileRead::kReplaced;
    return r;
  }
  std::string body = normalizeNewlines(data);
  r.note = si::BuildNote(r.id, std::move(body), si::ModTimeOf(r.st),
                         static_cast<int64_t>(got), hash);
  r.state = FileRead::kRead;
  return r;
}

// Reads the note `id` below `root`, entering each folder on the way as the
// scan would (never through a link); kAbsent when one cannot be entered.
FileRead readNote(const std::string& root, const std::string& id,
                  const KnownTest* known = nullptr) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  for (size_t slash = id.find('/'); fd >= 0 && slash != std::string::npos;
       slash = id.find('/', start)) {
    std::string part = id.substr(start, slash - start);
    int sub = openat(fd, part.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = sub;
    start = slash + 1;
  }
  if (fd < 0) {
    FileRead absent;
    absent.id = id;
    return absent;
  }
  FileRead r = readAt(fd, id.c_str() + start, id, known);
  close(fd);
  return r;
}

}  // namespace

// ---- Starting and stopping --------------------------------------------

StoreWatch::StoreWatch(Store& store) : store_(store), root_(store.Root()) {}

std::unique_ptr<StoreWatch> StoreWatch::Start(Store& store) {
  std::unique_ptr<StoreWatch> w(new StoreWatch(store));
  std::lock_guard lock(w->mu_);
  w->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ >= 0) w->stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->fd_ < 0 || w->stop_ < 0) {
    int err = errno;
    std::string message =
        "Quirelle: cannot follow changes in the notes folder (" +
        errnoText(err) + "); it is read again at most once a second instead.";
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
    std::lock_guard store_lock(store_.mu_);
    batch.files.reserve(store_.notes_.size());
    for (const auto& [key, note] : store_.notes_) {
      batch.files.push_back(note->ID);
    }
  }
  if (batch.files.empty() && batch.gone.empty() && batch.walk.empty()) {
    return true;
  }
  // Read outside the store's lock: readers of the map do not wait for the
  // disk. A folder is watched before it is listed, so whatever changes in
  // it after the listing comes as an event of its own.
  std::vector<FileRead> reads;
  for (const std::string& rel : batch.walk) {
    if (!watchTreeLocked(rel, &reads)) return false;
  }
  std::sort(batch.files.begin(), batch.files.end());
  batch.files.erase(std::unique(batch.files.begin(), batch.files.end()),
                    batch.files.end());
  // The store's lock is taken for a moment per file read, after this
  // watcher's own lock, as everywhere.
  const KnownTest known = [this](const std::string& id, Time mod_time,
                                 int64_t size, uint64_t hash) {
    std::lock_guard store_lock(store_.mu_);
    return holdsLocked(id, mod_time, size, hash);
  };
  for (const std::string& id : batch.files) {
    reads.push_back(readNote(root_, id, &known));
  }
  std::vector<std::string> again;
  {
    std::lock_guard store_lock(store_.mu_);
    applyLocked(batch.gone, reads, &again);
  }
  // Files replaced since they were read (by a save of the store's own, most
  // often) are read again outside the store's lock too, so that saves and
  // readers do not wait for the disk; after a few rounds, under it.
  for (int round = 1; !again.empty(); ++round) {
    reads.clear();
    for (const std::string& id : again) {
      reads.push_back(readNote(root_, id, &known));
    }
    again.clear();
    std::lock_guard store_lock(store_.mu_);
    applyLocked({}, reads, round < kRereadRounds ? &again : nullptr);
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
  const std::string child = join(found->second, name);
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
                                 std::vector<FileRead>* found) {
  int wd;
  if (!addWatchLocked(rel, wd)) return false;
  if (wd < 0) return true;
  const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // gone again, or unreadable: nothing to see
  return walkLocked(fd, rel, found);
}

// The walk of the scan (Store::scanLocked), with a watch added to each
// folder before it is listed.
bool StoreWatch::walkLocked(int dir_fd, const std::string& rel,
                            std::vector<FileRead>* found) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return true;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // hidden, and "." and ".."
    unsigned char type = entry->d_type;
    // Watching alone needs only the folders: files cost no more than their
    // directory entry then.
    if (found == nullptr && type != DT_DIR && type != DT_UNKNOWN) continue;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : 0;
    }
    std::string id = join(rel, name);
    if (type == DT_DIR) {
      int wd;
      if (!addWatchLocked(id, wd)) {
        ok = false;
        break;
      }
      if (wd < 0) continue;
      int sub = openat(dirfd(dir), name,
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0 && !walkLocked(sub, id, found)) {
        ok = false;
        break;
      }
      continue;
    }
    if (type != DT_REG || found == nullptr || !ValidID(id)) continue;
    found->push_back(readAt(dirfd(dir), name, std::move(id)));
  }
  closedir(dir);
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
                     errnoText(err) +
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
  std::lock_guard store_lock(store_.mu_);
  (void)store_.scanLocked();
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
  std::lock_guard store_lock(store_.mu_);
  store_.lastScan_ = {};
  store_.changed_.notify_all();
}

void StoreWatch::sayOnceLocked(int reason, const std::string& message) {
  if (said_ & static_cast<unsigned>(reason)) return;
  said_ |= static_cast<unsigned>(reason);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// ---- Applying ---------------------------------------------------------

void StoreWatch::applyLocked(const std::vector<std::string>& gone,
                             std::vector<FileRead>& reads,
                             std::vector<std::string>* again) {
  std::unordered_map<std::string_view, FileRead*> by_id;
  for (FileRead& r : reads) by_id[r.id] = &r;  // the later read wins

  if (!gone.empty()) {
    // Notes in a folder that left are dropped; where a folder of that name
    // is there again (moved back, or readable again), each is looked at.
    std::unordered_set<std::string_view> folders(gone.begin(), gone.end());
    std::unordered_map<std::string_view, bool> is_folder;
    std::vector<std::string> drop, check;
    for (const auto& [key, note] : store_.notes_) {
      if (by_id.contains(note->ID)) continue;
      std::string_view id = note->ID;
      for (size_t slash = id.find('/'); slash != std::string_view::npos;
           slash = id.find('/', slash + 1)) {
        std::string_view folder = id.substr(0, slash);
        if (!folders.contains(folder)) continue;
        auto known = is_folder.find(folder);
        if (known == is_folder.end()) {
          struct stat st;
          std::string path = root_ + "/" + std::string(folder);
          bool dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          known = is_folder.emplace(folder, dir).first;
        }
        (known->second ? check : drop).push_back(note->ID);
        break;
      }
    }
    for (const std::string& id : drop) store_.dropLocked(id);
    for (const std::string& id : check) {
      FileRead now = readNote(root_, id);
      applyReadLocked(now);
    }
  }

  for (FileRead& r : reads) {
    if (by_id[r.id] != &r) continue;  // read again later in this batch
    if (r.state == FileRead::kAbsent) {
      if (!store_.notes_.contains(r.id)) continue;
      // A save may have made the file again since it was found missing.
      FileRead now = readNote(root_, r.id);
      applyReadLocked(now);
      continue;
    }
    // A save under the store's lock may have replaced the file since it
    // was read: then the bytes read are stale, and are read again, after
    // this lock when the caller asks for it, else here.
    struct stat st;
    std::string path = root_ + "/" + r.id;
    if (r.state == FileRead::kReplaced ||
        ((r.state == FileRead::kRead || r.state == FileRead::kKnown) &&
         (lstat(path.c_str(), &st) != 0 || !sameVersion(st, r.st)))) {
      readAgainLocked(r.id, again);
      continue;
    }
    applyReadLocked(r, again);
  }
}

bool StoreWatch::holdsLocked(const std::string& id, Time mod_time, int64_t size,
                             uint64_t hash) const {
  auto it = store_.notes_.find(id);
  return it != store_.notes_.end() && it->second->ModTime == mod_time &&
         it->second->Size == size && it->second->diskHash == hash;
}

void StoreWatch::readAgainLocked(const std::string& id,
                                 std::vector<std::string>* again) {
  if (again != nullptr) {
    again->push_back(id);
    return;
  }
  FileRead now = readNote(root_, id);
  applyReadLocked(now);
}

void StoreWatch::applyReadLocked(FileRead& read,
                                 std::vector<std::string>* again) {
  switch (read.state) {
    case FileRead::kAbsent:
      store_.dropLocked(read.id);
      return;
    case FileRead::kUnreadable:
      return;  // a known note keeps its text, as in the scan
    case FileRead::kReplaced:
      readAgainLocked(read.id, again);
      return;
    case FileRead::kKnown: {
      if (holdsLocked(read.id, si::ModTimeOf(read.st), read.size, read.hash)) {
        return;
      }
      // The store's note changed since the read: build the file's own.
      readAgainLocked(read.id, again);
      return;
    }
    case FileRead::kRead:
      break;
  }
  auto it = store_.notes_.find(read.id);
  if (it != store_.notes_.end()) {
    const Note& known = *it->second;
    // The store's own save reports its rename too: nothing changed then.
    if (known.ModTime == read.note->ModTime && known.Size == read.note->Size &&
        known.diskHash == read.note->diskHash) {
      return;
    }
    if (known.ModTime == read.note->ModTime) {
      store_.sameTimeEdits_.insert(read.id);
    }
  }
  store_.putLocked(std::move(read.note));
}

// ---- Test seams -------------------------------------------------------

void StoreWatch::SetWatchLimitForTesting(int watches) {
  watches_added = 0;
  watch_limit = watches;
}

void StoreWatch::LoseEventsForTesting(Store& store, bool lose) {
  if (!store.watch_) return;
  std::lock_guard lock(store.watch_->mu_);
  store.watch_->losing_ = lose;
  if (!lose) store.watch_->overflowDue_ = true;
}

// ---- The store's side -------------------------------------------------

Store::~Store() { watch_.reset(); }

void Store::changedLocked(Change::Kind kind, const std::string& id) {
  sorted_.reset();
  ++generation_;
  if (!recording_) {
    changesFrom_ = generation_;
  } else {
    if (changes_.size() >= kMaxChanges) {
      changesFrom_ = changes_.front().generation;
      changes_.pop_front();
    }
    changes_.push_back(Change{generation_, kind, id});
  }
  changed_.notify_all();
}

uint64_t Store::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout,
                              const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Refresh();
  std::unique_lock lock(mu_);
  while (generation_ == seen && !wakeAll_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (give_up) {
      // Asked outside the lock, every kGiveUpEvery.
      lock.unlock();
      bool stop = give_up();
      lock.lock();
      if (stop || generation_ != seen || wakeAll_) break;
    }
    const auto until =
        give_up ? std::min(deadline, now + kGiveUpEvery) : deadline;
    if (watch_ && watch_->healthy()) {
      // The watcher's thread applies each change and notifies.
      changed_.wait_until(lock, until);
      continue;
    }
    // Nothing reports changes: look again by the Refresh rule.
    changed_.wait_until(lock, std::min(until, now + rescanInterval));
    if (generation_ != seen || wakeAll_) break;
    lock.unlock();
    Refresh();
    lock.lock();
  }
  return generation_;
}

void Store::WakeWaiters() {
  {
    std::lock_guard lock(mu_);
    wakeAll_ = true;
  }
  changed_.notify_all();
}

std::optional<std::vector<Store::Change>> Store::ChangesSince(
    uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation < changesFrom_ || generation > generation_) {
    return std::nullopt;
  }
  auto first = std::upper_bound(
      changes_.begin(), changes_.end(), generation,
      [](uint64_t g, const Change& c) { return g < c.generation; });
  return std::vector<Change>(first, changes_.end());
}

}  // namespace quirelle
