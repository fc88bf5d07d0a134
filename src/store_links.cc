// Link resolution, backlinks and renaming, and the indexes that let a link
// resolve without visiting every note.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "markdown.h"
#include "store.h"
#include "store_internal.h"
#include "text.h"

namespace quirelle {

namespace si = store_internal;

namespace store_internal {

std::string LinkKey(std::string_view target) {
  std::string key = fold(TrimSpace(target));
  if (key.ends_with(".md")) {
    key.resize(key.size() - 3);
  }
  return key;
}

std::string TitleKey(const Note& note) { return fold(note.Title); }

std::string PathKey(const Note& note) {
  std::string_view id = note.ID;
  // Only the lower-case ending is cut: "Plan.MD" keeps it in its path key.
  if (id.ends_with(".md")) {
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
  const bool replaced = unindexLocked(note->ID) != nullptr;
  addToSlot(byTitle_, si::TitleKey(*note), note);
  std::string path_key = si::PathKey(*note);
  if (inFolder(path_key)) addToSlot(byPath_, path_key, note);
  for (std::string& key : linkKeys(*note)) {
    linkers_[std::move(key)].push_back(note.get());
  }
  for (const std::string& tag : note->Tags) ++tagCounts_[tag];
  std::string_view id = note->ID;  // the key views the note's own ID
  const Note& put = *note;
  notes_.emplace(id, std::move(note));
  changedLocked(replaced ? Change::Kind::kChanged : Change::Kind::kAdded,
                put.ID);
}

void Store::dropLocked(const std::string& id) {
  // `id` may be the dropped note's own, kept alive by `gone`.
  if (NotePtr gone = unindexLocked(id)) {
    changedLocked(Change::Kind::kRemoved, gone->ID);
  }
}

NotePtr Store::unindexLocked(const std::string& id) {
  auto it = notes_.find(id);
  if (it == notes_.end()) return nullptr;
  NotePtr keep = it->second;  // alive until every index has let go
  const Note* note = keep.get();
  notes_.erase(it);
  for (const std::string& tag : note->Tags) {
    auto count = tagCounts_.find(tag);
    if (count != tagCounts_.end() && --count->second <= 0) {
      tagCounts_.erase(count);
    }
  }
  removeFromSlot(byTitle_, si::TitleKey(*note), note);
  std::string path_key = si::PathKey(*note);
  if (inFolder(path_key)) removeFromSlot(byPath_, path_key, note);
  for (const std::string& key : linkKeys(*note)) {
    eraseLinker(linkers_, key, note);
  }
  return keep;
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

namespace {

// The ending of a written link target that its comparison form drops: its
// last three bytes when they are ".md" in any letter case, else nothing.
std::string_view writtenEnding(std::string_view target) {
  if (target.size() < 3) return {};
  std::string_view end = target.substr(target.size() - 3);
  return AsciiEqualFold(end, ".md") ? end : std::string_view();
}

// `body` with the target of each wiki link outside code replaced by
// `replace(target)` where that gives one, heading and alias kept; the body
// byte for byte when nothing was replaced. A rebuilt link is written like
// RewriteLinks writes it, from its trimmed parts.
template <typename Replace>
std::string rewriteTargets(const std::string& body, Replace&& replace) {
  // stripCode keeps the lines: a line of a fenced block comes back empty,
  // any other keeps its length with inline code blanked, so a link found
  // in it lies at the same place in the line as written.
  const std::string visible = stripCode(body);
  std::string out;
  bool changed = false;
  size_t b = 0;  // start of the line in `body`
  size_t v = 0;  // and in `visible`
  while (true) {
    size_t b_end = std::min(body.find('\n', b), body.size());
    size_t v_end = std::min(visible.find('\n', v), visible.size());
    std::string_view line(body.data() + b, b_end - b);
    std::string_view seen(visible.data() + v, v_end - v);
    size_t copied = 0;
    // The leftmost matches of wikiLinkPattern, as the link analysis finds
    // them.
    for (size_t at = line.size() == seen.size() ? seen.find("[[")
                                                : std::string_view::npos;
         at != std::string_view::npos; at = seen.find("[[", at)) {
      size_t q = at + 2;
      while (q < seen.size() && seen[q] != '[' && seen[q] != ']') ++q;
      if (q == at + 2 || q + 1 >= seen.size() || seen[q] != ']' ||
          seen[q + 1] != ']') {
        ++at;
        continue;
      }
      WikiParts parts = splitWiki(line.substr(at + 2, q - at - 2));
      std::optional<std::string> target;
      if (!parts.target.empty()) target = replace(parts.target);
      if (target) {
        out.append(line.substr(copied, at - copied));
        out.append("[[").append(*target);
        if (!parts.heading.empty()) out.append("#").append(parts.heading);
        if (!parts.alias.empty()) out.append("|").append(parts.alias);
        out.append("]]");
        copied = q + 2;
        changed = true;
      }
      at = q + 2;
    }
    out.append(line.substr(copied));
    if (b_end == body.size()) break;
    out.push_back('\n');
    b = b_end + 1;
    v = v_end + 1;
  }
  return changed ? out : body;
}

// The renamed note's new identifier, its folder ("" at the top) and its
// new file name without ending.
struct NewName {
  std::string id;
  std::string folder;
  std::string name;
};

// The targets that may replace `target`, a link that reached the note
// `was` before the rename, best first. For the renamed note (`was` is its
// new identifier): the new name in the form the link was written (with
// its folder, with its ending), then in the other form. For another note
// whose key the new name takes: that note's folder before the target as
// written, its title alone, or its whole identifier. Fold-equal targets
// give fold-equal lists of equal length.
std::vector<std::string> candidatesFor(std::string_view target,
                                       const std::string& was,
                                       const NewName& to) {
  const std::string_view ending = writtenEnding(target);
  const std::string_view stem = target.substr(0, target.size() - ending.size());
  const size_t slash = stem.rfind('/');
  std::vector<std::string> out;
  if (was == to.id) {
    auto add = [&](const std::string& c) {
      out.push_back(c);
      // A name that itself ends in ".md" is reached only with an ending
      // written after it.
      if (ending.empty()) out.push_back(c + ".md");
    };
    const std::string named = to.name + std::string(ending);
    if (slash != std::string_view::npos) {
      add(std::string(stem.substr(0, slash + 1)) + named);
      add(named);
    } else {
      add(named);
      if (!to.folder.empty()) add(to.folder + "/" + named);
    }
    return out;
  }
  const size_t was_slash = was.rfind('/');
  if (slash == std::string_view::npos) {
    if (was_slash != std::string::npos) {
      out.push_back(was.substr(0, was_slash + 1) + std::string(target));
    }
  } else {
    out.emplace_back(target.substr(slash + 1));
  }
  if (was_slash != std::string::npos) {
    std::string_view id = was;
    if (id.ends_with(".md")) id.remove_suffix(3);
    out.emplace_back(id);
    out.push_back(was + ".md");
  }
  return out;
}

// The new target of one class of fold-equal link targets: the note they
// reached and which of candidatesFor reaches it now.
struct Choice {
  std::string was;
  size_t index = 0;
};
using Choices = std::unordered_map<std::string, Choice>;  // by fold(target)

// `body` with the links of `choices` rewritten, each from its own written
// form.
std::string applyChoices(const std::string& body, const Choices& choices,
                         const NewName& to) {
  return rewriteTargets(
      body, [&](const std::string& target) -> std::optional<std::string> {
        auto it = choices.find(fold(target));
        if (it == choices.end()) return std::nullopt;
        std::vector<std::string> c = candidatesFor(target, it->second.was, to);
        if (it->second.index >= c.size() || c[it->second.index] == target) {
          return std::nullopt;
        }
        return std::move(c[it->second.index]);
      });
}

// How the links change when a note is renamed, decided on the indexes as
// they stand (the caller holds the store's lock). Only the keys of the
// renamed note change hands: its old title and path keys, which links
// must follow to the new name, and its new ones, which it may take from
// another note whose links must then keep reaching that note.
class RenamePlan {
 public:
  RenamePlan(const si::KeyIndex& by_title, const si::KeyIndex& by_path,
             const Note& old, const NewName& to)
      : byTitle_(by_title),
        byPath_(by_path),
        oldID_(old.ID),
        to_(to),
        newTitleKey_(fold(to.name)),
        newPathKey_(to.folder.empty() ? "" : fold(to.folder + "/" + to.name)) {
    // A title key never holds "/"; a note at the top has no path key.
    std::string old_path_key = si::PathKey(old);
    if (!inFolder(old_path_key)) old_path_key.clear();
    for (std::string key : {si::TitleKey(old), std::move(old_path_key),
                            newTitleKey_, newPathKey_}) {
      if (!key.empty() &&
          std::find(keys_.begin(), keys_.end(), key) == keys_.end()) {
        keys_.push_back(std::move(key));
      }
    }
  }

  // The link keys whose links may need a new target.
  const std::vector<std::string>& keys() const { return keys_; }

  // For a link written as `target`: nullopt to leave it as it is, or how
  // to rewrite it so that it reaches the note it reached before. Sets
  // `unreachable` when no written form could.
  std::optional<Choice> choose(const std::string& target,
                               bool& unreachable) const {
    const std::string key = si::LinkKey(target);
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) {
      return std::nullopt;
    }
    std::string was = before(key);
    // A link to no note stays, even where it now finds the renamed one.
    if (was.empty()) return std::nullopt;
    if (was != to_.id && after(key) == was) return std::nullopt;
    std::vector<std::string> c = candidatesFor(target, was, to_);
    for (size_t i = 0; i < c.size(); ++i) {
      if (after(si::LinkKey(c[i])) == was) return Choice{std::move(was), i};
    }
    unreachable = true;
    return std::nullopt;
  }

 private:
  const si::KeyIndex& indexFor(const std::string& key) const {
    return inFolder(key) ? byPath_ : byTitle_;
  }

  // The identifier a link key reaches before the rename ("" for none),
  // the renamed note already under its new identifier.
  std::string before(const std::string& key) const {
    const si::KeyIndex& index = indexFor(key);
    auto it = index.find(key);
    if (it == index.end()) return "";
    const std::string& id = it->second.best->ID;
    return id == oldID_ ? to_.id : id;
  }

  // The identifier a link key reaches after the rename.
  std::string after(const std::string& key) const {
    std::string best;
    const si::KeyIndex& index = indexFor(key);
    if (auto it = index.find(key); it != index.end()) {
      // The slot's notes in order of preference; the renamed note leaves.
      auto consider = [&](const NotePtr& n) {
        if (best.empty() && n->ID != oldID_ && n->ID != to_.id) best = n->ID;
      };
      consider(it->second.best);
      for (const NotePtr& n : it->second.others) consider(n);
    }
    bool mine = inFolder(key) ? key == newPathKey_ : key == newTitleKey_;
    if (mine && (best.empty() || si::PreferredID(to_.id, best))) best = to_.id;
    return best;
  }

  const si::KeyIndex& byTitle_;
  const si::KeyIndex& byPath_;
  const std::string oldID_;
  const NewName& to_;
  const std::string newTitleKey_;
  const std::string newPathKey_;  // "" for a note at the top
  std::vector<std::string> keys_;
};

}  // namespace

Result<Store::Renamed> Store::Rename(std::string_view id_view,
                                     std::string_view title) {
  const std::string id(id_view);
  auto got = Get(id);
  if (!got) return std::unexpected(got.error());

  const std::string folder = FolderOf(id);
  const std::string name = SafeFileName(title);
  std::string new_id =
      folder.empty() ? name + ".md" : folder + "/" + name + ".md";
  Renamed renamed{new_id, {}};
  if (new_id == id) return renamed;

  auto old_path = fullPath(id);
  if (!old_path) return std::unexpected(old_path.error());
  auto new_path = fullPath(new_id);
  if (!new_path) return std::unexpected(new_path.error());

  // Decided under the lock, written after it: the notes whose links change
  // (as they were when decided) with their new targets, and the renamed
  // note's own links.
  const NewName to{new_id, folder, name};
  std::vector<std::pair<NotePtr, Choices>> linking;
  Choices own;
  NotePtr moved;  // the renamed note under its new identifier
  {
    std::lock_guard lock(mu_);
    struct stat old_st, new_st;
    if (lstat(old_path->c_str(), &old_st) != 0 || !S_ISREG(old_st.st_mode)) {
      return std::unexpected(MakeError(ErrorKind::kNotFound));
    }
    bool taken = lstat(new_path->c_str(), &new_st) == 0;
    // On a file system that ignores case, a case-only rename finds the
    // note itself under the new name; any other file there is kept.
    if (taken &&
        (new_st.st_dev != old_st.st_dev || new_st.st_ino != old_st.st_ino)) {
      return std::unexpected(MakeError(ErrorKind::kExists));
    }
    auto it = notes_.find(id);
    if (it == notes_.end()) {
      return std::unexpected(MakeError(ErrorKind::kNotFound));
    }
    const NotePtr current = it->second;
    // The note as its file holds it now, not as Get saw it: a save may
    // have landed since, or another program changed the file.
    NotePtr source = current;
    if (current->ModTime != si::ModTimeOf(old_st) ||
        current->Size != old_st.st_size) {
      auto bytes = si::ReadWholeFile(*old_path, maxNoteSize);
      if (!bytes) return std::unexpected(bytes.error());
      source = si::BuildNote(
          id, normalizeNewlines(*bytes), si::ModTimeOf(old_st),
          static_cast<int64_t>(bytes->size()), si::HashBytes(*bytes));
    }

    RenamePlan plan(byTitle_, byPath_, *current, to);
    bool unreachable = false;
    auto decide = [&](const Note& note, Choices& out) {
      for (const std::string& target : note.Links) {
        if (auto chosen = plan.choose(target, unreachable)) {
          out[fold(target)] = std::move(*chosen);
        }
      }
    };
    decide(*source, own);
    std::unordered_set<const Note*> visited;
    for (const std::string& key : plan.keys()) {
      auto found = linkers_.find(key);
      if (found == linkers_.end()) continue;
      for (const Note* n : found->second) {
        // The renamed note's links are decided from `source` above; a
        // stale entry under the new name is replaced below.
        if (n->ID == id || n->ID == new_id || !visited.insert(n).second) {
          continue;
        }
        Choices r;
        decide(*n, r);
        if (!r.empty()) linking.emplace_back(notes_.at(n->ID), std::move(r));
      }
    }
    // No written form could tell the renamed note from another one with
    // the same name: refuse, as a file system that ignores case would.
    if (unreachable) return std::unexpected(MakeError(ErrorKind::kExists));

    if (taken) {
      if (std::rename(old_path->c_str(), new_path->c_str()) != 0) {
        return std::unexpected(FileSystemError("rename " + *new_path, errno));
      }
    } else {
      auto done = si::RenameNoReplace(*old_path, *new_path);
      if (!done) return std::unexpected(done.error());
    }
    dropLocked(id);
    struct stat st;
    if (stat(new_path->c_str(), &st) == 0) {
      if (si::ModTimeOf(st) == source->ModTime && st.st_size == source->Size) {
        moved = si::BuildNote(new_id, source->Body, source->ModTime,
                              source->Size, source->diskHash);
        putLocked(moved);
      } else {
        reloadLocked(new_id, *new_path);
        if (auto n = notes_.find(new_id); n != notes_.end()) moved = n->second;
      }
    }
  }

  // Save the rewritten links. Each note is saved only if it is still what
  // was decided on: an edit made meanwhile wins and keeps its old links.
  if (moved && !own.empty()) {
    std::string body = applyChoices(moved->Body, own, to);
    if (body != moved->Body) (void)Save(new_id, body, moved->ModTime);
  }
  std::sort(linking.begin(), linking.end(), [](const auto& a, const auto& b) {
    return si::NewestFirst(a.first, b.first);
  });
  for (const auto& [note, choices] : linking) {
    std::string body = applyChoices(note->Body, choices, to);
    if (body == note->Body) continue;
    if (Save(note->ID, body, note->ModTime)) {
      renamed.updated.push_back(note->ID);
    }
  }
  return renamed;
}

}  // namespace quirelle
