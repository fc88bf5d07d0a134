// The notes folder on disk: the walk, reading note files, the scan with its
// two readers, and the durable file operations.
#include "note_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "large_buffer.h"
#include "text.h"

namespace quirelle {

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// ---- The walk ---------------------------------------------------------

std::string ChildPath(const std::string& rel, std::string_view name) {
  std::string out = rel;
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

namespace {

// Reports or enters one entry of the folder `dir_fd`; `type` is its d_type.
WalkNext visitEntry(int dir_fd, const char* name, unsigned char type,
                    const std::string& rel, const FolderVisitor& visitor) {
  // A walk that wants only folders looks at nothing else.
  if (!visitor.file && type != DT_DIR && type != DT_UNKNOWN) {
    return WalkNext::kGoOn;
  }
  struct stat st;
  const struct stat* looked = nullptr;
  if (type == DT_UNKNOWN) {
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return WalkNext::kGoOn;
    }
    looked = &st;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : 0;
  }
  if (type == DT_DIR) {
    WalkEntry entry{dir_fd, name, ChildPath(rel, name), looked};
    if (visitor.folder) {
      WalkNext next = visitor.folder(entry);
      if (next != WalkNext::kGoOn) return next;
    }
    int sub =
        openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0 && !WalkFolder(sub, entry.rel, visitor)) {
      return WalkNext::kStop;
    }
    return WalkNext::kGoOn;
  }
  if (type != DT_REG || !visitor.file) return WalkNext::kGoOn;  // links too
  WalkEntry entry{dir_fd, name, ChildPath(rel, name), looked};
  return visitor.file(entry) == WalkNext::kStop ? WalkNext::kStop
                                                : WalkNext::kGoOn;
}

}  // namespace

bool WalkFolder(int dir_fd, const std::string& rel,
                const FolderVisitor& visitor) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return true;
  }
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;  // sorted walks only
  bool go_on = true;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') {  // hidden, and "." and ".."
      if (visitor.hidden && std::strcmp(name, ".") != 0 &&
          std::strcmp(name, "..") != 0) {
        visitor.hidden(dirfd(dir), name);
      }
      continue;
    }
    if (visitor.sorted) {
      items.push_back({name, entry->d_type});
    } else if (visitEntry(dirfd(dir), name, entry->d_type, rel, visitor) ==
               WalkNext::kStop) {
      go_on = false;
      break;
    }
  }
  if (visitor.sorted) {
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    for (const Item& item : items) {
      if (visitEntry(dirfd(dir), item.name.c_str(), item.type, rel, visitor) ==
          WalkNext::kStop) {
        go_on = false;
        break;
      }
    }
  }
  closedir(dir);
  return go_on;
}

// ---- Reading ----------------------------------------------------------

std::expected<void, int> ReadOpenFile(
    int fd, size_t size_hint, int64_t limit, std::string& data,
    const std::function<void()>* before_fill) {
  size_t got = 0;
  bool eof = false;
  int err = 0;
  // One byte more than the file, so the read that meets its end fits.
  if (data.capacity() < size_hint + 1) {
    data.clear();
    ReserveLarge(data, size_hint + 1);
  }
  for (size_t room = size_hint + 1; !eof && err == 0; room = got + 65536) {
    if (got > static_cast<size_t>(limit)) return std::unexpected(EFBIG);
    data.resize_and_overwrite(room, [&](char* buf, size_t n) {
      if (before_fill != nullptr) (*before_fill)();
      while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        if (r == 0) {
          eof = true;
          break;
        }
        got += static_cast<size_t>(r);
        if (got == size_hint && n == size_hint + 1) {
          eof = true;
          break;
        }
      }
      return got;
    });
  }
  if (err != 0) return std::unexpected(err);
  if (got > static_cast<size_t>(limit)) return std::unexpected(EFBIG);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path, int64_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(FileSystemError("open " + path, errno));
  struct stat st;
  size_t size = 0;
  if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= limit) {
    size = static_cast<size_t>(st.st_size);
  }
  std::string data;
  auto read = ReadOpenFile(fd, size, limit, data);
  close(fd);
  if (!read) {
    return std::unexpected(FileSystemError("read " + path, read.error()));
  }
  return data;
}

