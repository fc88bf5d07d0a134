// Writing note files: the atomic write through a temporary file, saving
// with the conflict test, creating, deleting into the trash and importing.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "store.h"
#include "store_internal.h"
#include "text.h"

namespace quirelle {

namespace si = store_internal;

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

bool sameInstant(Time a, Time b) { return a == b; }

// Which file a path names and its state, as the conflict test sees it.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  Time modTime;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, or nothing when there is none.
std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, si::ModTimeOf(st), st.st_size};
}

// `name` with " n" put before its ".md" ending (or at its end).
std::string numbered(const std::string& name, int n) {
  std::string suffix(" ");
  suffix.append(std::to_string(n));
  std::string out = name;
  size_t dot = name.size() >= 3 ? name.size() - 3 : name.size();
  if (name.size() >= 3 && name[dot] == '.') {
    out.insert(dot, suffix);
  } else {
    out.append(suffix);
  }
  return out;
}

// The hash of the bytes in the file at `path` (at most maxNoteSize of them),
// as HashBytes gives it; an error when the file cannot be read or is longer.
Result<uint64_t> hashFile(const std::string& path) {
  auto data = si::ReadWholeFile(path, maxNoteSize);
  if (!data) return std::unexpected(data.error());
  return si::HashBytes(*data);
}

// Notes at least this long are built on a thread of their own while their
// file is written and flushed.
constexpr size_t kBuildAside = 256 << 10;

