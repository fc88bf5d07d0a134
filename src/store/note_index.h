// The in-memory index of the notes: the map by identifier, tag counts, the
// title, path and link indexes that resolve a wiki link without visiting
// every note, the sorted list, the change count and its log, and what a
// rename changes in links. Pure: no lock, no disk, no clock; the store
// (store.h) serialises it and feeds it what the files hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "note.h"

namespace quirelle {

// One change of the index: the generation it made, what happened to which
// note.
struct NoteChange {
  enum class Kind { kAdded, kChanged, kRemoved };
  uint64_t generation = 0;  // the generation this change made
  Kind kind = Kind::kAdded;
  std::string id;
  bool operator==(const NoteChange&) const = default;
};

// A link target in comparison form: trimmed, folded, one trailing ".md"
// cut off.
std::string LinkKey(std::string_view target);

// Newest first, equal times by identifier in byte order: the order of the
// note list.
bool NewestFirst(const NotePtr& a, const NotePtr& b);

// Where a renamed note goes: its new identifier, its folder ("" at the top)
// and its new file name without ending.
struct NewName {
  std::string id;
  std::string folder;
  std::string name;
};

// The new target of one class of fold-equal link targets: the note they
// reached and which of the written forms open to them reaches it now.
struct LinkChoice {
  std::string was;
  size_t index = 0;
};
using LinkChoices = std::unordered_map<std::string, LinkChoice>;  // by fold

// What a rename changes in links, decided on the index as it stood: every
// link keeps reaching the note it reached before.
struct RenamePlan {
  NewName to;
  LinkChoices own;  // the renamed note's own links
  // The other notes whose links change, as they were when decided.
  std::vector<std::pair<NotePtr, LinkChoices>> linking;
  // No written form of some link could tell the renamed note from another
  // one of the same name: the rename must not happen.
  bool unreachable = false;

  // `body` with the wiki links named in `choices` (outside code) rewritten,
  // heading and alias kept; `body` byte for byte when none changes.
  std::string Rewrite(const std::string& body,
                      const LinkChoices& choices) const;
};

// Not safe for concurrent use: the owner serialises every call.
class NoteIndex {
 public:
  // The change log keeps the most recent kMaxChanges changes.
  static constexpr size_t kMaxChanges = 4096;

  // The notes by identifier, keyed by views of each note's own ID.
  using Map = std::unordered_map<std::string_view, NotePtr>;
  const Map& notes() const { return notes_; }
  size_t Size() const { return notes_.size(); }

  // The note `id`, or null.
  NotePtr Find(std::string_view id) const;
  bool Contains(std::string_view id) const { return notes_.contains(id); }

  // Makes room for `n` notes in the map and the indexes.
  void Reserve(size_t n);

  // Puts `note` in, replacing the note with its identifier; Drop takes the
  // note `id` out and says whether there was one. Each change moves the
  // generation on by one and is logged once the log is on.
  void Put(NotePtr note);
  bool Drop(std::string_view id);

  // The note a link target names (by title or by path), or null;
  // ResolveKey takes the target's LinkKey.
  NotePtr Resolve(std::string_view target) const;
  NotePtr ResolveKey(const std::string& key) const;

  // The notes other than `id` with a wiki link resolving to `id`, newest
  // first; empty when there is no note `id`.
  std::vector<NotePtr> Backlinks(std::string_view id) const;
  // The same for `target`, a note of the index, each once and in no order.
  std::vector<const Note*> LinkingNotes(const Note& target) const;

  // Link key -> the notes holding a wiki link with that key, each once.
  using Linkers = std::unordered_map<std::string, std::vector<const Note*>>;
  const Linkers& linkers() const { return linkers_; }

  // For every tag, the number of notes that carry it.
  const std::unordered_map<std::string, int>& tagCounts() const {
    return tagCounts_;
  }

  // The change count: it grows by one with every change.
  uint64_t generation() const { return generation_; }

  // The notes in NewestFirst order as kept by KeepSorted, or null when the
  // index changed since; Unsorted gives them in no order, for sorting.
  const std::shared_ptr<const std::vector<NotePtr>>& sorted() const {
    return sorted_;
  }
  std::vector<NotePtr> Unsorted() const;
  // Keeps `list` as the sorted list when it was made at the current
  // generation.
  void KeepSorted(uint64_t generation,
                  std::shared_ptr<const std::vector<NotePtr>> list);

  // Starts the change log: changes made before (the first scan) are not
  // logged.
  void StartLog();

  // The changes made after `generation`, oldest first; empty when
  // `generation` is the current one. nullopt when the log no longer reaches
  // back that far (or `generation` lies ahead).
  std::optional<std::vector<NoteChange>> ChangesSince(
      uint64_t generation) const;

  // How links change when `current` (a note of the index) is renamed to
  // `to`, its links taken from `source` (the note as its file holds it
  // now). Only the keys of the renamed note change hands: its old title
  // and path keys, which links must follow to the new name, and its new
  // ones, which it may take from another note whose links must then keep
  // reaching that note.
  RenamePlan PlanRename(const Note& current, const Note& source,
                        const NewName& to) const;

  // The notes sharing one title key or path key: the preferred one, and the
  // others in order of preference (usually none).
  struct KeySlot {
    NotePtr best;
    std::vector<NotePtr> others;
  };
  using KeyIndex = std::unordered_map<std::string, KeySlot>;

 private:
  NotePtr unindex(std::string_view id);
  void changed(NoteChange::Kind kind, const std::string& id);

  Map notes_;
  // The notes of notes_ in NewestFirst order, kept until the map changes,
  // so that listing a large folder does not sort it on every request.
  std::shared_ptr<const std::vector<NotePtr>> sorted_;
  uint64_t generation_ = 0;  // counts changes of notes_
  // Tag -> notes of notes_ carrying it.
  std::unordered_map<std::string, int> tagCounts_;

  // Title key and path key -> the notes carrying that key (path keys only
  // of notes in a folder: a path target always holds a "/"); link key (a
  // link target in comparison form) -> the notes holding a link with that
  // key.
  KeyIndex byTitle_;
  KeyIndex byPath_;
  Linkers linkers_;

  // The change log: every change made after generation changesFrom_.
  std::deque<NoteChange> changes_;
  uint64_t changesFrom_ = 0;
  bool logging_ = false;
};

}  // namespace quirelle
