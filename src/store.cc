// The note store: errors, the note model, identifiers and file names,
// opening the folder, scanning it and the read operations. Writing lives in
// store_write.cc, link resolution and renaming in store_links.cc.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "large_buffer.h"
#include "markdown.h"
#include "store_internal.h"
#include "store_watch.h"
#include "text.h"

namespace quirelle {

namespace si = store_internal;

// ---- Notes ------------------------------------------------------------

std::string TitleOf(std::string_view id) {
  size_t slash = id.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? id : id.substr(slash + 1);
  if (name.size() < 3) return std::string(name);
  return std::string(name.substr(0, name.size() - 3));
}

std::string FolderOf(std::string_view id) {
  size_t slash = id.rfind('/');
  return slash == std::string_view::npos ? std::string()
                                         : std::string(id.substr(0, slash));
}

std::string ExtensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos ||
      (slash != std::string_view::npos && dot < slash)) {
    return "";
  }
  return AsciiLower(name.substr(dot));
}

namespace store_internal {

NotePtr BuildNote(std::string id, std::string body, Time mod_time, int64_t size,
                  uint64_t disk_hash) {
  auto note = BuildUnsharedNote(std::move(id), std::move(body), disk_hash);
  note->ModTime = mod_time;
  note->Size = size;
  return note;
}

std::shared_ptr<Note> BuildUnsharedNote(std::string id, std::string body,
                                        uint64_t disk_hash) {
  auto note = std::make_shared<Note>();
  note->Title = TitleOf(id);
  note->ID = std::move(id);
  LinksAndTags lt = ExtractLinksAndTags(body);
  // Exact sizes: the index keeps these lists for every note.
  note->Links = std::move(lt.links);
  note->Links.shrink_to_fit();
  note->Tags = std::move(lt.tags);
  note->Tags.shrink_to_fit();
  // Most texts fold by lower-casing their ASCII letters and writing ß as
  // "ss", each byte where it was; search reads those in place. The others are
  // folded straight into one buffer of the unfolded size, which folding keeps
  // for nearly every text; a text that grows past it (a capital letter whose
  // small form takes more bytes) leaves slack, trimmed here because the index
  // holds every folded text.
  note->inPlaceFold = FoldsInPlace(note->Title) && FoldsInPlace(body);
  // Search looks for the bytes of a ß only in texts that hold one.
  note->sharpS = note->inPlaceFold &&
                 std::string_view(body).find("\xC3\x9F") != std::string::npos;
  if (!note->inPlaceFold) {
    note->lower.reserve(note->Title.size() + 1 + body.size());
    FoldAppend(note->lower, note->Title);
    note->lower.push_back('\n');
    FoldAppend(note->lower, body);
    if (note->lower.capacity() - note->lower.size() > 64) {
      note->lower.shrink_to_fit();
    }
  }
  note->Body = std::move(body);
  note->diskHash = disk_hash;
  return note;
}

size_t CutPrefix(std::string_view s, size_t max_chars, size_t max_bytes) {
  size_t pos = 0;
  size_t chars = 0;
  size_t cluster_end = 0;  // the last cluster boundary passed, 0 for none
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  while (pos < s.size()) {
    size_t len;
    auto c = static_cast<utf8proc_int32_t>(DecodeUtf8(s, pos, len));
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, c, &state)) {
      cluster_end = pos;
    }
    if (chars == max_chars || pos + len > max_bytes) {
      return cluster_end > 0 ? cluster_end : pos;
    }
    prev = c;
    pos += len;
    ++chars;
  }
  return pos;
}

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

Result<std::string> ReadWholeFile(const std::string& path, int64_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(FileSystemError("open " + path, errno));
  struct stat st;
  size_t size = 0;
  if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= limit) {
    size = static_cast<size_t>(st.st_size);
  }
  auto data = ReadOpenFile(fd, size, limit);
  close(fd);
  if (!data) {
    return std::unexpected(FileSystemError("read " + path, data.error()));
  }
  return std::move(*data);
}

std::expected<std::string, int> ReadOpenFile(int fd, size_t size_hint,
                                             int64_t limit) {
  std::string data;
  // One byte more than the file, so the read that meets its end fits.
  ReserveLarge(data, size_hint + 1);
  size_t got = 0;
  int err = 0;
  for (ssize_t r = 1; r > 0;) {
    if (got > static_cast<size_t>(limit)) return std::unexpected(EFBIG);
    if (got == data.capacity()) data.reserve(got + 65536);  // grew meanwhile
    data.resize_and_overwrite(data.capacity(), [&](char* buf, size_t n) {
      do {
        r = read(fd, buf + got, n - got);
      } while (r < 0 && errno == EINTR);
      if (r < 0) err = errno;
      if (r > 0) got += static_cast<size_t>(r);
      return got;
    });
  }
  if (err != 0) return std::unexpected(err);
  return data;
}

}  // namespace store_internal

