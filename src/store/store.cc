// The store: opening the notes folder, scanning it into the index, the
// read operations, the change feed and what the change watcher hands over.
// Saving, deleting and renaming live in store_write.cc.
#include "store.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quirelle {

Store::Store(std::filesystem::path root) : root_(root.string()) {}

Store::~Store() { watch_.reset(); }

Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir,
                                         OpenReport* report) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) {
    return std::unexpected(
        Error{ErrorKind::kFileSystem, dir.string() + ": " + ec.message()});
  }
  auto made = MakeDirs(abs.lexically_normal().string());
  if (!made) return std::unexpected(made.error());
  char resolved[PATH_MAX];
  if (realpath(abs.c_str(), resolved) == nullptr) {
    return std::unexpected(FileSystemError("realpath " + abs.string(), errno));
  }
  auto store = std::unique_ptr<Store>(new Store(resolved));
  // Watch before the scan: a change made after the scan read a folder then
  // always arrives as an event.
  store->watch_ = StoreWatch::Start(*store, store->root_);
  {
    std::lock_guard lock(store->mu_);
    auto scanned = store->scanLocked(/*remove_stale_temps=*/true);
    if (!scanned) return std::unexpected(scanned.error());
    if (report != nullptr) report->removedTemps = scanned->removedTemps;
    store->index_.StartLog();
  }
  store->watch_->Follow();
  return store;
}

// ---- Scanning ---------------------------------------------------------

Result<ScanReport> Store::scanLocked(bool remove_stale_temps) {
  std::unordered_set<std::string> seen;
  // The first scan finds nothing gone and keeps no set of what it saw.
  const bool first = index_.Size() == 0;
  // The lock stays held throughout; the callbacks run on this thread.
  ScanCallbacks callbacks;
  callbacks.wanted = [&](std::string_view id, const struct stat& st) {
    if (!ValidID(id)) return false;
    if (st.st_size > maxNoteSize) return false;
    if (!first) seen.emplace(id);
    const auto& notes = index_.notes();
    auto it = notes.find(id);
    // An unchanged note is not read again.
    return it == notes.end() || it->second->ModTime != ModTimeOf(st) ||
           it->second->Size != st.st_size;
  };
  callbacks.walked = [&](size_t to_read) {
    index_.Reserve(index_.Size() + to_read);
  };
  callbacks.put = [&](NotePtr note) {
    if (!first) keepOutsideLocked(note->ID, note.get());
    putLocked(std::move(note));
  };
  auto scanned = ScanNoteFiles(root_, callbacks, remove_stale_temps);

  if (!first) {
    std::vector<std::string> gone;
    for (const auto& [id, note] : index_.notes()) {
      if (!seen.contains(note->ID)) gone.push_back(note->ID);
    }
    for (const std::string& id : gone) {
      keepOutsideLocked(id, nullptr);
      dropLocked(id);
    }
  }
  lastScan_ = std::chrono::steady_clock::now();
  return scanned;
}

void Store::putLocked(NotePtr note) {
  index_.Put(std::move(note));
  changed_.notify_all();
}

void Store::dropLocked(std::string_view id) {
  if (index_.Drop(id)) changed_.notify_all();
}

void Store::keepOutsideLocked(std::string_view id, const Note* incoming) {
  if (!history_) return;
  NotePtr held = index_.Find(id);
  if (!held || (incoming != nullptr && incoming->Body == held->Body)) return;
  history_->KeepLater(std::move(held), KeptBecause::kOutside);
}

void Store::UseHistory(std::shared_ptr<History> history) {
  std::lock_guard lock(mu_);
  history_ = std::move(history);
}

std::shared_ptr<History> Store::history() {
  std::lock_guard lock(mu_);
  return history_;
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
  auto scanned = scanLocked();
  if (!scanned) return std::unexpected(scanned.error());
  return {};
}

// ---- Reading ----------------------------------------------------------

std::vector<NotePtr> Store::All() { return *Sorted().notes; }

Store::Listing Store::Sorted() {
  Refresh();
  Listing listing;
  {
    std::lock_guard lock(mu_);
    listing.generation = index_.generation();
    listing.notes = index_.sorted();
  }
  if (!listing.notes) {
    // Sort outside the lock; keep the result only if the map has not
    // changed meanwhile (a change drops the sorted list and moves the
    // generation on).
    std::vector<NotePtr> list;
    {
      std::lock_guard lock(mu_);
      listing.generation = index_.generation();
      list = index_.Unsorted();
    }
    std::sort(list.begin(), list.end(), NewestFirst);
    listing.notes =
        std::make_shared<const std::vector<NotePtr>>(std::move(list));
    std::lock_guard lock(mu_);
    index_.KeepSorted(listing.generation, listing.notes);
  }
  return listing;
}