NoteRead ReadNoteFile(int dir_fd, const char* name, std::string id,
                      const NoteReadOptions& options) {
  NoteRead r;
  r.id = std::move(id);
  if (name == nullptr) name = r.id.c_str();
  if (options.found != nullptr) {
    r.st = *options.found;
  } else if (fstatat(dir_fd, name, &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
    r.error = errno;
    return r;
  }
  if (!S_ISREG(r.st.st_mode)) {
    r.error = EISDIR;
    return r;
  }
  if (r.st.st_size > maxNoteSize) {
    r.error = EFBIG;
    return r;
  }
  r.state = NoteRead::kUnreadable;
  // O_NONBLOCK: a pipe put in the file's place must not stall the reader.
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  // The walk has just looked at the file; anyone else looks at what was
  // opened.
  if (options.found == nullptr &&
      (fstat(fd, &r.st) != 0 || !S_ISREG(r.st.st_mode))) {
    r.error = S_ISREG(r.st.st_mode) ? errno : EISDIR;
    close(fd);
    return r;
  }
  std::string own;
  std::string& data = options.buffer != nullptr ? *options.buffer : own;
  auto read =
      ReadOpenFile(fd, static_cast<size_t>(std::max<off_t>(r.st.st_size, 0)),
                   maxNoteSize, data, options.beforeFill);
  close(fd);
  if (!read) {
    r.error = read.error();
    return r;
  }
  r.version = FileVersion{ModTimeOf(r.st), static_cast<int64_t>(data.size()),
                          HashBytes(data)};
  if (options.known != nullptr) {
    if ((*options.known)(r.id, r.version)) {
      r.state = NoteRead::kKnown;
      return r;
    }
    // Bytes another version has replaced meanwhile (a save of the store's
    // own while the store's lock was awaited, most often) are not worth a
    // note.
    struct stat now;
    if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameVersion(now, r.st)) {
      r.state = NoteRead::kReplaced;
      return r;
    }
  }
  // Most files need no newline normalisation: their bytes become the body
  // as they are, buffer and all.
  std::string body;
  if (data.starts_with("\xEF\xBB\xBF") ||
      std::memchr(data.data(), '\r', data.size()) != nullptr) {
    body = normalizeNewlines(data);
  } else {
    body = std::move(data);
  }
  if (options.beforeFill != nullptr) (*options.beforeFill)();
  r.note = BuildNote(options.idToNote ? std::move(r.id) : r.id, std::move(body),
                     r.version.modTime, r.version.size, r.version.hash);
  r.state = NoteRead::kRead;
  return r;
}

NoteRead ReadNoteAt(const std::string& root, const std::string& id,
                    const NoteReadOptions& options) {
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
    NoteRead absent;
    absent.id = id;
    absent.error = errno;
    return absent;
  }
  NoteRead r = ReadNoteFile(fd, id.c_str() + start, id, options);
  close(fd);
  return r;
}

// ---- The scan ---------------------------------------------------------

