/*
 * Keeps earlier texts of notes as plain files, in one folder per note identifier, with the time
 * and the reason in the file name, so that listing and thinning need no index beside the files.
 * Keep writes a version at once; KeepLater hands it to the worker thread in run, which also calls
 * Thin from time to time. The queue, the save marks, the stop flag and the first problem are
 * shared under mu_, which is not held during disk work. Once a problem is recorded, Keep and
 * KeepLater do nothing more.
 */
#include "history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "note_files.h"
#include "text.h"

namespace quirelle {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// parseName accepts only the reasons in this list. One missing here would still be written by
// Keep, but List, Read and Thin would pass its files over.
constexpr KeptBecause kReasons[] = {
    KeptBecause::kSave,   KeptBecause::kOutside, KeptBecause::kRename,
    KeptBecause::kDelete, KeptBecause::kLinks,   KeptBecause::kConflict,
};

// In the folder of a renamed note: the identifiers it had before, one a
// line. Hidden, so that it is never taken for a version.
constexpr std::string_view kEarlierNames = ".earlier-names";

// How many renames back a list follows.
constexpr int kMaxEarlierNames = 32;

// "2026-12-18 05-44-39.123Z": the time a version was kept, in UTC to the
// millisecond, so that names sort by time. No ":" in it, which some file
// systems refuse.
constexpr size_t kStampSize = 24;

std::string stampOf(Time t) {
  // Rounding down rather than towards zero keeps the milliseconds between 0 and 999 for times
  // before 1970 too: -1 ms is second -1 and 999 ms.
  auto ms = std::chrono::floor<milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm utc;
  gmtime_r(&tt, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d-%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

// Reads `n` digits at `s[at]`; -1 when any is not a digit.
int digits(std::string_view s, size_t at, size_t n) {
  // The caller makes sure that `at + n` lies within `s`. No call asks for more than four digits,
  // so `v` cannot overflow.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The time and reason of a version's file name, or nullopt when `name` is
// not one: "<stamp> <reason>.md" or "<stamp> <reason> <n>.md".
struct ParsedName {
  Time time;
  std::string reason;
  int number = 1;  // of versions kept in one millisecond, in order
};
std::optional<ParsedName> parseName(std::string_view name) {
  // Besides the stamp there must be at least a space, one letter of a reason and ".md", five
  // characters in all; this also keeps the substr calls below in range.
  if (name.size() < kStampSize + 5 || !name.ends_with(".md")) {
    return std::nullopt;
  }
  std::string_view stamp = name.substr(0, kStampSize);
  constexpr std::string_view kShape = "dddd-dd-dd dd-dd-dd.dddZ";
  for (size_t i = 0; i < kStampSize; ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return std::nullopt;
  }
  std::string_view rest = name.substr(kStampSize, name.size() - kStampSize - 3);
  if (rest.empty() || rest[0] != ' ') return std::nullopt;
  rest.remove_prefix(1);
  std::string_view reason = rest.substr(0, rest.find(' '));
  std::string_view number =
      reason.size() < rest.size() ? rest.substr(reason.size() + 1) : "";
  bool known = false;
  for (KeptBecause why : kReasons) known = known || ReasonName(why) == reason;
  if (!known) return std::nullopt;
  // A version without a number counts as number 1, so a written number starts at 2 and has no
  // leading zero: "save 2" is taken, while "save 1", "save 02" and "save " with nothing after the
  // space are refused. The length is tested before digits reads the number.
  if (reason.size() < rest.size() &&
      (number.empty() || number.size() > 4 || number[0] == '0' ||
       digits(number, 0, number.size()) < 2)) {
    return std::nullopt;
  }
  const int n =
      reason.size() < rest.size() ? digits(number, 0, number.size()) : 1;
  struct tm utc = {};
  utc.tm_year = digits(stamp, 0, 4) - 1900;
  utc.tm_mon = digits(stamp, 5, 2) - 1;
  utc.tm_mday = digits(stamp, 8, 2);
  utc.tm_hour = digits(stamp, 11, 2);
  utc.tm_min = digits(stamp, 14, 2);
  utc.tm_sec = digits(stamp, 17, 2);
  // Reads the fields as UTC whatever the local time zone, the reverse of gmtime_r in stampOf, so a
  // stamp gives back the millisecond it was made from.
  time_t secs = timegm(&utc);
  Time t =
      Time(std::chrono::seconds(secs)) + milliseconds(digits(stamp, 20, 3));
  return ParsedName{t, std::string(reason), n};
}

// Files and folders of the history are its owner's alone.
Result<void> makePrivateDirs(const std::filesystem::path& dir) {
  auto made = MakeDirs(dir.string());
  if (!made) return made;
  // Done for a folder that was there before as well, whose mode may be wider. The note folders
  // below get no chmod of their own: other users cannot pass through this one to reach them.
  if (chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(FileSystemError("chmod " + dir.string(), errno));
  }
  return {};
}

// One version file found by Thin.
struct Found {
  std::filesystem::path path;
  std::string folder;  // the note's folder below the history, for grouping
  Time time;
  int number;
  int64_t size;
};

}  // namespace

// These words are part of the file names on disk. Changing one would make versions already kept
// under it unknown to parseName, and none may hold a space, because parseName ends the reason at
// the first one.
std::string_view ReasonName(KeptBecause why) {
  switch (why) {
    case KeptBecause::kSave:
      return "save";
    case KeptBecause::kOutside:
      return "outside";
    case KeptBecause::kRename:
      return "rename";
    case KeptBecause::kDelete:
      return "delete";
    case KeptBecause::kLinks:
      return "links";
    case KeptBecause::kConflict:
      return "conflict";
  }
  return "save";
}

std::filesystem::path HistoryFolderFor(const std::filesystem::path& base,
                                       const std::string& root) {
  std::string name = std::filesystem::path(root).filename().string();
  // The name is empty when the root is "/", and a leading dot would hide the folder: ".work"
  // becomes "notes.work" before the hash is added.
  if (name.empty() || name[0] == '.') name = "notes" + name;
  char hash[20];
  // The low 32 bits of the hash of the whole path, as eight hex digits, tell apart notes folders
  // that share a last name but lie in different places.
  std::snprintf(hash, sizeof hash, "-%08llx",
                static_cast<unsigned long long>(HashBytes(root) & 0xffffffffu));
  return base / (name + hash);
}

// A variable that is unset or not an absolute path is passed over. With neither usable the result
// is empty, which Open refuses.
std::filesystem::path DefaultHistoryBase() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "quirelle" / "history";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "quirelle" /
           "history";
  }
  return {};
}

Result<std::unique_ptr<History>> History::Open(std::filesystem::path dir,
                                               HistoryRules rules, Clock now,
                                               bool background) {
  if (dir.empty() || !dir.is_absolute()) {
    return std::unexpected(
        Error{ErrorKind::kBadInput, "the history folder must be absolute"});
  }
  auto made = makePrivateDirs(dir);
  if (!made) return std::unexpected(made.error());
  // Asked here so that a folder that cannot be written is an error of Open, instead of turning the
  // history off at the first Keep.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(FileSystemError("write " + dir.string(), errno));
  }
  if (!now) {
    now = [] {
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now());
    };
  }
  std::unique_ptr<History> h(
      new History(std::move(dir), rules, std::move(now)));
  // Started last, when the object is complete. The thread holds a bare pointer to it, which stays
  // valid because the destructor joins the thread.
  if (background) h->thread_ = std::thread([p = h.get()] { p->run(); });
  return h;
}