uint64_t Store::Generation() {
  Refresh();
  std::lock_guard lock(mu_);
  return index_.generation();
}

Result<NotePtr> Store::Get(std::string_view id) {
  if (!ValidID(id)) return std::unexpected(MakeError(ErrorKind::kBadPath));
  Refresh();
  std::lock_guard lock(mu_);
  if (NotePtr note = index_.Find(id)) return note;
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
  return TagCounts{index_.generation(), index_.tagCounts()};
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
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    std::string id(folder);
    if (!id.empty()) id.push_back('/');
    id += NumberedName(name, n) + ".md";
    if (!ValidID(id)) return std::unexpected(MakeError(ErrorKind::kBadPath));
    if (index_.Contains(id)) continue;
    auto path = fullPath(id);
    if (!path) return std::unexpected(path.error());
    struct stat st;
    if (lstat(path->c_str(), &st) != 0) return id;
  }
  return std::unexpected(MakeError(ErrorKind::kExists));
}

NotePtr Store::Resolve(std::string_view target) {
  // The key is made before the lock: the renderer resolves every link.
  const std::string key = LinkKey(target);
  std::lock_guard lock(mu_);
  return index_.ResolveKey(key);
}

std::vector<NotePtr> Store::Backlinks(std::string_view id) {
  Refresh();
  std::lock_guard lock(mu_);
  return index_.Backlinks(id);
}

// ---- The link graph ----------------------------------------------------

std::shared_ptr<const LinkGraph> Store::linkGraphLocked() {
  if (graph_ && graphGeneration_ == index_.generation()) return graph_;
  std::shared_ptr<const LinkGraph> patched = patchedGraphLocked();
  graph_ = patched ? std::move(patched) : BuildLinkGraph(index_);
  graphGeneration_ = index_.generation();
  return graph_;
}

std::shared_ptr<const LinkGraph> Store::patchedGraphLocked() {
  if (!graph_) return nullptr;
  // Only new texts of notes that were there: a note added, removed or
  // renamed moves what keys resolve to, which a patch does not follow.
  std::optional<std::vector<NoteChange>> changes =
      index_.ChangesSince(graphGeneration_);
  if (!changes) return nullptr;
  std::vector<NotePtr> changed;
  for (const NoteChange& c : *changes) {
    if (c.kind != NoteChange::Kind::kChanged) return nullptr;
    NotePtr note = index_.Find(c.id);
    if (!note) return nullptr;
    changed.push_back(std::move(note));
  }
  // Each patch keeps the replaced notes: after enough of them, a new build
  // lets them go.
  if (graph_->replaced.size() + changed.size() > kMaxPatchedNotes ||
      graph_->replacedBytes > kMaxPatchedBytes) {
    return nullptr;
  }
  // Handed over, so that a graph no view holds is patched in place; the
  // caller sets graph_ anew either way.
  return PatchLinkGraph(std::move(graph_), index_, changed);
}

Result<GraphView> Store::Neighbourhood(std::string_view id, int depth,
                                       size_t max) {
  if (!ValidID(id)) return std::unexpected(MakeError(ErrorKind::kBadPath));
  Refresh();
  std::shared_ptr<const LinkGraph> graph;
  uint32_t start = NoteNumbers::kNone;
  {
    std::lock_guard lock(mu_);
    const NotePtr note = index_.Find(id);
    if (!note) return std::unexpected(MakeError(ErrorKind::kNotFound));
    // A graph of this generation answers at once; otherwise a walk from
    // the note costs what the neighbourhood holds, far less than the whole
    // graph after each save, unless it reaches most of a linked folder.
    if (!graph_ || graphGeneration_ != index_.generation()) {
      std::optional<GraphView> walked =
          WalkNeighbourhood(index_, *note, depth, max, kNeighbourhoodWalkLimit);
      if (walked) return std::move(*walked);
    }
    graph = linkGraphLocked();
    start = graph->numbers.Find(note.get());
  }
  return quirelle::Neighbourhood(std::move(graph), start, depth, max);
}

GraphView Store::FolderGraph(const NoteFilter& keep, size_t max) {
  Refresh();
  std::shared_ptr<const LinkGraph> graph;
  {
    std::lock_guard lock(mu_);
    graph = linkGraphLocked();
  }
  return quirelle::FolderGraph(std::move(graph), keep, max);
}

// ---- The change feed --------------------------------------------------