namespace {

// One file the scan must read.
struct PendingRead {
  PendingRead(std::string i, const struct stat& s) : id(std::move(i)), st(s) {}
  std::string id;
  // The file's information as the walk found it: the note keeps its time,
  // so that a file written after that is read again by the next scan.
  struct stat st;
  NotePtr note;                    // filled by the readers
  std::atomic<bool> ready{false};  // set once `note` is final
};

// A scan that reads more than this many bytes prepares the heap for them,
// as soon as the walk has found that many.
constexpr int64_t kBigScanBytes = 8 << 20;
constexpr size_t kHugePageBytes = 2 << 20;

// A first scan of a large folder allocates the whole text of every note
// twice (the body and its folded copy) within a second or two. Touched
// 4 KiB at a time, that memory costs one page fault per page, and on a
// virtual machine the faults cost more than reading the files. While such a
// scan runs, the heap grows in steps of 64 MiB and each new stretch is
// marked for transparent huge pages, so that one fault maps 2 MiB. Where the
// system has no huge pages the marking is refused and nothing else changes.
// The readers' notes land in this heap because the program keeps one
// malloc arena for all its threads (main.cc).
class HeapGrowth {
 public:
  HeapGrowth() = default;
  ~HeapGrowth() {
    if (big_.load()) mallopt(M_TOP_PAD, 128 << 10);  // the library's default
  }
  HeapGrowth(const HeapGrowth&) = delete;
  HeapGrowth& operator=(const HeapGrowth&) = delete;

  // Switches to big steps and huge pages, once the scan is known to read
  // more than kBigScanBytes. Called by the walking thread only.
  void grow() {
    if (big_.load(std::memory_order_relaxed)) return;
    mallopt(M_TOP_PAD, 64 << 20);
    advised_ = alignUp(reinterpret_cast<uintptr_t>(sbrk(0)));
    big_.store(true, std::memory_order_release);
  }

  // Marks what the heap has grown by since the last call; called by the
  // readers before they fill newly allocated memory.
  void advise() {
    if (!big_.load(std::memory_order_acquire)) return;
    const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
    if (end <= advised_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    const uintptr_t from = advised_.load(std::memory_order_relaxed);
    if (end <= from) return;
    madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
    advised_.store(end, std::memory_order_relaxed);
  }

  // Gives the pages the scan's temporary buffers left free back to the
  // system: the resident memory then holds the notes and little else.
  void release() {
    if (big_.load()) malloc_trim(0);
  }

 private:
  static uintptr_t alignUp(uintptr_t p) {
    return (p + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  }

  std::atomic<bool> big_{false};
  std::mutex mu_;
  std::atomic<uintptr_t> advised_{0};
};

}  // namespace

Result<ScanReport> ScanNoteFiles(const std::string& root,
                                 const ScanCallbacks& callbacks,
                                 bool remove_stale_temps) {
  ScanReport report;
  Result<ScanReport> result;

  // The walk runs on this thread and queues the files to read; a second
  // thread starts reading as soon as there is enough to share, and this
  // thread joins it when the walk is done. Reading, folding and extracting
  // cost about the same per byte, and the machine has at least two cores.
  // The readers touch only the queue; the callbacks run on this thread.
  // A deque keeps its elements in place as it grows, so a reader works on
  // an element while the walk adds more.
  std::deque<PendingRead> pending;
  std::mutex queue_mu;  // guards the deque's growth, `taken` and `walked`
  std::condition_variable queue_cv;
  size_t taken = 0;  // pending[0, taken) are taken by a reader
  bool walked = false;
  HeapGrowth heap;
  const std::function<void()> advise = [&heap] { heap.advise(); };

  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Reads pending[i] and builds its note (none when the file cannot be
  // read).
  auto build = [&](PendingRead& p, std::string& data) {
    NoteReadOptions options;
    options.found = &p.st;
    options.buffer = &data;
    options.beforeFill = &advise;
    options.idToNote = true;
    NoteRead read = ReadNoteFile(root_fd, nullptr, std::move(p.id), options);
    if (read.state == NoteRead::kRead) p.note = std::move(read.note);
  };
  auto take = [&]() -> PendingRead* {
    std::unique_lock lock(queue_mu);
    queue_cv.wait(lock, [&] { return taken < pending.size() || walked; });
    if (taken == pending.size()) return nullptr;
    return &pending[taken++];
  };
  // The notes are put in the walk's order, by this thread alone, as soon as
  // each is ready: the caller's map fills while the other thread still
  // reads.
  size_t put = 0;  // pending[0, put) are put
  auto putReady = [&] {
    for (; put < pending.size() &&
           pending[put].ready.load(std::memory_order_acquire);
         ++put) {
      if (pending[put].note) callbacks.put(std::move(pending[put].note));
    }
  };
  auto reader = [&](bool puts) {
    std::string data;
    while (PendingRead* p = take()) {
      build(*p, data);
      p->ready.store(true, std::memory_order_release);
      if (puts) putReady();
    }
  };
  // Below this many files one thread reads them all.
  constexpr size_t kShareFiles = 16;
  std::thread helper;

  int64_t pending_bytes = 0;
  if (root_fd < 0) {
    result = std::unexpected(FileSystemError("open " + root, errno));
  } else {
    const Time stale_before =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now()) -
        kStaleTempAge;
    FolderVisitor visitor;
    visitor.file = [&](WalkEntry& entry) {
      if (!EndsWithMd(entry.name)) return WalkNext::kGoOn;
      struct stat st;
      if (entry.st != nullptr) {
        st = *entry.st;
      } else if (fstatat(entry.dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) !=
                     0 ||
                 !S_ISREG(st.st_mode)) {
        return WalkNext::kGoOn;
      }
      if (!callbacks.wanted(entry.rel, st)) return WalkNext::kGoOn;
      pending_bytes += st.st_size;
      if (pending_bytes > kBigScanBytes) heap.grow();
      {
        std::lock_guard lock(queue_mu);
        pending.emplace_back(std::move(entry.rel), st);
      }
      queue_cv.notify_one();
      if (pending.size() == kShareFiles + 1) {
        helper = std::thread(reader, false);
      }
      return WalkNext::kGoOn;
    };
    if (remove_stale_temps) {
      // A save killed between its write and its rename leaves its temporary
      // file behind. Only a regular file is removed, never through a link,
      // and only one old enough that no running save can still own it.
      visitor.hidden = [&](int dir_fd, const char* name) {
        if (!std::string_view(name).starts_with(kTempPrefix)) return;
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || ModTimeOf(st) >= stale_before) {
          return;
        }
        if (unlinkat(dir_fd, name, 0) == 0) ++report.removedTemps;
      };
    }
    // The walk closes the descriptor it is given; the readers open the
    // files relative to a descriptor of their own.
    int walk_fd = dup(root_fd);
    if (walk_fd >= 0) WalkFolder(walk_fd, "", visitor);
  }
  {
    std::lock_guard lock(queue_mu);
    walked = true;
  }
  queue_cv.notify_all();

