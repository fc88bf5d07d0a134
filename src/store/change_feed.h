// What the change stream tells a page about a run of changes to the notes:
// the net effect per note, and notes moved with their text recognised as
// moves. Pure: it sees notes only through the lookups it is given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store.h"

namespace quirelle {

struct FeedEntry {
  enum class Kind { kAdded, kChanged, kRemoved, kRenamed };
  Kind kind = Kind::kChanged;
  std::string id;  // the note; for kRenamed its old identifier
  std::string to;  // kRenamed only: the new identifier
  bool operator==(const FeedEntry&) const = default;
};

// A note by identifier, or null when it is not known.
using NoteLookup = std::function<NotePtr(const std::string& id)>;

// The changes of `log` (oldest first) as the page is told them: one entry
// per identifier, in the order of each one's last change, with its net
// effect (added and then changed is added, removed and then added is
// changed, otherwise the last change counts). A removed identifier whose
// note as `before` gives it holds the same bytes as the note `now` gives
// for an added one was moved: the two become one kRenamed entry in the
// removed one's place. Each added note is the move of one removed note at
// most, the first that matches.
std::vector<FeedEntry> NetChanges(const std::vector<Store::Change>& log,
                                  const NoteLookup& before,
                                  const NoteLookup& now);

}  // namespace quirelle
