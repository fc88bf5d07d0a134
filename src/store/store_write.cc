// The store's writes: saving with the conflict test, restoring, creating,
// deleting into the trash and importing. Renaming lives in
// store_rename.cc.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "store.h"
#include "text.h"

namespace quirelle {

namespace {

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
  return FileStamp{st.st_dev, st.st_ino, ModTimeOf(st), st.st_size};
}

// The hash of the bytes in the file at `path` (at most maxNoteSize of them),
// as HashBytes gives it; an error when the file cannot be read or is longer.
Result<uint64_t> hashFile(const std::string& path) {
  auto data = ReadWholeFile(path, maxNoteSize);
  if (!data) return std::unexpected(data.error());
  return HashBytes(*data);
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
          uint64_t hash = HashBytes(bytes_);
          note_ = BuildUnsharedNote(std::string(id_), std::move(body_), hash);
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

Result<NotePtr> Store::Save(std::string_view id, std::string body,
                            std::optional<Time> expected) {
  return saveImpl(id, std::move(body), expected, WriteMode::kReplace);
}

Result<NotePtr> Store::saveImpl(std::string_view id, std::string body,
                                std::optional<Time> expected, WriteMode mode,
                                bool links) {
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
    seen = FileStamp{st.st_dev, st.st_ino, ModTimeOf(st), st.st_size};
    if (mode == WriteMode::kCreateOnly) {
      return std::unexpected(MakeError(ErrorKind::kExists));
    }
    if (expected) {
      Time on_disk = ModTimeOf(st);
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
      NotePtr known = index_.Find(id);
      if (known && known->ModTime == on_disk) {
        bool aside = bytes.size() >= kBuildAside;
        same_bytes.emplace(*path, known->diskHash, aside);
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
    if (history_ && seen) keepReplacedLocked(id, *path, bytes, expected, links);
    return {};
  });
  if (conflict) reloadLocked(std::string(id), *path);
  if (!written) return std::unexpected(written.error());
  if (stat(path->c_str(), &st) != 0) {
    return std::unexpected(FileSystemError("stat " + *path, errno));
  }
  NotePtr note = build.Finish(ModTimeOf(st), st.st_size);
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
  NoteRead read = ReadNoteFile(AT_FDCWD, path.c_str(), id);
  if (read.state != NoteRead::kRead) return;
  keepOutsideLocked(id, read.note.get());
  putLocked(std::move(read.note));
}

void Store::keepReplacedLocked(std::string_view id, const std::string& path,
                               std::string_view bytes,
                               std::optional<Time> expected, bool links) {
  NotePtr held = index_.Find(id);
  if (!held || held->Body == bytes) return;
  if (links) {
    (void)history_->Keep(id, held->Body, KeptBecause::kLinks);
  } else if (!expected) {
    // An overwrite after a conflict: what the file holds now is what goes.
    auto on_disk = ReadWholeFile(path, maxNoteSize);
    (void)history_->Keep(id, on_disk ? std::string_view(*on_disk) : held->Body,
                         KeptBecause::kConflict);
  } else if (history_->WantSaveVersion(id)) {
    (void)history_->Keep(id, held->Body, KeptBecause::kSave);
  }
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
  auto moved = MoveToTrash(*path, id, root_ + "/.trash");
  if (!moved) return moved;
  if (history_) {
    if (NotePtr held = index_.Find(id)) {
      history_->KeepLater(std::move(held), KeptBecause::kDelete);
    }
  }
  dropLocked(id);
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