  callbacks.walked(pending.size());
  reader(true);
  if (helper.joinable()) helper.join();
  putReady();
  if (root_fd >= 0) close(root_fd);
  std::deque<PendingRead>().swap(pending);
  heap.release();
  if (!result) return result;
  return report;
}

// ---- Writing ----------------------------------------------------------

namespace {

std::atomic<WriteHook> write_hook{nullptr};

// The errno a test wants step `step` to fail with, or 0.
int injected(std::string_view step) {
  WriteHook hook = write_hook.load(std::memory_order_relaxed);
  return hook ? hook(step) : 0;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the folder `dir` itself, so a rename inside it survives a crash.
Result<void> syncDir(const std::string& dir) {
  if (int err = injected("syncdir")) {
    return std::unexpected(FileSystemError("fsync " + dir, err));
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileSystemError("open " + dir, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return std::unexpected(FileSystemError("fsync " + dir, err));
  return {};
}

// A random run of digits for a temporary file name.
std::string randomDigits() {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    // Uniqueness, not secrecy, is needed here: O_EXCL guards the name.
    static std::atomic<uint64_t> counter{0};
    r = static_cast<uint64_t>(getpid()) * 1000003u + counter++ +
        static_cast<uint64_t>(time(nullptr)) * 7919u;
  }
  return std::to_string(r);
}

}  // namespace

void SetWriteHookForTesting(WriteHook hook) { write_hook.store(hook); }

Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileSystemError("mkdir " + dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = MakeDirs(dir.substr(0, slash));
    if (!parent) return parent;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(FileSystemError("mkdir " + dir, errno));
  }
  return {};
}

Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err == EEXIST) return std::unexpected(MakeError(ErrorKind::kExists));
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    return std::unexpected(FileSystemError("rename " + to, err));
  }
  // No exclusive rename on this file system: a hard link never replaces.
  if (link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return std::unexpected(MakeError(ErrorKind::kExists));
    return std::unexpected(FileSystemError("link " + to, err));
  }
  unlink(from.c_str());
  return {};
}

