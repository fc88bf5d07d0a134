// The note index: the map, tag counts, the title, path and link indexes,
// link resolution and backlinks, the change log, and the rename's plan of
// rewritten links.
#include "note_index.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "markdown.h"
#include "text.h"

namespace quirelle {

using KeySlot = NoteIndex::KeySlot;
using KeyIndex = NoteIndex::KeyIndex;

std::string LinkKey(std::string_view target) {
  std::string key = fold(TrimSpace(target));
  if (key.ends_with(".md")) {
    key.resize(key.size() - 3);
  }
  return key;
}

bool NewestFirst(const NotePtr& a, const NotePtr& b) {
  if (a->ModTime != b->ModTime) return a->ModTime > b->ModTime;
  return a->ID < b->ID;
}

namespace {

// The title key and path key of a note.
std::string titleKey(const Note& note) { return fold(note.Title); }

std::string pathKey(const Note& note) {
  std::string_view id = note.ID;
  // Only the lower-case ending is cut: "Plan.MD" keeps it in its path key.
  if (id.ends_with(".md")) {
    id.remove_suffix(3);
  }
  return fold(id);
}

// Whether identifier `a` is preferred over `b` among notes with the same
// key: the shorter identifier, then plain byte order.
bool preferredID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Whether `a` comes before `b` in preference.
bool before(const NotePtr& a, const NotePtr& b) {
  return preferredID(a->ID, b->ID);
}

void addToSlot(KeyIndex& index, const std::string& key, const NotePtr& note) {
  KeySlot& slot = index[key];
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

void removeFromSlot(KeyIndex& index, const std::string& key, const Note* note) {
  auto it = index.find(key);
  if (it == index.end()) return;
  KeySlot& slot = it->second;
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
    std::string key = LinkKey(link);
    if (key.empty()) continue;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

// The note registered under `key` in `index` that is preferred, or null.
const NotePtr* bestOf(const KeyIndex& index, const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) return nullptr;
  return &it->second.best;
}

}  // namespace

// ---- The map and its indexes ------------------------------------------

NotePtr NoteIndex::Find(std::string_view id) const {
  auto it = notes_.find(id);
  return it == notes_.end() ? nullptr : it->second;
}

void NoteIndex::Reserve(size_t n) {
  if (n <= notes_.bucket_count()) return;
  notes_.reserve(n);
  byTitle_.reserve(n);
  byPath_.reserve(n);
  linkers_.reserve(n);
}

void NoteIndex::Put(NotePtr note) {
  const bool replaced = unindex(note->ID) != nullptr;
  addToSlot(byTitle_, titleKey(*note), note);
  std::string path_key = pathKey(*note);
  if (inFolder(path_key)) addToSlot(byPath_, path_key, note);
  for (std::string& key : linkKeys(*note)) {
    linkers_[std::move(key)].push_back(note.get());
  }
  for (const std::string& tag : note->Tags) ++tagCounts_[tag];
  std::string_view id = note->ID;  // the key views the note's own ID
  const Note& put = *note;
  notes_.emplace(id, std::move(note));
  changed(replaced ? NoteChange::Kind::kChanged : NoteChange::Kind::kAdded,
          put.ID);
}

bool NoteIndex::Drop(std::string_view id) {
  // `id` may view the dropped note's own, kept alive by `gone`.
  NotePtr gone = unindex(id);
  if (!gone) return false;
  changed(NoteChange::Kind::kRemoved, gone->ID);
  return true;
}

NotePtr NoteIndex::unindex(std::string_view id) {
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
  removeFromSlot(byTitle_, titleKey(*note), note);
  std::string path_key = pathKey(*note);
  if (inFolder(path_key)) removeFromSlot(byPath_, path_key, note);
  for (const std::string& key : linkKeys(*note)) {
    eraseLinker(linkers_, key, note);
  }
  return keep;
}

NotePtr NoteIndex::Resolve(std::string_view target) const {
  return ResolveKey(LinkKey(target));
}

NotePtr NoteIndex::ResolveKey(const std::string& key) const {
  if (key.empty()) return nullptr;
  bool is_path = key.find('/') != std::string::npos;
  const NotePtr* best = bestOf(is_path ? byPath_ : byTitle_, key);
  return best ? *best : nullptr;
}

std::vector<NotePtr> NoteIndex::Backlinks(std::string_view id) const {
  std::vector<NotePtr> result;
  auto self = notes_.find(id);
  if (self == notes_.end()) return result;
  for (const Note* n : LinkingNotes(*self->second)) {
    result.push_back(notes_.at(n->ID));
  }
  std::sort(result.begin(), result.end(), NewestFirst);
  return result;
}

std::vector<const Note*> NoteIndex::LinkingNotes(const Note& target) const {
  // Links reach the note through its title key (title targets) and, for a
  // note in a folder, its path key (path targets), where it is the
  // preferred note for that key.
  auto linking =
      [&](const KeyIndex& index,
          const std::string& key) -> const std::vector<const Note*>* {
    const NotePtr* best = bestOf(index, key);
    if (best == nullptr || best->get() != &target) return nullptr;
    auto it = linkers_.find(key);
    return it == linkers_.end() ? nullptr : &it->second;
  };
  std::vector<const Note*> result;
  if (const auto* by_title = linking(byTitle_, titleKey(target))) {
    for (const Note* n : *by_title) {
      if (n != &target) result.push_back(n);
    }
  }
  const std::string path_key = pathKey(target);
  const auto* by_path =
      inFolder(path_key) ? linking(byPath_, path_key) : nullptr;
  if (by_path != nullptr) {
    // A note may reach it by both keys: it is named once.
    const std::unordered_set<const Note*> seen(result.begin(), result.end());
    for (const Note* n : *by_path) {
      if (n != &target && !seen.contains(n)) result.push_back(n);
    }
  }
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

// `body` with the links of `choices` rewritten, each from its own written
// form.
std::string applyChoices(const std::string& body, const LinkChoices& choices,
                         const NewName& to) {
  return RewriteWikiTargets(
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

// Decides, link by link, how the links change when a note is renamed, on
// the title and path indexes as they stand (see NoteIndex::PlanRename).
class RenameDecider {
 public:
  RenameDecider(const KeyIndex& by_title, const KeyIndex& by_path,
                const Note& old, const NewName& to)
      : byTitle_(by_title),
        byPath_(by_path),
        oldID_(old.ID),
        to_(to),
        newTitleKey_(fold(to.name)),
        newPathKey_(to.folder.empty() ? "" : fold(to.folder + "/" + to.name)) {
    // A title key never holds "/"; a note at the top has no path key.
    std::string old_path_key = pathKey(old);
    if (!inFolder(old_path_key)) old_path_key.clear();
    for (std::string key :
         {titleKey(old), std::move(old_path_key), newTitleKey_, newPathKey_}) {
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
  std::optional<LinkChoice> choose(const std::string& target,
                                   bool& unreachable) const {
    const std::string key = LinkKey(target);
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) {
      return std::nullopt;
    }
    std::string was = before(key);
    // A link to no note stays, even where it now finds the renamed one.
    if (was.empty()) return std::nullopt;
    if (was != to_.id && after(key) == was) return std::nullopt;
    std::vector<std::string> c = candidatesFor(target, was, to_);
    for (size_t i = 0; i < c.size(); ++i) {
      if (after(LinkKey(c[i])) == was) return LinkChoice{std::move(was), i};
    }
    unreachable = true;
    return std::nullopt;
  }

 private:
  const KeyIndex& indexFor(const std::string& key) const {
    return inFolder(key) ? byPath_ : byTitle_;
  }

  // The identifier a link key reaches before the rename ("" for none),
  // the renamed note already under its new identifier.
  std::string before(const std::string& key) const {
    const KeyIndex& index = indexFor(key);
    auto it = index.find(key);
    if (it == index.end()) return "";
    const std::string& id = it->second.best->ID;
    return id == oldID_ ? to_.id : id;
  }

  // The identifier a link key reaches after the rename.
  std::string after(const std::string& key) const {
    std::string best;
    const KeyIndex& index = indexFor(key);
    if (auto it = index.find(key); it != index.end()) {
      // The slot's notes in order of preference; the renamed note leaves.
      auto consider = [&](const NotePtr& n) {
        if (best.empty() && n->ID != oldID_ && n->ID != to_.id) best = n->ID;
      };
      consider(it->second.best);
      for (const NotePtr& n : it->second.others) consider(n);
    }
    bool mine = inFolder(key) ? key == newPathKey_ : key == newTitleKey_;
    if (mine && (best.empty() || preferredID(to_.id, best))) best = to_.id;
    return best;
  }

  const KeyIndex& byTitle_;
  const KeyIndex& byPath_;
  const std::string oldID_;
  const NewName& to_;
  const std::string newTitleKey_;
  const std::string newPathKey_;  // "" for a note at the top
  std::vector<std::string> keys_;
};

}  // namespace

std::string RenamePlan::Rewrite(const std::string& body,
                                const LinkChoices& choices) const {
  return applyChoices(body, choices, to);
}

RenamePlan NoteIndex::PlanRename(const Note& current, const Note& source,
                                 const NewName& to) const {
  RenamePlan plan{to, {}, {}, false};
  RenameDecider decider(byTitle_, byPath_, current, plan.to);
  auto decide = [&](const Note& note, LinkChoices& out) {
    for (const std::string& target : note.Links) {
      if (auto chosen = decider.choose(target, plan.unreachable)) {
        out[fold(target)] = std::move(*chosen);
      }
    }
  };
  decide(source, plan.own);
  std::unordered_set<const Note*> visited;
  for (const std::string& key : decider.keys()) {
    auto found = linkers_.find(key);
    if (found == linkers_.end()) continue;
    for (const Note* n : found->second) {
      // The renamed note's links are decided from `source` above; a stale
      // entry under the new name is replaced by the rename.
      if (n->ID == current.ID || n->ID == to.id || !visited.insert(n).second) {
        continue;
      }
      LinkChoices r;
      decide(*n, r);
      if (!r.empty()) plan.linking.emplace_back(notes_.at(n->ID), std::move(r));
    }
  }
  return plan;
}

// ---- The change log ---------------------------------------------------

void NoteIndex::changed(NoteChange::Kind kind, const std::string& id) {
  sorted_.reset();
  ++generation_;
  if (!logging_) {
    changesFrom_ = generation_;
    return;
  }
  if (changes_.size() >= kMaxChanges) {
    changesFrom_ = changes_.front().generation;
    changes_.pop_front();
  }
  changes_.push_back(NoteChange{generation_, kind, id});
}

void NoteIndex::StartLog() {
  logging_ = true;
  changesFrom_ = generation_;
}

std::optional<std::vector<NoteChange>> NoteIndex::ChangesSince(
    uint64_t generation) const {
  if (generation < changesFrom_ || generation > generation_) {
    return std::nullopt;
  }
  auto first = std::upper_bound(
      changes_.begin(), changes_.end(), generation,
      [](uint64_t g, const NoteChange& c) { return g < c.generation; });
  return std::vector<NoteChange>(first, changes_.end());
}

std::vector<NotePtr> NoteIndex::Unsorted() const {
  std::vector<NotePtr> list;
  list.reserve(notes_.size());
  for (const auto& [id, note] : notes_) list.push_back(note);
  return list;
}

void NoteIndex::KeepSorted(uint64_t generation,
                           std::shared_ptr<const std::vector<NotePtr>> list) {
  if (generation == generation_) sorted_ = std::move(list);
}

}  // namespace quirelle