// Work a save can run beside its write: started on a thread of its own by
// the constructor when `aside` and a thread can be had, otherwise run by the
// first Wait. Wait returns once the work is done and throws again what it
// threw.
class Aside {
 public:
  Aside(bool aside, std::function<void()> work) : work_(std::move(work)) {
    if (!aside) return;
    try {
      thread_ = std::thread([this] {
        try {
          work_();
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: Wait runs it.
    }
  }
  ~Aside() {
    if (thread_.joinable()) thread_.join();
  }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  void Wait() {
    if (done_) return;
    done_ = true;
    if (!thread_.joinable()) return work_();
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::function<void()> work_;
  std::exception_ptr failure_;
  bool done_ = false;
  std::thread thread_;
};

// Whether the file at `path` still holds the bytes hashed `hash`: the test
// a save makes when the file's time is the one the store last saw, since
// another program's write in the same tick of the file system's clock
// leaves that time unchanged. A large file is read and hashed beside the
// write and flush of the new bytes, and the answer is awaited just before
// they replace it.
class SameBytesTest {
 public:
  SameBytesTest(std::string path, uint64_t hash, bool aside)
      : path_(std::move(path)), hash_(hash), task_(aside, [this] {
          auto current = hashFile(path_);
          same_ = current && *current == hash_;
        }) {}

  bool Same() {
    task_.Wait();
    return same_;
  }

 private:
  std::string path_;
  uint64_t hash_;
  bool same_ = false;
  Aside task_;
};

// Builds the note a save puts into the store: its links, tags and folded
// text, and the hash of its bytes. A large one is built beside the rest of
// the save, started before the store's lock is taken, so that the work
// overlaps the conflict test, the write and the flush to disk; the file's
// time and size, known only once the file is in place, are filled in by
// Finish.
class SaveBuild {
 public:
  // Takes over `body`; Bytes() shows it until Finish.
  SaveBuild(std::string_view id, std::string body)
      : id_(id),
        body_(std::move(body)),
        bytes_(body_),
        task_(bytes_.size() >= kBuildAside, [this] {
          uint64_t hash = si::HashBytes(bytes_);
          note_ =
              si::BuildUnsharedNote(std::string(id_), std::move(body_), hash);
        }) {}

  // The note's bytes, as they are to be written. A large text is moved into
  // the note on the thread while the file is written from this view: its
  // heap buffer moves along with it, and the note is not touched before
  // Finish.
  std::string_view Bytes() const { return bytes_; }

  NotePtr Finish(Time mod_time, int64_t size) {
    task_.Wait();
    // Shared with nobody yet: the file's time and size are its last change
    // before it is published.
    note_->ModTime = mod_time;
    note_->Size = size;
    return std::move(note_);
  }

 private:
  std::string_view id_;
  std::string body_;
  std::string_view bytes_;
  std::shared_ptr<Note> note_;
  Aside task_;  // last: its thread reads the members above
};

}  // namespace

void SetWriteHookForTesting(WriteHook hook) { write_hook.store(hook); }

namespace store_internal {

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

}  // namespace store_internal

Result<void> writeFileAtomic(const std::filesystem::path& path,
                             std::string_view data, WriteMode mode,
                             const BeforeRename& before_rename) {
  const std::string dest = path.string();
  const std::string dir = parentOf(dest);
  auto made = si::MakeDirs(dir);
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
    auto renamed = si::RenameNoReplace(tmp, dest);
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

Result<NotePtr> Store::Save(std::string_view id, std::string body,
                            std::optional<Time> expected) {
  return saveImpl(id, std::move(body), expected, WriteMode::kReplace);
}

Result<NotePtr> Store::saveImpl(std::string_view id, std::string body,
                                std::optional<Time> expected, WriteMode mode) {
  if (static_cast<int64_t>(body.size()) > maxNoteSize) {
    return std::unexpected(MakeError(ErrorKind::kTooLarge));
  }
  auto path = fullPath(id);
  if (!path) return std::unexpected(path.error());

  SaveBuild build(id, std::move(body));
  std::string_view bytes = build.Bytes();
  std::optional<SameBytesTest> same_bytes;
  std::lock_guard lock(mu_);
  struct stat st;
  // The file as the conflict test saw it: it is looked at again just
  // before the new bytes take its name.
  std::optional<FileStamp> seen;
  if (lstat(path->c_str(), &st) == 0) {
    seen = FileStamp{st.st_dev, st.st_ino, si::ModTimeOf(st), st.st_size};
    if (mode == WriteMode::kCreateOnly) {
      return std::unexpected(MakeError(ErrorKind::kExists));
    }
    if (expected) {
      Time on_disk = si::ModTimeOf(st);
      if (!sameInstant(on_disk, *expected)) {
        reloadLocked(std::string(id), *path);
        return std::unexpected(MakeError(ErrorKind::kConflict));
      }
      // The watcher saw another program's edit at this very time: the
      // writer may hold the version before it.
      if (sameTimeEdits_.erase(std::string(id)) > 0) {
        reloadLocked(std::string(id), *path);
        return std::unexpected(MakeError(ErrorKind::kConflict));
      }
      // Two writes within one tick of the file system's clock leave the
      // same time: compare the bytes with what the store last read or
      // wrote, so another program's edit in the same tick is not lost.
      auto known = notes_.find(std::string(id));
      if (known != notes_.end() && known->second->ModTime == on_disk) {
        bool aside = bytes.size() >= kBuildAside;
        same_bytes.emplace(*path, known->second->diskHash, aside);
        if (!aside && !same_bytes->Same()) {
          reloadLocked(std::string(id), *path);
          return std::unexpected(MakeError(ErrorKind::kConflict));
        }
      }
    }
  }

  bool conflict = false;
  auto written = writeFileAtomic(*path, bytes, mode, [&]() -> Result<void> {
    // Another program may have written, replaced or created the file while
    // the new bytes were written and flushed: the window left is the
    // rename itself. A file deleted meanwhile is no conflict, as a missing
    // one is none above.
    if (expected) {
      std::optional<FileStamp> now = stampOf(*path);
      if (now && now != seen) {
        conflict = true;
        return std::unexpected(MakeError(ErrorKind::kConflict));
      }
    }
    if (same_bytes && !same_bytes->Same()) {
      conflict = true;
      return std::unexpected(MakeError(ErrorKind::kConflict));
    }
    return {};
  });
  if (conflict) reloadLocked(std::string(id), *path);
  if (!written) return std::unexpected(written.error());
  if (stat(path->c_str(), &st) != 0) {
    return std::unexpected(FileSystemError("stat " + *path, errno));
  }
  NotePtr note = build.Finish(si::ModTimeOf(st), st.st_size);
  putLocked(note);
  sameTimeEdits_.erase(note->ID);
  return note;
}

Result<NotePtr> Store::Restore(std::string_view id, std::string body) {
  auto saved =
      saveImpl(id, std::move(body), std::nullopt, WriteMode::kCreateOnly);
  if (saved || saved.error().kind != ErrorKind::kExists) return saved;
  if (auto path = fullPath(id)) {
    std::lock_guard lock(mu_);
    reloadLocked(std::string(id), *path);
  }
  return std::unexpected(MakeError(ErrorKind::kConflict));
}

void Store::reloadLocked(const std::string& id, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > maxNoteSize) {
    return;
  }
  auto bytes = si::ReadWholeFile(path, maxNoteSize);
  if (!bytes) return;
  uint64_t hash = si::HashBytes(*bytes);
  int64_t size = static_cast<int64_t>(bytes->size());
  putLocked(si::BuildNote(id, normalizeNewlines(*bytes), si::ModTimeOf(st),
                          size, hash));
}

Result<NotePtr> Store::Create(std::string_view folder, std::string_view title,
                              std::string_view body) {
  // UniqueID reserves nothing; the exclusive final rename makes a name
  // taken meanwhile fail with ErrExists, and the next free name is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto id = UniqueID(folder, title);
    if (!id) return std::unexpected(id.error());
    auto saved =
        saveImpl(*id, std::string(body), std::nullopt, WriteMode::kCreateOnly);
    if (saved || saved.error().kind != ErrorKind::kExists) return saved;
  }
  return std::unexpected(MakeError(ErrorKind::kExists));
}

Result<void> Store::Delete(std::string_view id) {
  auto path = fullPath(id);
  if (!path) return std::unexpected(path.error());

  std::lock_guard lock(mu_);
  struct stat st;
  // Only a note file is deleted: a folder carrying a note's name (say
  // "Proj.md/") would take every note in it along.
  if (lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(MakeError(ErrorKind::kNotFound));
  }
  const std::string trash = root_ + "/.trash";
  // Never move a note through a link that someone put in place of the
  // trash folder.
  if (lstat(trash.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(FileSystemError("trash " + trash, ENOTDIR));
  }
  auto made = si::MakeDirs(trash);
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
  const size_t room = si::kMaxFileNameBytes - std::strlen(stamp) - 1 -
                      std::string_view(" 9999").size() - ending.size();
  title.resize(si::CutPrefix(title, title.size(), room));
  std::string file = std::string(stamp) + " " + title + std::string(ending);

  // Two notes with one file name deleted in the same second would get the
  // same trash name: the exclusive rename moves the second to "… 2.md".
  Result<void> moved;
  for (int n = 1; n <= 9999; ++n) {
    std::string name = n == 1 ? file : numbered(file, n);
    moved = si::RenameNoReplace(*path, trash + "/" + name);
    if (moved || moved.error().kind != ErrorKind::kExists) break;
  }
  if (!moved) return moved;
  (void)syncDir(trash);
  (void)syncDir(parentOf(*path));
  dropLocked(std::string(id));
  return {};
}

Result<std::string> Store::Import(std::string_view folder,
                                  std::string_view name,
                                  std::string_view body) {
  std::string_view stem =
      name.substr(0, name.size() - ExtensionOf(name).size());
  auto created = Create(folder, stem, normalizeNewlines(body));
  if (!created) return std::unexpected(created.error());
  return (*created)->ID;
}

}  // namespace quirelle
