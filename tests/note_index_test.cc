// The note index on its own: resolution, backlinks, tag counts, the change
// log, the sorted list and the rename's plan, on notes built in memory.
#include "note_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quirelle {
namespace {

using Strings = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;

// The note `id` holding `body`, changed `age` seconds after a fixed instant.
NotePtr noteOf(const std::string& id, const std::string& body, int age = 0) {
  return newNote(id, body, Time(std::chrono::seconds(1700000000 + age)),
                 static_cast<int64_t>(body.size()));
}

// An index of `files`, with distinct times, oldest first, so that "newest
// first" is predictable.
NoteIndex indexOf(const Files& files) {
  NoteIndex index;
  int age = 0;
  for (const auto& [id, body] : files) index.Put(noteOf(id, body, age++));
  return index;
}

std::string resolved(const NoteIndex& index, std::string_view target) {
  NotePtr n = index.Resolve(target);
  return n ? n->ID : "(none)";
}

Strings ids(const std::vector<NotePtr>& notes) {
  Strings out;
  for (const auto& n : notes) out.push_back(n->ID);
  return out;
}

TEST(Resolve, PrefersShortestThenByteOrder) {
  NoteIndex index = indexOf({{"Work/Plan.md", ""},
                             {"Plan.md", ""},
                             {"Archive/Plan.md", ""},
                             {"Alpha/Idea.md", ""},
                             {"Omega/Idea.md", ""},
                             {"a/b/Idea.md", ""},
                             {"Straße.md", ""},
                             {"елка.md", ""},
                             {"Up/Case.MD", ""}});
  struct Case {
    const char* target;
    const char* want;
  };
  const Case kCases[] = {
      {"Plan", "Plan.md"},
      {"plan", "Plan.md"},
      {"  Plan \t", "Plan.md"},
      {"Plan.md", "Plan.md"},
      {"PLAN.MD", "Plan.md"},
      {"Work/Plan", "Work/Plan.md"},
      {"work/plan.md", "Work/Plan.md"},
      {"/Plan", "(none)"},
      {"Work/Plan/", "(none)"},
      {"./Plan", "(none)"},
      {"Idea", "a/b/Idea.md"},  // shortest identifier, though deeper
      {"Ёлка", "елка.md"},
      {"Strasse", "Straße.md"},
      {"Case", "Up/Case.MD"},  // title targets reach a capital ending
      {"Up/Case", "(none)"},   // path targets do not
      {"up/case.md", "(none)"},
      {"", "(none)"},
      {"   ", "(none)"},
      {"Missing", "(none)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(resolved(index, c.target), c.want);
  }
  // Equal length: byte order decides; removing the winner promotes the next.
  ASSERT_TRUE(index.Drop("a/b/Idea.md"));
  EXPECT_EQ(resolved(index, "Idea"), "Alpha/Idea.md");
  ASSERT_TRUE(index.Drop("Plan.md"));
  EXPECT_EQ(resolved(index, "Plan"), "Work/Plan.md");
  index.Put(noteOf("Plan.md", ""));
  EXPECT_EQ(resolved(index, "Plan"), "Plan.md");
}

TEST(Backlinks, NewestFirstOncePerNoteWithoutCodeOrSelf) {
  NoteIndex index = indexOf({{"Plan.md", "[[Plan]] self link"},
                             {"old.md", "[[plan]]"},
                             {"three.md", "[[Plan]] [[Plan#x]] [[Plan.md|p]]"},
                             {"code.md", "`[[Plan]]`\n```\n[[Plan]]\n```"},
                             {"path.md", "[[Work/Plan]]"},
                             {"other.md", "[[Planet]]"},
                             {"Work/Plan.md", "[[Plan]]"},
                             {"new.md", "[[ PLAN | the plan ]]"}});
  EXPECT_EQ(ids(index.Backlinks("Plan.md")),
            (Strings{"new.md", "Work/Plan.md", "three.md", "old.md"}));
  EXPECT_EQ(ids(index.Backlinks("Work/Plan.md")), Strings{"path.md"});
  EXPECT_TRUE(index.Backlinks("missing.md").empty());
  // A link that now resolves elsewhere is no longer a backlink.
  ASSERT_TRUE(index.Drop("Plan.md"));
  EXPECT_EQ(ids(index.Backlinks("Work/Plan.md")),
            (Strings{"new.md", "path.md", "three.md", "old.md"}));
}

// Each step puts a note (or drops it, when the body is null) and the tag
// counts are checked after it.
TEST(NoteIndex, TagCountsFollowEveryPutAndDrop) {
  struct Step {
    const char* id;
    const char* body;  // nullptr: drop
    std::map<std::string, int> want;
  };
  const Step kSteps[] = {
      {"a.md", "#x #y #x", {{"x", 1}, {"y", 1}}},
      {"b.md", "#X `#y`", {{"x", 2}, {"y", 1}}},
      {"a.md", "#z", {{"x", 1}, {"z", 1}}},  // replaced: old tags go
      {"b.md", nullptr, {{"z", 1}}},
      {"b.md", nullptr, {{"z", 1}}},  // dropping nothing changes nothing
      {"a.md", nullptr, {}},
  };
  NoteIndex index;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.id) + (s.body ? " put" : " dropped"));
    if (s.body) {
      index.Put(noteOf(s.id, s.body));
    } else {
      index.Drop(s.id);
    }
    std::map<std::string, int> counts(index.tagCounts().begin(),
                                      index.tagCounts().end());
    EXPECT_EQ(counts, s.want);
  }
}

