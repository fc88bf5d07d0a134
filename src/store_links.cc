// Link resolution, backlinks and renaming, and the indexes that let a link
// resolve without visiting every note.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "markdown.h"
#include "store.h"
#include "store_internal.h"
#include "text.h"

namespace quirelle {

namespace si = store_internal;

namespace store_internal {

std::string LinkKey(std::string_view target) {
  std::string key = fold(TrimSpace(target));
  if (key.size() >= 3 && key.compare(key.size() - 3, 3, ".md") == 0) {
    key.resize(key.size() - 3);
  }
  return key;
}

std::string TitleKey(const Note& note) { return fold(note.Title); }

std::string PathKey(const Note& note) {
  std::string_view id = note.ID;
  // Only the lower-case ending is cut: "Plan.MD" keeps it in its path key.
  if (id.size() >= 3 && id.substr(id.size() - 3) == ".md") {
    id.remove_suffix(3);
  }
  return fold(id);
}

}  // namespace store_internal

namespace {

// Whether `a` comes before `b` in preference.
bool before(const NotePtr& a, const NotePtr& b) {
  return si::Preferred(*a, *b);
}

void addToSlot(si::KeyIndex& index, const std::string& key,
               const NotePtr& note) {
  si::KeySlot& slot = index[key];
  if (!slot.best) {
    slot.best = note;
    return;
  }
  NotePtr other = note;
  if (before(note, slot.best)) std::swap(other, slot.best);
  slot.others.insert(
      std::lower_bound(slot.others.begin(), slot.others.end(), other, before),
      other);
}

void removeFromSlot(si::KeyIndex& index, const std::string& key,
                    const Note* note) {
  auto it = index.find(key);
  if (it == index.end()) return;
  si::KeySlot& slot = it->second;
  if (slot.best.get() == note) {
    if (slot.others.empty()) {
      index.erase(it);
      return;
    }
    slot.best = std::move(slot.others.front());
    slot.others.erase(slot.others.begin());
    return;
  }
  for (auto i = slot.others.begin(); i != slot.others.end(); ++i) {
    if (i->get() == note) {
      slot.others.erase(i);
      return;
    }
  }
}

void eraseLinker(
    std::unordered_map<std::string, std::vector<const Note*>>& index,
    const std::string& key, const Note* note) {
  auto it = index.find(key);
  if (it == index.end()) return;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), note);
  if (found != list.end()) list.erase(found);
  if (list.empty()) index.erase(it);
}

bool inFolder(const std::string& path_key) {
  return path_key.find('/') != std::string::npos;
}

// The distinct link keys of a note.
std::vector<std::string> linkKeys(const Note& note) {
  std::vector<std::string> keys;
  keys.reserve(note.Links.size());
  for (const std::string& link : note.Links) {
    std::string key = si::LinkKey(link);
    if (key.empty()) continue;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

}  // namespace

void Store::putLocked(NotePtr note) {
  dropLocked(note->ID);
  sorted_.reset();
  ++generation_;
  addToSlot(byTitle_, si::TitleKey(*note), note);
  std::string path_key = si::PathKey(*note);
  if (inFolder(path_key)) addToSlot(byPath_, path_key, note);
  for (std::string& key : linkKeys(*note)) {
    linkers_[std::move(key)].push_back(note.get());
  }
  std::string_view id = note->ID;  // the key views the note's own ID
  notes_.emplace(id, std::move(note));
}

void Store::dropLocked(const std::string& id) {
  auto it = notes_.find(id);
  if (it == notes_.end()) return;
  NotePtr keep = it->second;  // alive until every index has let go
  sorted_.reset();
  ++generation_;
  const Note* note = keep.get();
  notes_.erase(it);
  removeFromSlot(byTitle_, si::TitleKey(*note), note);
  std::string path_key = si::PathKey(*note);
  if (inFolder(path_key)) removeFromSlot(byPath_, path_key, note);
  for (const std::string& key : linkKeys(*note)) {
    eraseLinker(linkers_, key, note);
  }
}

const NotePtr* Store::bestLocked(const KeyIndex& index,
                                 const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) return nullptr;
  return &it->second.best;
}