Result<void> writeFileAtomic(const std::filesystem::path& path,
                             std::string_view data, WriteMode mode,
                             const BeforeRename& before_rename) {
  const std::string dest = path.string();
  const std::string dir = parentOf(dest);
  auto made = MakeDirs(dir);
  if (!made) return made;

  // A new file with a name nobody holds, owner-only: O_EXCL never opens a
  // file that exists.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (int err = injected("create")) {
      return std::unexpected(FileSystemError("create temp in " + dir, err));
    }
    tmp = dir + "/.qx-tmp-" + randomDigits();
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) {
      return std::unexpected(FileSystemError("create temp in " + dir, errno));
    }
  }
  auto fail = [&](std::string_view what, int err, bool is_open) {
    if (is_open) close(fd);
    unlink(tmp.c_str());
    return std::unexpected(
        FileSystemError(std::string(what) + " " + dest, err));
  };

  size_t done = 0;
  while (done < data.size()) {
    if (int err = injected("write")) return fail("write", err, true);
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno, true);
    }
    done += static_cast<size_t>(n);
  }
  if (data.empty()) {
    if (int err = injected("write")) return fail("write", err, true);
  }
  if (int err = injected("sync")) return fail("fsync", err, true);
  if (fsync(fd) != 0) return fail("fsync", errno, true);
  if (int err = injected("close")) return fail("close", err, true);
  if (close(fd) != 0) return fail("close", errno, false);
  if (before_rename) {
    auto go_on = before_rename();
    if (!go_on) {
      unlink(tmp.c_str());
      return go_on;
    }
  }

  if (int err = injected("rename")) return fail("rename", err, false);
  if (mode == WriteMode::kCreateOnly) {
    auto renamed = RenameNoReplace(tmp, dest);
    if (!renamed) {
      unlink(tmp.c_str());
      return renamed;
    }
  } else if (rename(tmp.c_str(), dest.c_str()) != 0) {
    return fail("rename", errno, false);
  }
  // The rename is durable only once the folder is flushed. A failure here
  // is reported: the new content may not survive a crash.
  return syncDir(dir);
}

Result<void> MoveToTrash(const std::string& path, std::string_view id,
                         const std::string& trash) {
  struct stat st;
  // Never move a note through a link that someone put in place of the
  // trash folder.
  if (lstat(trash.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(FileSystemError("trash " + trash, ENOTDIR));
  }
  auto made = MakeDirs(trash);
  if (!made) return made;

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
  // The stamp makes the name longer than the note's own: the title is
  // shortened where the whole, with a number, would not fit a file name.
  std::string title = TitleOf(id);
  const std::string_view ending = id.substr(id.size() - 3);
  // Stamp, blank, title, at most " 9999" (see below) and the ending.
  const size_t room = kMaxFileNameBytes - std::strlen(stamp) - 1 -
                      std::string_view(" 9999").size() - ending.size();
  title.resize(CutPrefix(title, title.size(), room));
  const std::string stem = std::string(stamp) + " " + title;

  // Two notes with one file name deleted in the same second would get the
  // same trash name: the exclusive rename moves the second to "… 2.md".
  Result<void> moved;
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    std::string name = NumberedName(stem, n) + std::string(ending);
    moved = RenameNoReplace(path, trash + "/" + name);
    if (moved || moved.error().kind != ErrorKind::kExists) break;
  }
  if (!moved) return moved;
  (void)syncDir(trash);
  (void)syncDir(parentOf(path));
  return {};
}

}  // namespace quirelle