std::string FoldedText(const Note& n) {
  if (!n.inPlaceFold) return n.lower;
  std::string text = InPlaceFold(n.Title);
  text.push_back('\n');
  text += InPlaceFold(n.Body);
  return text;
}

NotePtr newNote(std::string id, std::string body, Time mod_time, int64_t size) {
  uint64_t hash = si::HashBytes(body);
  return si::BuildNote(std::move(id), std::move(body), mod_time, size, hash);
}

// ---- Identifiers and file names ---------------------------------------

namespace {

// Device names that no part of a path may carry before its first dot.
bool isReserved(std::string_view lower) {
  static constexpr std::array<std::string_view, 22> kReservedNames = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
      "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
      "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  return std::find(kReservedNames.begin(), kReservedNames.end(), lower) !=
         kReservedNames.end();
}

// Whether one part of a path carries a device name before its first dot,
// compared without case and as written (with any blanks): ValidID refuses
// such a part, and SafeFileName never makes one.
bool hasReservedStem(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  return stem.size() <= 4 && isReserved(ToLower(stem));
}

bool isForbiddenInID(char c) {
  return std::strchr("\\:*?\"<>|", c) != nullptr && c != '\0';
}

bool isReplacedInName(char32_t c) {
  return c < 0x80 && c != 0 &&
         std::strchr("/\\:*?\"<>|#[]", static_cast<char>(c)) != nullptr;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F): /files/ refuses
// a name with any of them, and no name needs one.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// `s` without blanks and dots at both ends.
std::string_view trimBlanksAndDots(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) {
    s.remove_suffix(1);
  }
  return s;
}

bool endsWithMd(std::string_view s) {
  if (s.size() < 3) return false;
  std::string_view end = s.substr(s.size() - 3);
  return end[0] == '.' && (end[1] == 'm' || end[1] == 'M') &&
         (end[2] == 'd' || end[2] == 'D');
}

}  // namespace

Result<void> ValidID(std::string_view id) {
  const auto bad = std::unexpected(MakeError(ErrorKind::kBadPath));
  if (id.empty() || id.size() > 400) return bad;
  if (!IsValidUtf8(id)) return bad;
  // Only ASCII letters lower-case to "m" and "d", so the ending can be
  // tested byte by byte.
  if (!endsWithMd(id)) return bad;
  if (id.front() == '/') return bad;
  for (char c : id) {
    unsigned char b = static_cast<unsigned char>(c);
    if (isForbiddenInID(c) || b < 0x20 || b == 0x7F) return bad;
  }
  // Every part non-empty, not "." or "..", not hidden, no trailing blank or
  // dot: this also means the identifier is in clean form.
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view part = id.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.back() == ' ' ||
        part.back() == '.') {
      return bad;
    }
    if (hasReservedStem(part)) return bad;
    start = end + 1;
  }
  return {};
}

bool within(const std::filesystem::path& base,
            const std::filesystem::path& target) {
  std::filesystem::path rel =
      target.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  if (rel == ".") return true;
  if (rel.is_absolute()) return false;
  return *rel.begin() != "..";
}

namespace {

// A name made from a title keeps at most 120 characters, and leaves room in
// a file name for what may follow it: the number UniqueID adds (at most
// " 9999") and the ".md" ending. A picture's ending (at most five bytes,
// ".jpeg") follows without a number and fits as well.
constexpr size_t kMaxNameChars = 120;
constexpr size_t kMaxNameBytes =
    si::kMaxFileNameBytes - std::string_view(" 9999.md").size();

// `name` without blanks and dots at both ends, cut to kMaxNameChars and
// kMaxNameBytes.
std::string_view fitName(std::string_view name) {
  std::string_view kept = trimBlanksAndDots(name);
  if (kept.size() > kMaxNameBytes || CountChars(kept) > kMaxNameChars) {
    kept = trimBlanksAndDots(
        kept.substr(0, si::CutPrefix(kept, kMaxNameChars, kMaxNameBytes)));
  }
  return kept;
}

}  // namespace