TEST(NoteIndex, ChangeLogStartsAfterTheFirstScanAndReachesBackSoFar) {
  using Kind = NoteChange::Kind;
  NoteIndex index;
  index.Put(noteOf("a.md", "one"));  // generation 1, before the log
  index.StartLog();
  index.Put(noteOf("b.md", "two"));      // 2
  index.Put(noteOf("a.md", "changed"));  // 3
  EXPECT_TRUE(index.Drop("b.md"));       // 4
  EXPECT_FALSE(index.Drop("b.md"));      // no change
  ASSERT_EQ(index.generation(), 4u);
  struct Case {
    uint64_t since;
    std::optional<std::vector<NoteChange>> want;
  };
  const Case kCases[] = {
      {0, std::nullopt},  // before the log
      {1, std::vector<NoteChange>{{2, Kind::kAdded, "b.md"},
                                  {3, Kind::kChanged, "a.md"},
                                  {4, Kind::kRemoved, "b.md"}}},
      {3, std::vector<NoteChange>{{4, Kind::kRemoved, "b.md"}}},
      {4, std::vector<NoteChange>{}},
      {5, std::nullopt},  // ahead
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(index.ChangesSince(c.since), c.want);
  }

  // The log keeps the most recent kMaxChanges changes.
  for (size_t i = 0; i < NoteIndex::kMaxChanges; ++i) {
    index.Put(noteOf("c.md", std::to_string(i)));
  }
  const uint64_t now = index.generation();
  EXPECT_EQ(index.ChangesSince(now - NoteIndex::kMaxChanges)->size(),
            NoteIndex::kMaxChanges);
  EXPECT_EQ(index.ChangesSince(now - NoteIndex::kMaxChanges - 1), std::nullopt);
}

TEST(NoteIndex, SortedListIsKeptOnlyForItsGeneration) {
  NoteIndex index = indexOf({{"a.md", ""}, {"b.md", ""}});
  EXPECT_EQ(index.sorted(), nullptr);
  auto list = std::make_shared<const std::vector<NotePtr>>(index.Unsorted());
  const uint64_t made_at = index.generation();
  index.KeepSorted(made_at, list);
  EXPECT_EQ(index.sorted(), list);
  index.Put(noteOf("c.md", ""));
  EXPECT_EQ(index.sorted(), nullptr);
  index.KeepSorted(made_at, list);  // made before the change: dropped
  EXPECT_EQ(index.sorted(), nullptr);
}

