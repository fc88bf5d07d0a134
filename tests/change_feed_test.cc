/*
 * Feeds short logs of note changes to NetChanges and compares the whole list it returns, order
 * included. The first test folds several changes of one note into one entry; its lookups know no
 * notes, so no rename can come out. The second supplies texts from before and after the log, by
 * which a removal and an addition are joined into a rename. Both run tables of named cases, with
 * change() writing the log and notes() standing in for the stored notes.
 */
#include "change_feed.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quirelle {
namespace {

using Kind = FeedEntry::Kind;
using Change = Store::Change;

// A change of `id`: "+" added, "~" changed, "-" removed.
Change change(char what, std::string id) {
  Change c;
  // Any character other than '+' and '-' gives kChanged, so a mistyped mark in a table does not
  // fail by itself.
  c.kind = what == '+'   ? Change::Kind::kAdded
           : what == '-' ? Change::Kind::kRemoved
                         : Change::Kind::kChanged;
  c.id = std::move(id);
  return c;
}

// Notes by identifier with the given texts.
NoteLookup notes(std::map<std::string, std::string> texts) {
  std::map<std::string, NotePtr> made;
  for (auto& [id, text] : texts) {
    // Every note gets the same default time and a size taken from its text, so two notes here
    // differ only in identifier, text and size.
    made[id] = newNote(id, text, Time(), static_cast<int64_t>(text.size()));
  }
  // The map is captured by copy, since the returned lookup outlives this function. An unknown
  // identifier gives null, which is how a case says that a note's text is not to be had.
  return [made](const std::string& id) -> NotePtr {
    auto it = made.find(id);
    return it == made.end() ? nullptr : it->second;
  };
}

TEST(ChangeFeed, NetEffectPerNoteInTheOrderOfItsLastChange) {
  struct Case {
    const char* name;
    std::vector<Change> log;
    std::vector<FeedEntry> want;
  };
  const Case kCases[] = {
      {"nothing", {}, {}},
      {"one of each",
       {change('+', "a.md"), change('~', "b.md"), change('-', "c.md")},
       {{Kind::kAdded, "a.md", ""},
        {Kind::kChanged, "b.md", ""},
        {Kind::kRemoved, "c.md", ""}}},
      {"added then changed is added",
       {change('+', "a.md"), change('~', "a.md"), change('~', "a.md")},
       {{Kind::kAdded, "a.md", ""}}},
      {"removed then added is changed",
       {change('-', "a.md"), change('+', "a.md")},
       {{Kind::kChanged, "a.md", ""}}},
      {"changed then removed is removed",
       {change('~', "a.md"), change('-', "a.md")},
       {{Kind::kRemoved, "a.md", ""}}},
      {"added then removed is removed",
       {change('+', "a.md"), change('-', "a.md")},
       {{Kind::kRemoved, "a.md", ""}}},
      {"ordered by the last change",
       {change('~', "a.md"), change('~', "b.md"), change('~', "a.md")},
       {{Kind::kChanged, "b.md", ""}, {Kind::kChanged, "a.md", ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetChanges(c.log, notes({}), notes({})), c.want);
  }
}

// A rename stands where the removal stood, not the addition: from -Old, ~x, +New the result is the
// rename first, then x. With equal texts the pairs follow log order, so A goes with C and B with
// D; when only C was added, A takes it and B stays removed.
TEST(ChangeFeed, ANoteRemovedAndAddedWithTheSameTextWasMoved) {
  struct Case {
    const char* name;
    std::vector<Change> log;
    // `before` holds the texts of notes that the log removes, `now` those of notes it adds; a
    // rename needs the text from both sides.
    std::map<std::string, std::string> before, now;
    std::vector<FeedEntry> want;
  };
  const Case kCases[] = {
      {"a move, in the removed one's place",
       {change('-', "Old.md"), change('~', "x.md"), change('+', "New.md")},
       {{"Old.md", "text"}},
       {{"New.md", "text"}},
       {{Kind::kRenamed, "Old.md", "New.md"}, {Kind::kChanged, "x.md", ""}}},
      {"another text is no move",
       {change('-', "Old.md"), change('+', "New.md")},
       {{"Old.md", "text"}},
       {{"New.md", "text!"}},
       {{Kind::kRemoved, "Old.md", ""}, {Kind::kAdded, "New.md", ""}}},
      {"nothing known of the removed note",
       {change('-', "Old.md"), change('+', "New.md")},
       {},
       {{"New.md", "text"}},
       {{Kind::kRemoved, "Old.md", ""}, {Kind::kAdded, "New.md", ""}}},
      {"an added note that is gone again",
       {change('-', "Old.md"), change('+', "New.md")},
       {{"Old.md", "text"}},
       {},
       {{Kind::kRemoved, "Old.md", ""}, {Kind::kAdded, "New.md", ""}}},
      {"two copies of one text: each added note moves one",
       {change('-', "A.md"), change('-', "B.md"), change('+', "C.md"),
        change('+', "D.md")},
       {{"A.md", "same"}, {"B.md", "same"}},
       {{"C.md", "same"}, {"D.md", "same"}},
       {{Kind::kRenamed, "A.md", "C.md"}, {Kind::kRenamed, "B.md", "D.md"}}},
      {"one added note for two removed",
       {change('-', "A.md"), change('-', "B.md"), change('+', "C.md")},
       {{"A.md", "same"}, {"B.md", "same"}},
       {{"C.md", "same"}},
       {{Kind::kRenamed, "A.md", "C.md"}, {Kind::kRemoved, "B.md", ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetChanges(c.log, notes(c.before), notes(c.now)), c.want);
  }
}

}  // namespace
}  // namespace quirelle