std::string SafeFileName(std::string_view title) {
  std::string name;
  std::string_view trimmed = TrimSpace(title);
  for (size_t i = 0; i < trimmed.size();) {
    size_t len;
    char32_t c = DecodeUtf8(trimmed, i, len);
    i += len;
    if (isControl(c)) continue;
    if (isReplacedInName(c)) {
      name.push_back('-');
    } else {
      AppendUtf8(name, c);
    }
  }
  std::string_view kept = fitName(name);
  std::string result =
      kept.empty() ? std::string("Untitled") : std::string(kept);
  // A device name before the first dot makes every identifier with this
  // name invalid, whatever follows it: "-note" goes right after the device
  // name ("con.txt" -> "con-note.txt"), and the name is cut again should
  // that make it too long. The cut keeps the device name with its "-note".
  if (hasReservedStem(result)) {
    result.insert(std::min(result.find('.'), result.size()), "-note");
    result = std::string(fitName(result));
  }
  return result;
}

std::string FitFileName(std::string_view stem, std::string_view ending) {
  std::string name;
  if (stem.size() + ending.size() > si::kMaxFileNameBytes) {
    const size_t room = si::kMaxFileNameBytes - ending.size();
    name = stem.substr(0, si::CutPrefix(stem, stem.size(), room));
  } else {
    name = stem;
  }
  name += ending;
  return name;
}

// ---- The store --------------------------------------------------------

Store::Store(std::filesystem::path root) : root_(root.string()) {}

Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) {
    return std::unexpected(
        Error{ErrorKind::kFileSystem, dir.string() + ": " + ec.message()});
  }
  auto made = si::MakeDirs(abs.lexically_normal().string());
  if (!made) return std::unexpected(made.error());
  char resolved[PATH_MAX];
  if (realpath(abs.c_str(), resolved) == nullptr) {
    return std::unexpected(FileSystemError("realpath " + abs.string(), errno));
  }
  auto store = std::unique_ptr<Store>(new Store(resolved));
  // Watch before the scan: a change made after the scan read a folder then
  // always arrives as an event.
  store->watch_ = StoreWatch::Start(*store);
  {
    std::lock_guard lock(store->mu_);
    auto scanned = store->scanLocked();
    if (!scanned) return std::unexpected(scanned.error());
    store->recording_ = true;
    store->changesFrom_ = store->generation_;
  }
  store->watch_->Follow();
  return store;
}

namespace {

// One file the scan must read.
struct PendingRead {
  PendingRead(std::string i, Time t, int64_t n)
      : id(std::move(i)), mod_time(t), size(n) {}
  std::string id;
  Time mod_time;  // the file's information as the walk found it
  int64_t size = 0;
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

// Reads the rest of `fd` into `data`, which it replaces, expecting `size`
// bytes; stops after more than maxNoteSize. False on a read error. The
// buffer is not cleared first and has room for one byte more than `size`,
// so the read that meets the end of the file needs no bigger buffer (the
// body keeps this buffer). A file that gives exactly `size` bytes in fewer
// than that room is taken as ended without a further read, which would cost
// a system call per note: the note records the walk's size and time, so a
// file that grew meanwhile is read again on its next change.
bool readOpenFile(int fd, size_t size, HeapGrowth& heap, std::string& data) {
  size_t got = 0;
  bool eof = false;
  bool failed = false;
  for (size_t room = size + 1; !eof && !failed; room = got + 65536) {
    if (got > static_cast<size_t>(maxNoteSize)) break;  // grew meanwhile
    data.resize_and_overwrite(room, [&](char* buf, size_t n) {
      heap.advise();
      while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          failed = true;
          break;
        }
        if (r == 0) {
          eof = true;
          break;
        }
        got += static_cast<size_t>(r);
        if (got == size && n == size + 1) {
          eof = true;
          break;
        }
      }
      return got;
    });
  }
  return !failed;
}

// Walks the folder below `dir_fd` (the folder `rel`, "" at the top) without
// following links, calling `on_file(id, stat)` for every candidate note.
template <typename OnFile>
void walk(int dir_fd, const std::string& rel, OnFile& on_file) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // hidden, and "." and ".."
    std::string id = rel.empty() ? std::string(name) : rel + "/" + name;
    unsigned char type = entry->d_type;
    if (type == DT_DIR) {
      int sub = openat(dirfd(dir), name,
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, id, on_file);
      continue;
    }
    if (type != DT_REG && type != DT_UNKNOWN) continue;  // links and others
    size_t len = std::strlen(name);
    if (type == DT_REG && !endsWithMd(std::string_view(name, len))) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(dir), name,
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, id, on_file);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!endsWithMd(std::string_view(name, len))) continue;
    on_file(std::move(id), st);
  }
  closedir(dir);
}

}  // namespace