NotePtr Store::Resolve(std::string_view target) {
  const std::string key = si::LinkKey(target);
  if (key.empty()) return nullptr;
  bool is_path = key.find('/') != std::string::npos;
  std::lock_guard lock(mu_);
  const NotePtr* best = bestLocked(is_path ? byPath_ : byTitle_, key);
  return best ? *best : nullptr;
}

std::vector<NotePtr> Store::Backlinks(std::string_view id) {
  Refresh();
  std::vector<NotePtr> result;
  std::lock_guard lock(mu_);
  auto self = notes_.find(std::string(id));
  if (self == notes_.end()) return result;
  const Note& target = *self->second;

  // Links reach the note through its title key (title targets) and, for a
  // note in a folder, its path key (path targets), where it is the
  // preferred note for that key.
  std::unordered_set<const Note*> found;
  auto collect = [&](const KeyIndex& index, const std::string& key) {
    const NotePtr* best = bestLocked(index, key);
    if (best == nullptr || best->get() != &target) return;
    auto it = linkers_.find(key);
    if (it == linkers_.end()) return;
    for (const Note* n : it->second) {
      if (n != &target && found.insert(n).second) {
        result.push_back(notes_.at(n->ID));
      }
    }
  };
  collect(byTitle_, si::TitleKey(target));
  std::string path_key = si::PathKey(target);
  if (inFolder(path_key)) collect(byPath_, path_key);
  std::sort(result.begin(), result.end(), si::NewestFirst);
  return result;
}

Result<Store::Renamed> Store::Rename(std::string_view id,
                                     std::string_view title) {
  auto got = Get(id);
  if (!got) return std::unexpected(got.error());
  NotePtr old = *got;

  size_t slash = id.rfind('/');
  std::string folder =
      slash == std::string_view::npos ? "" : std::string(id.substr(0, slash));
  const std::string name = SafeFileName(title);
  std::string new_id =
      folder.empty() ? name + ".md" : folder + "/" + name + ".md";
  Renamed renamed{new_id, {}};
  if (new_id == id) return renamed;

  auto old_path = fullPath(id);
  if (!old_path) return std::unexpected(old_path.error());
  auto new_path = fullPath(new_id);
  if (!new_path) return std::unexpected(new_path.error());

  std::vector<NotePtr> backlinks = Backlinks(id);

  {
    std::lock_guard lock(mu_);
    struct stat old_st, new_st;
    if (lstat(old_path->c_str(), &old_st) != 0) {
      return std::unexpected(MakeError(ErrorKind::kNotFound));
    }
    if (lstat(new_path->c_str(), &new_st) == 0) {
      // On a file system that ignores case, a case-only rename finds the
      // note itself under the new name; any other file there is kept.
      if (new_st.st_dev != old_st.st_dev || new_st.st_ino != old_st.st_ino) {
        return std::unexpected(MakeError(ErrorKind::kExists));
      }
      if (std::rename(old_path->c_str(), new_path->c_str()) != 0) {
        return std::unexpected(FileSystemError("rename " + *new_path, errno));
      }
    } else {
      auto moved = si::RenameNoReplace(*old_path, *new_path);
      if (!moved) return std::unexpected(moved.error());
    }
    dropLocked(std::string(id));
    struct stat st;
    if (stat(new_path->c_str(), &st) == 0) {
      putLocked(si::BuildNote(new_id, old->Body, si::ModTimeOf(st), st.st_size,
                              old->diskHash));
    }
  }

  // Rewrite the links of the notes that pointed here. Each is saved only
  // if it is still what was read above: an edit made meanwhile wins, and
  // that note keeps its old links.
  std::string_view old_path_key = id;
  if (old_path_key.ends_with(".md")) old_path_key.remove_suffix(3);
  for (const NotePtr& linking : backlinks) {
    std::string body =
        RewriteLinks(linking->Body, old->Title, old_path_key, name);
    if (body == linking->Body) continue;
    if (Save(linking->ID, body, linking->ModTime)) {
      renamed.updated.push_back(linking->ID);
    }
  }
  return renamed;
}

}  // namespace quirelle