History::History(std::filesystem::path dir, HistoryRules rules, Clock now)
    : dir_(std::move(dir)), rules_(rules), now_(std::move(now)) {}

History::~History() {
  {
    // The flag is set under the lock; otherwise run could test it, miss the notification and go to
    // sleep. run empties the queue before it looks at stop_, so versions still waiting are written
    // before the join returns.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string History::Problem() {
  std::lock_guard lock(mu_);
  return problem_;
}

// Takes mu_ itself, so the caller must not hold it. Only the first error is kept and printed.
void History::fail(const Error& err) {
  std::lock_guard lock(mu_);
  if (!problem_.empty()) return;
  problem_ = err.message;
  std::fprintf(stderr, "History is off: %s\n", problem_.c_str());
}

// Only an invalid identifier comes back as an error. A failed write goes to fail and the call
// still succeeds, so callers learn of it through Problem.
Result<void> History::Keep(std::string_view id, std::string_view body,
                           KeptBecause why) {
  if (!ValidID(id)) return std::unexpected(MakeError(ErrorKind::kBadPath));
  {
    std::lock_guard lock(mu_);
    if (!problem_.empty()) return {};
  }
  const std::filesystem::path folder = dir_ / std::string(id);
  auto made = MakeDirs(folder.string());
  if (!made) {
    fail(made.error());
    return {};
  }
  const std::string stem = stampOf(now_()) + " " + std::string(ReasonName(why));
  Result<void> written;
  // The create-only write fails with kExists when the name is taken, and the next number is tried,
  // so two versions of one millisecond and reason both stay. Any other error ends the loop, and so
  // does running out of numbers; either one turns the history off.
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    std::filesystem::path path = folder / (NumberedName(stem, n) + ".md");
    written = writeFileAtomic(path, body, WriteMode::kCreateOnly);
    if (written || written.error().kind != ErrorKind::kExists) break;
  }
  if (!written) fail(written.error());
  return {};
}