uint64_t Store::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout,
                              const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Refresh();
  std::unique_lock lock(mu_);
  while (index_.generation() == seen && !wakeAll_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (give_up) {
      // Asked outside the lock, every kGiveUpEvery.
      lock.unlock();
      bool stop = give_up();
      lock.lock();
      if (stop || index_.generation() != seen || wakeAll_) break;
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
    if (index_.generation() != seen || wakeAll_) break;
    lock.unlock();
    Refresh();
    lock.lock();
  }
  return index_.generation();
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
  return index_.ChangesSince(generation);
}

// ---- What the watcher hands over --------------------------------------

std::optional<FileVersion> Store::HeldVersion(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = index_.notes().find(id);
  if (it == index_.notes().end()) return std::nullopt;
  return VersionOf(*it->second);
}

std::vector<std::string> Store::HeldIDs() {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(index_.Size());
  for (const auto& [key, note] : index_.notes()) ids.push_back(note->ID);
  return ids;
}

void Store::RescanWatched() {
  std::lock_guard lock(mu_);
  (void)scanLocked();
}

void Store::WatchLost() {
  std::lock_guard lock(mu_);
  lastScan_ = {};
  changed_.notify_all();
}

std::vector<std::string> Store::ApplyWatched(
    const std::vector<std::string>& gone, std::vector<NoteRead>& reads,
    bool last_round) {
  std::lock_guard lock(mu_);
  std::vector<std::string> again_list;
  std::vector<std::string>* again = last_round ? nullptr : &again_list;
  std::unordered_map<std::string_view, NoteRead*> by_id;
  for (NoteRead& r : reads) by_id[r.id] = &r;  // the later read wins

  if (!gone.empty()) {
    // Notes in a folder that left are dropped; where a folder of that name
    // is there again (moved back, or readable again), each is looked at.
    std::unordered_set<std::string_view> folders(gone.begin(), gone.end());
    std::unordered_map<std::string_view, bool> is_folder;
    std::vector<std::string> drop, check;
    for (const auto& [key, note] : index_.notes()) {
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
    for (const std::string& id : drop) {
      keepOutsideLocked(id, nullptr);
      dropLocked(id);
    }
    for (const std::string& id : check) {
      NoteRead now = ReadNoteAt(root_, id);
      applyReadLocked(now, nullptr);
    }
  }

  for (NoteRead& r : reads) {
    if (by_id[r.id] != &r) continue;  // read again later in this batch
    if (r.state == NoteRead::kAbsent) {
      if (!index_.notes().contains(r.id)) continue;
      // A save may have made the file again since it was found missing.
      NoteRead now = ReadNoteAt(root_, r.id);
      applyReadLocked(now, nullptr);
      continue;
    }
    // A save under the store's lock may have replaced the file since it
    // was read: then the bytes read are stale, and are read again, after
    // this lock when the caller asks for it, else here.
    struct stat st;
    std::string path = root_ + "/" + r.id;
    if (r.state == NoteRead::kReplaced ||
        ((r.state == NoteRead::kRead || r.state == NoteRead::kKnown) &&
         (lstat(path.c_str(), &st) != 0 || !SameVersion(st, r.st)))) {
      readAgainLocked(r.id, again);
      continue;
    }
    applyReadLocked(r, again);
  }
  return again_list;
}

void Store::readAgainLocked(const std::string& id,
                            std::vector<std::string>* again) {
  if (again != nullptr) {
    again->push_back(id);
    return;
  }
  NoteRead now = ReadNoteAt(root_, id);
  applyReadLocked(now, nullptr);
}

void Store::applyReadLocked(NoteRead& read, std::vector<std::string>* again) {
  switch (read.state) {
    case NoteRead::kAbsent:
      keepOutsideLocked(read.id, nullptr);
      dropLocked(read.id);
      return;
    case NoteRead::kUnreadable:
      return;  // a known note keeps its text, as in the scan
    case NoteRead::kReplaced:
      readAgainLocked(read.id, again);
      return;
    case NoteRead::kKnown: {
      NotePtr held = index_.Find(read.id);
      if (held && VersionOf(*held) == read.version) return;
      // The store's note changed since the read: build the file's own.
      readAgainLocked(read.id, again);
      return;
    }
    case NoteRead::kRead:
      break;
  }
  auto it = index_.notes().find(read.id);
  if (it != index_.notes().end()) {
    const Note& known = *it->second;
    // The store's own save reports its rename too: nothing changed then.
    if (VersionOf(known) == read.version) return;
    if (known.ModTime == read.note->ModTime) {
      sameTimeEdits_.insert(read.id);
    }
  }
  keepOutsideLocked(read.id, read.note.get());
  putLocked(std::move(read.note));
}

}  // namespace quirelle
