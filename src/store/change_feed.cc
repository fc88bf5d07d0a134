/*
 * Folds a log of changes into one entry per identifier, then pairs removed entries with added ones
 * that hold the same text and turns each pair into a move. The folding needs the log alone; the
 * two lookups are asked only when both removed and added entries are left. Nothing is kept between
 * calls.
 */
#include "change_feed.h"

#include <unordered_map>
#include <unordered_set>

namespace quirelle {
namespace {

using Change = Store::Change;
using Kind = FeedEntry::Kind;

Kind kindOf(Change::Kind kind) {
  switch (kind) {
    case Change::Kind::kAdded:
      return Kind::kAdded;
    case Change::Kind::kRemoved:
      return Kind::kRemoved;
    case Change::Kind::kChanged:
      break;
  }
  return Kind::kChanged;
}

// One identifier's effect so far, followed by one more change.
Kind netKind(Kind before, Kind after) {
  // Folding goes from the oldest change on: added, changed, removed becomes first added, then
  // removed.
  if (before == Kind::kAdded && after == Kind::kChanged) return Kind::kAdded;
  if (before == Kind::kRemoved && after == Kind::kAdded) return Kind::kChanged;
  return after;
}

bool sameText(const Note& a, const Note& b) {
  // Unequal hashes settle it without reading the texts; equal ones are still checked, since two
  // texts can share a hash.
  return a.diskHash == b.diskHash && a.Body == b.Body;
}

}  // namespace

std::vector<FeedEntry> NetChanges(const std::vector<Change>& log,
                                  const NoteLookup& before,
                                  const NoteLookup& now) {
  // The net effect and the place of each identifier's last change.
  struct Net {
    Kind kind;
    size_t last;
  };
  std::unordered_map<std::string_view, Net> net;
  for (size_t i = 0; i < log.size(); ++i) {
    Kind kind = kindOf(log[i].kind);
    auto [it, fresh] = net.try_emplace(log[i].id, Net{kind, i});
    if (!fresh) it->second = Net{netKind(it->second.kind, kind), i};
  }
  std::vector<FeedEntry> out;
  std::vector<size_t> removed, added;  // places in `out`
  for (size_t i = 0; i < log.size(); ++i) {
    const Net& n = net.at(log[i].id);
    if (n.last != i) continue;
    if (n.kind == Kind::kRemoved) removed.push_back(out.size());
    if (n.kind == Kind::kAdded) added.push_back(out.size());
    out.push_back(FeedEntry{n.kind, log[i].id, {}});
  }
  if (removed.empty() || added.empty()) return out;

  std::vector<NotePtr> added_notes;
  for (size_t a : added) added_notes.push_back(now(out[a].id));
  std::unordered_set<size_t> moved_in;  // places of added notes taken
  for (size_t r : removed) {
    NotePtr old = before(out[r].id);
    // A note that came and went within the log also ends as removed, and `before` may not know it;
    // its entry then stays kRemoved.
    if (!old) continue;
    for (size_t k = 0; k < added.size(); ++k) {
      // Passes over an added note that `now` no longer finds and one that is already the target of
      // a move.
      if (!added_notes[k] || moved_in.contains(added[k])) continue;
      if (!sameText(*added_notes[k], *old)) continue;
      out[r].kind = Kind::kRenamed;
      out[r].to = out[added[k]].id;
      moved_in.insert(added[k]);
      break;
    }
  }
  std::vector<FeedEntry> kept;
  kept.reserve(out.size() - moved_in.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (!moved_in.contains(i)) kept.push_back(std::move(out[i]));
  }
  return kept;
}

}  // namespace quirelle