// The plan of a rename on an index: which bodies its rewrites change (the
// renamed note's own under its new identifier), or that no link form could
// keep a link on its note.
TEST(NoteIndex, RenamePlanKeepsEveryLinkOnItsNote) {
  struct Case {
    const char* name;
    Files files;
    const char* from;
    NewName to;
    std::map<std::string, std::string> rewritten;
    bool unreachable = false;
  };
  const Case kCases[] = {
      {"links follow the note in the form written",
       {{"Plan.md", "[[Plan]] and [[plan.md|me]]"},
        {"a.md", "see [[Plan#Q3|the plan]] and `[[Plan]]`"},
        {"b.md", "only [[Plan.md]] and [[PLAN.MD#x]]"},
        {"c.md", "[[Other]] [[Planet]]"}},
       "Plan.md",
       {"Roadmap.md", "", "Roadmap"},
       {{"Roadmap.md", "[[Roadmap]] and [[Roadmap.md|me]]"},
        {"a.md", "see [[Roadmap#Q3|the plan]] and `[[Plan]]`"},
        {"b.md", "only [[Roadmap.md]] and [[Roadmap.MD#x]]"}}},
      {"the folder stays where the bare name reaches another note",
       {{"a/Old.md", "x"},
        {"New.md", "unrelated"},
        {"Linker.md", "see [[a/Old]] and [[Old]]"},
        {"Other.md", "[[New]]"}},
       "a/Old.md",
       {"a/New.md", "a", "New"},
       {{"Linker.md", "see [[a/New]] and [[a/New]]"}}},
      {"links the new name takes from another note get its folder",
       {{"b/Topic.md", "deep"},
        {"Other.md", "[[Topic]] [[New]]"},
        {"New.md", ""},
        {"Topical.md", ""}},
       "Topical.md",
       {"Topic.md", "", "Topic"},
       {{"Other.md", "[[b/Topic]] [[New]]"}}},
      {"no form tells the note from one of the same folded name",
       {{"New.md", ""}, {"Note.md", ""}, {"Ref.md", "[[Note]]"}},
       "Note.md",
       {"new.md", "", "new"},
       {},
       true},
      {"nor one whose name it would take",
       {{"New.md", ""}, {"Note.md", ""}, {"Ref.md", "[[New]] [[Note]]"}},
       "Note.md",
       {"NEW.md", "", "NEW"},
       {},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NoteIndex index = indexOf(c.files);
    NotePtr current = index.Find(c.from);
    ASSERT_NE(current, nullptr);
    RenamePlan plan = index.PlanRename(*current, *current, c.to);
    EXPECT_EQ(plan.unreachable, c.unreachable);
    if (c.unreachable) continue;
    std::map<std::string, std::string> rewritten;
    std::string own = plan.Rewrite(current->Body, plan.own);
    if (own != current->Body) rewritten[c.to.id] = own;
    for (const auto& [note, choices] : plan.linking) {
      std::string body = plan.Rewrite(note->Body, choices);
      if (body != note->Body) rewritten[note->ID] = body;
    }
    EXPECT_EQ(rewritten, c.rewritten);
  }
}

// The plan takes the renamed note's links from the file as it is now, not
// from the index's older copy.
TEST(NoteIndex, RenamePlanReadsOwnLinksFromTheSource) {
  NoteIndex index = indexOf({{"Plan.md", "first"}, {"a.md", "[[Plan]]"}});
  NotePtr current = index.Find("Plan.md");
  NotePtr source = noteOf("Plan.md", "second, [[Plan]]", 5);
  RenamePlan plan =
      index.PlanRename(*current, *source, {"Roadmap.md", "", "Roadmap"});
  EXPECT_EQ(plan.Rewrite(source->Body, plan.own), "second, [[Roadmap]]");
  ASSERT_EQ(plan.linking.size(), 1u);
  EXPECT_EQ(plan.Rewrite(plan.linking[0].first->Body, plan.linking[0].second),
            "[[Roadmap]]");
}

}  // namespace
}  // namespace quirelle
