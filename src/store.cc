// The note store: errors, the note model, identifiers and file names,
// opening the folder, scanning it and the read operations. Writing lives in
// store_write.cc, link resolution and renaming in store_links.cc.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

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

namespace store_internal {

std::string FoldText(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t o = 0;
  size_t i = 0;
  while (i < s.size()) {
    // ASCII, eight bytes at a time: a byte from "A" to "Z" gets 0x20.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      uint64_t upper =
          ((w + 0x3F3F3F3F3F3F3F3Full) ^ (w + 0x2525252525252525ull)) &
          0x8080808080808080ull;
      w |= upper >> 2;
      std::memcpy(out.data() + o, &w, 8);
      i += 8;
      o += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      char c = s[i++];
      out[o++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      if (i % 8 == 0) break;  // back to whole words
    }
    // Other bytes: a multi-byte character never holds an ASCII byte, so a
    // run of bytes from 0x80 up folds the same on its own.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (j > i) {
      std::string folded = fold(s.substr(i, j - i));
      if (o + folded.size() + (s.size() - j) > out.size()) {
        out.resize(o + folded.size() + (s.size() - j));
      }
      std::memcpy(out.data() + o, folded.data(), folded.size());
      o += folded.size();
      i = j;
    }
  }
  out.resize(o);
  return out;
}

NotePtr BuildNote(std::string id, std::string body, Time mod_time, int64_t size,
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
  // Folded in one piece: the result is sized exactly, with no slack left
  // by appending (the index holds every note's folded text).
  std::string joined;
  joined.reserve(note->Title.size() + 1 + body.size());
  joined.append(note->Title).append(1, '\n').append(body);
  note->lower = FoldText(joined);
  note->Body = std::move(body);
  note->ModTime = mod_time;
  note->Size = size;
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
  std::string data;
  if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= limit) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return std::unexpected(FileSystemError("read " + path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > limit) {
      close(fd);
      return std::unexpected(FileSystemError("read " + path, EFBIG));
    }
  }
  close(fd);
  return data;
}

}  // namespace store_internal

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

bool isForbiddenInID(char c) {
  return std::strchr("\\:*?\"<>|", c) != nullptr && c != '\0';
}

bool isReplacedInName(char32_t c) {
  return c < 0x80 && c != 0 &&
         std::strchr("/\\:*?\"<>|#[]", static_cast<char>(c)) != nullptr;
}

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F; }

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
    std::string_view stem = part.substr(0, part.find('.'));
    if (stem.size() <= 4 && isReserved(ToLower(stem))) return bad;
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
  std::string_view kept = trimBlanksAndDots(name);
  if (kept.size() > kMaxNameBytes || CountChars(kept) > kMaxNameChars) {
    kept = trimBlanksAndDots(
        kept.substr(0, si::CutPrefix(kept, kMaxNameChars, kMaxNameBytes)));
  }
  std::string result =
      kept.empty() ? std::string("Untitled") : std::string(kept);
  if (isReserved(ToLower(result))) result += "-note";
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
  std::string id;
  std::string path;
  NotePtr note;  // filled by the readers
};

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
  std::vector<PendingRead> pending;
  Result<void> result;

  int root_fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    result = std::unexpected(FileSystemError("open " + root_, errno));
  } else {
    auto on_file = [&](std::string id, const struct stat& st) {
      if (!ValidID(id)) return;
      if (st.st_size > maxNoteSize) return;
      auto it = notes_.find(id);
      seen.insert(id);
      if (it != notes_.end() && it->second->ModTime == si::ModTimeOf(st) &&
          it->second->Size == st.st_size) {
        return;  // unchanged: not read again
      }
      std::string path = root_ + "/" + id;
      pending.push_back({std::move(id), std::move(path), nullptr});
    };
    walk(root_fd, "", on_file);
  }

  // Read and analyse the changed files on two threads: reading, folding
  // and extracting cost about the same per byte, and the machine has at
  // least two cores. The lock stays held; the readers touch only `pending`.
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i = next++; i < pending.size(); i = next++) {
      PendingRead& p = pending[i];
      int fd = open(p.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size > maxNoteSize) {
        close(fd);
        continue;
      }
      // One byte more than the size, so the read that meets the end of
      // the file needs no bigger buffer (the body keeps this buffer).
      std::string data;
      data.resize(static_cast<size_t>(st.st_size) + 1);
      size_t got = 0;
      bool failed = false;
      while (true) {
        if (got == data.size()) {
          if (data.size() > static_cast<size_t>(maxNoteSize)) break;
          data.resize(data.size() + 4096);  // the file grew meanwhile
        }
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      close(fd);
      if (failed || got > static_cast<size_t>(maxNoteSize)) continue;
      data.resize(got);
      uint64_t hash = si::HashBytes(data);
      std::string body;
      if (data.starts_with("\xEF\xBB\xBF") ||
          data.find('\r') != std::string::npos) {
        body = normalizeNewlines(data);
        std::string().swap(data);
      } else {
        body = std::move(data);
      }
      p.note = si::BuildNote(p.id, std::move(body), si::ModTimeOf(st),
                             static_cast<int64_t>(got), hash);
    }
  };
  if (pending.size() > 16) {
    std::thread helper(reader);
    reader();
    helper.join();
  } else {
    reader();
  }
  if (notes_.size() + pending.size() > notes_.bucket_count()) {
    notes_.reserve(notes_.size() + pending.size());
    byTitle_.reserve(notes_.size() + pending.size());
    byPath_.reserve(notes_.size() + pending.size());
  }
  for (PendingRead& p : pending) {
    if (p.note) putLocked(std::move(p.note));
  }

  std::vector<std::string> gone;
  for (const auto& [id, note] : notes_) {
    if (!seen.contains(note->ID)) gone.push_back(note->ID);
  }
  for (const std::string& id : gone) dropLocked(id);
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
  if (it == notes_.end())
    return std::unexpected(MakeError(ErrorKind::kNotFound));
  return it->second;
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