void History::KeepLater(NotePtr note, KeptBecause why) {
  if (!note) return;
  // Without a worker the version is written in the caller's thread before returning, so the queue
  // stays empty and Drain has nothing to wait for.
  if (!thread_.joinable()) {
    (void)Keep(note->ID, note->Body, why);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!problem_.empty()) return;
    // The queue shares the note rather than copying its text. A Note never changes once built, so
    // a later save cannot alter what gets written.
    queue_.emplace_back(std::move(note), why);
  }
  // Drain waits on the same condition variable, so waking just one waiter could pass the worker
  // by.
  wake_.notify_all();
}

void History::Drain() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: run takes a version off before writing it, and writing_ covers
  // that time.
  wake_.wait(lock, [&] { return (queue_.empty() && !writing_) || stop_; });
}

bool History::WantSaveVersion(std::string_view id) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  auto [it, added] = saves_.try_emplace(std::string(id));
  SaveMark& m = it->second;
  // With saveEvery at 10 minutes, saves at minutes 0, 4, 8 and 12 answer yes, no, no, yes: the
  // last comes 12 minutes after the last version. A yes is recorded at once as kept, whether or
  // not the caller then writes one.
  bool keep = added || now - m.lastSave >= rules_.saveEvery ||
              now - m.lastKept >= rules_.saveEvery;
  m.lastSave = now;
  if (keep) m.lastKept = now;
  return keep;
}

void History::KeepNextSave(std::string_view id) {
  std::lock_guard lock(mu_);
  // With the mark gone, the next WantSaveVersion adds a fresh one and so answers yes.
  saves_.erase(std::string(id));
}

void History::NoteRenamed(std::string_view from, std::string_view to) {
  if (!ValidID(from) || !ValidID(to) || from == to) return;
  const std::filesystem::path folder = dir_ / std::string(to);
  auto made = MakeDirs(folder.string());
  if (!made) return fail(made.error());
  // The versions stay in the folder of the old identifier; only a line pointing back is added
  // under the new one. After A to B to C, the folder of C names B and that of B names A, and List
  // follows this chain.
  std::ofstream out(folder / std::string(kEarlierNames), std::ios::app);
  out << from << '\n';
  if (!out) fail(FileSystemError("write " + folder.string(), errno));
}

std::vector<std::string> History::earlierNames(const std::string& id) {
  std::vector<std::string> out;
  std::ifstream in(dir_ / id / std::string(kEarlierNames));
  std::string line;
  while (std::getline(in, line)) {
    // A missing file gives an empty list. Each line is checked because List joins it to the
    // history folder as a path.
    if (!line.empty() && ValidID(line)) out.push_back(line);
  }
  return out;
}

Result<std::vector<Version>> History::List(std::string_view id) {
  if (!ValidID(id)) return std::unexpected(MakeError(ErrorKind::kBadPath));
  struct Found {
    Version v;
    int number;
  };
  std::vector<Found> found;
  std::set<std::string> seen;
  std::vector<std::string> todo = {std::string(id)};
  for (size_t i = 0; i < todo.size() && i < kMaxEarlierNames; ++i) {
    const std::string name = todo[i];
    // A note renamed from A to B and back to A names itself through B; without this test its
    // versions would be listed twice.
    if (!seen.insert(name).second) continue;
    // Looked at relative to the open folder: a path per version would be
    // walked from the root each time.
    DIR* folder = opendir((dir_ / name).c_str());
    // A note with no folder yet gives a null handle and no versions.
    while (folder != nullptr) {
      struct dirent* entry = readdir(folder);
      if (entry == nullptr) break;
      std::optional<ParsedName> parsed = parseName(entry->d_name);
      struct stat st;
      if (!parsed ||
          fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
              0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      // Each version carries the identifier whose folder holds it, which may be an earlier one;
      // Read needs that identifier, as it looks in a single folder.
      found.push_back(Found{Version{name, entry->d_name, parsed->time,
                                    st.st_size, std::move(parsed->reason)},
                            parsed->number});
    }
    if (folder != nullptr) closedir(folder);
    for (std::string& earlier : earlierNames(name)) {
      todo.push_back(std::move(earlier));
    }
  }
  // Newest first; of one millisecond, the later number first.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.v.time != b.v.time) return a.v.time > b.v.time;
    if (a.number != b.number) return a.number > b.number;
    return a.v.name > b.v.name;
  });
  std::vector<Version> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.v));
  return out;
}