Result<void> Store::scanLocked() {
  std::unordered_set<std::string> seen;
  // The first scan finds nothing gone and keeps no set of what it saw.
  const bool first = notes_.empty();
  Result<void> result;

  // The walk runs on this thread and queues the files to read; a second
  // thread starts reading as soon as there is enough to share, and this
  // thread joins it when the walk is done. Reading, folding and extracting
  // cost about the same per byte, and the machine has at least two cores.
  // The lock stays held throughout; the readers touch only the queue.
  // A deque keeps its elements in place as it grows, so a reader works on
  // an element while the walk adds more.
  std::deque<PendingRead> pending;
  std::mutex queue_mu;  // guards the deque's growth, `taken` and `walked`
  std::condition_variable queue_cv;
  size_t taken = 0;  // pending[0, taken) are taken by a reader
  bool walked = false;
  HeapGrowth heap;

  int root_fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Reads pending[i] and builds its note (none when the file cannot be
  // read).
  auto build = [&](PendingRead& p, std::string& data) {
    // The note keeps the modification time and size the walk found: a
    // file written after that is read again by the next scan.
    int fd = openat(root_fd, p.id.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    bool read_ok = readOpenFile(fd, static_cast<size_t>(p.size), heap, data);
    close(fd);
    const size_t got = data.size();
    if (!read_ok || got > static_cast<size_t>(maxNoteSize)) return;
    uint64_t hash = si::HashBytes(data);
    std::string body;
    if (data.starts_with("\xEF\xBB\xBF") ||
        std::memchr(data.data(), '\r', got) != nullptr) {
      body = normalizeNewlines(data);
    } else {
      body = std::move(data);
    }
    heap.advise();
    p.note = si::BuildNote(std::move(p.id), std::move(body), p.mod_time, p.size,
                           hash);
  };
  auto take = [&]() -> PendingRead* {
    std::unique_lock lock(queue_mu);
    queue_cv.wait(lock, [&] { return taken < pending.size() || walked; });
    if (taken == pending.size()) return nullptr;
    return &pending[taken++];
  };
  // The notes go into the map in the walk's order, by this thread alone,
  // as soon as each is ready: the map and its indexes fill while the other
  // thread still reads.
  size_t put = 0;  // pending[0, put) are in the map
  auto putReady = [&] {
    for (; put < pending.size() &&
           pending[put].ready.load(std::memory_order_acquire);
         ++put) {
      if (pending[put].note) putLocked(std::move(pending[put].note));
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
    result = std::unexpected(FileSystemError("open " + root_, errno));
  } else {
    auto on_file = [&](std::string id, const struct stat& st) {
      if (!ValidID(id)) return;
      if (st.st_size > maxNoteSize) return;
      auto it = notes_.find(id);
      if (!first) seen.insert(id);
      if (it != notes_.end() && it->second->ModTime == si::ModTimeOf(st) &&
          it->second->Size == st.st_size) {
        return;  // unchanged: not read again
      }
      pending_bytes += st.st_size;
      if (pending_bytes > kBigScanBytes) heap.grow();
      {
        std::lock_guard lock(queue_mu);
        pending.emplace_back(std::move(id), si::ModTimeOf(st), st.st_size);
      }
      queue_cv.notify_one();
      if (pending.size() == kShareFiles + 1) {
        // One arena for every thread, so that the readers' notes land in
        // the heap HeapGrowth marks; the notes of the whole process then
        // share that heap, and no arena per request thread holds memory
        // of its own. Set before the second thread first allocates.
        mallopt(M_ARENA_MAX, 1);
        helper = std::thread(reader, false);
      }
    };
    // The walk closes the descriptor it is given; the readers open the
    // files relative to a descriptor of their own.
    int walk_fd = dup(root_fd);
    if (walk_fd >= 0) walk(walk_fd, "", on_file);
  }
  {
    std::lock_guard lock(queue_mu);
    walked = true;
  }
  queue_cv.notify_all();

  const size_t grown = notes_.size() + pending.size();
  if (grown > notes_.bucket_count()) {
    notes_.reserve(grown);
    byTitle_.reserve(grown);
    byPath_.reserve(grown);
    linkers_.reserve(grown);
  }
  reader(true);
  if (helper.joinable()) helper.join();
  putReady();
  if (root_fd >= 0) close(root_fd);

  if (!first) {
    std::vector<std::string> gone;
    for (const auto& [id, note] : notes_) {
      if (!seen.contains(note->ID)) gone.push_back(note->ID);
    }
    for (const std::string& id : gone) dropLocked(id);
  }
  std::deque<PendingRead>().swap(pending);
  heap.release();
  lastScan_ = std::chrono::steady_clock::now();
  return result;
}

void Store::Refresh() {
  if (watch_ && watch_->Apply()) return;
  std::lock_guard lock(mu_);
  if (std::chrono::steady_clock::now() - lastScan_ > rescanInterval) {
    (void)scanLocked();
  }
}

Result<void> Store::Rescan() {
  std::lock_guard lock(mu_);
  return scanLocked();
}

std::vector<NotePtr> Store::All() { return *Sorted().notes; }

Store::Listing Store::Sorted() {
  Refresh();
  Listing listing;
  {
    std::lock_guard lock(mu_);
    listing.generation = generation_;
    listing.notes = sorted_;
  }
  if (!listing.notes) {
    // Sort outside the lock; keep the result only if the map has not
    // changed meanwhile (a change resets sorted_ and bumps generation_).
    std::vector<NotePtr> list;
    {
      std::lock_guard lock(mu_);
      listing.generation = generation_;
      list.reserve(notes_.size());
      for (const auto& [id, note] : notes_) list.push_back(note);
    }
    std::sort(list.begin(), list.end(), si::NewestFirst);
    listing.notes =
        std::make_shared<const std::vector<NotePtr>>(std::move(list));
    std::lock_guard lock(mu_);
    if (listing.generation == generation_) sorted_ = listing.notes;
  }
  return listing;
}

uint64_t Store::Generation() {
  Refresh();
  std::lock_guard lock(mu_);
  return generation_;
}

Result<NotePtr> Store::Get(std::string_view id) {
  if (!ValidID(id)) return std::unexpected(MakeError(ErrorKind::kBadPath));
  Refresh();
  std::lock_guard lock(mu_);
  auto it = notes_.find(std::string(id));
  if (it != notes_.end()) return it->second;
  // A file that grew past the size limit is no note, but it is not gone
  // either: whoever held it open must not take it for deleted.
  if (auto path = fullPath(id)) {
    struct stat st;
    if (lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > maxNoteSize) {
      return std::unexpected(MakeError(ErrorKind::kTooLarge));
    }
  }
  return std::unexpected(MakeError(ErrorKind::kNotFound));
}

std::unordered_map<std::string, int> Store::Tags() {
  return CountTags().counts;
}

Store::TagCounts Store::CountTags() {
  Refresh();
  std::lock_guard lock(mu_);
  return TagCounts{generation_, tagCounts_};
}

Result<std::string> Store::fullPath(std::string_view id) const {
  const auto bad = std::unexpected(MakeError(ErrorKind::kBadPath));
  if (!ValidID(id)) return bad;
  const std::filesystem::path root(root_);
  std::string joined = root_ + "/" + std::string(id);
  if (!within(root, joined)) return bad;

  // The nearest folder that exists must resolve to a place inside the
  // notes folder, so no link leads a note out of it.
  std::filesystem::path folder = std::filesystem::path(joined).parent_path();
  struct stat st;
  while (folder != root && within(root, folder) &&
         lstat(folder.c_str(), &st) != 0) {
    folder = folder.parent_path();
  }
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return bad;
  if (!within(root, resolved)) return bad;

  // A note file is never itself a link.
  if (lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return bad;
  return joined;
}

Result<std::string> Store::UniqueID(std::string_view folder,
                                    std::string_view title) {
  const std::string name = SafeFileName(title);
  Refresh();
  std::lock_guard lock(mu_);
  for (int n = 1; n <= 9999; ++n) {
    std::string id(folder);
    if (!id.empty()) id.push_back('/');
    id += name;
    if (n > 1) {
      id.push_back(' ');
      id.append(std::to_string(n));
    }
    id += ".md";
    if (!ValidID(id)) return std::unexpected(MakeError(ErrorKind::kBadPath));
    if (notes_.contains(id)) continue;
    auto path = fullPath(id);
    if (!path) return std::unexpected(path.error());
    struct stat st;
    if (lstat(path->c_str(), &st) != 0) return id;
  }
  return std::unexpected(MakeError(ErrorKind::kExists));
}

}  // namespace quirelle