Result<std::string> History::Read(std::string_view id, std::string_view name) {
  // A name that parseName accepts cannot hold a "/", so the path below stays in the note's folder.
  if (!ValidID(id) || !parseName(name)) {
    return std::unexpected(MakeError(ErrorKind::kBadPath));
  }
  auto data = ReadWholeFile(
      (dir_ / std::string(id) / std::string(name)).string(), maxNoteSize);
  if (!data) {
    // A file-system error, such as a version thinned since it was listed, is reported as not
    // found; other kinds are passed on as they are.
    if (data.error().kind == ErrorKind::kFileSystem) {
      return std::unexpected(MakeError(ErrorKind::kNotFound));
    }
    return std::unexpected(data.error());
  }
  return data;
}

Result<int> History::Thin() {
  const Time now = now_();
  std::vector<Found> found;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(
      dir_, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec)
    return std::unexpected(
        FileSystemError("read " + dir_.string(), ec.value()));
  for (; it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // is_regular_file follows links, so links are ruled out separately.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    std::string file = entry.path().filename().string();
    // A version whose writer was killed before its rename leaves its
    // temporary file; one old enough has no writer any more.
    if (file.starts_with(kTempPrefix)) {
      struct stat st;
      if (lstat(entry.path().c_str(), &st) == 0 &&
          ModTimeOf(st) < now - kStaleTempAge) {
        unlink(entry.path().c_str());
      }
      continue;
    }
    std::optional<ParsedName> parsed = parseName(file);
    if (!parsed) continue;
    // Grouped by folder, so versions under an earlier name of a note are thinned apart from those
    // under its present one.
    found.push_back(Found{entry.path(), entry.path().parent_path().string(),
                          parsed->time, parsed->number,
                          static_cast<int64_t>(entry.file_size(ec))});
  }
  // Newest first: the first version met in an hour or a day is the one
  // kept there.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.number > b.number;
  });
  std::set<std::pair<std::string, int64_t>> buckets;
  std::vector<const Found*> kept;
  int removed = 0;
  auto drop = [&](const Found& f) {
    if (unlink(f.path.c_str()) == 0) ++removed;
  };
  for (const Found& f : found) {
    const auto age = now - f.time;
    // A version dated ahead of the clock has a negative age and is kept here too.
    if (age < rules_.keepAll) {
      kept.push_back(&f);
      continue;
    }
    if (age >= rules_.daily) {
      drop(f);
      continue;
    }
    const auto width =
        age < rules_.hourly ? std::chrono::hours(1) : std::chrono::hours(24);
    // Hours since 1970 divided by the width: hour 49 is bucket 49 when hourly and 49 / 24 = 2 when
    // daily, so days begin at midnight UTC.
    const int64_t bucket =
        std::chrono::floor<std::chrono::hours>(f.time).time_since_epoch() /
        width;
    // The letter keeps hour numbers and day numbers apart, which would otherwise meet in one set.
    // Of versions at 10:05 and 10:50 in an hourly bucket, 10:50 comes first and stays, and 10:05
    // is dropped.
    if (buckets.insert({f.folder + (width.count() == 1 ? "h" : "d"), bucket})
            .second) {
      kept.push_back(&f);
    } else {
      drop(f);
    }
  }
  int64_t total = 0;
  for (const Found* f : kept) total += f->size;
  // The cap: the oldest go first (kept is newest first).
  for (auto k = kept.rbegin(); k != kept.rend() && total > rules_.maxBytes;
       ++k) {
    total -= (*k)->size;
    drop(**k);
  }
  return removed;
}

void History::run() {
  auto next_thin = std::chrono::steady_clock::now() + rules_.thinEvery;
  std::unique_lock lock(mu_);
  while (true) {
    // The condition is tested before sleeping, so a version queued while the lock was released for
    // Thin is taken up at once.
    wake_.wait_until(lock, next_thin, [&] { return stop_ || !queue_.empty(); });
    while (!queue_.empty()) {
      auto [note, why] = std::move(queue_.front());
      queue_.pop_front();
      // Set before the lock is released, so that Drain never sees an empty queue while a version
      // is still unwritten. The write itself runs unlocked, as Keep and fail take mu_ themselves.
      writing_ = true;
      lock.unlock();
      (void)Keep(note->ID, note->Body, why);
      lock.lock();
      writing_ = false;
    }
    wake_.notify_all();  // for Drain
    if (stop_) return;
    if (std::chrono::steady_clock::now() >= next_thin) {
      lock.unlock();
      (void)Thin();
      lock.lock();
      // Counted from the end of the thinning, so a slow one is not followed directly by the next.
      next_thin = std::chrono::steady_clock::now() + rules_.thinEvery;
    }
  }
}

}  // namespace quirelle
