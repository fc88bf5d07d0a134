// Link resolution, backlinks and renaming in the note store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store.h"
#include "test_util.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Strings = std::vector<std::string>;

// Writes the files in the order given and stamps them one second apart, so the last one listed is
// the newest. Tests that expect an order, such as the backlinks one, depend on their list order
// for this reason. A failed open marks the test as failed but does not stop it, and gives back
// null.
std::unique_ptr<Store> openWith(
    const TempDir& dir,
    const std::vector<std::pair<std::string, std::string>>& files) {
  // Distinct times, oldest first, so "newest first" is predictable.
  time_t t = 1700000000;
  for (const auto& [name, text] : files) {
    WriteFile(dir / name, text);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    // Sets access and modification time alike. This has to come after the write, which would
    // itself set the time to now, and before the store opens and reads the times.
    utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
    ++t;
  }
  auto store = OpenStore(dir.path());
  // EXPECT rather than ASSERT, since the fatal form returns without a value and does not compile
  // in a function that returns one.
  EXPECT_TRUE(store);
  return store ? std::move(*store) : nullptr;
}

// Turns "no note" into a plain string, so that hits and misses can be compared in the same way.
std::string resolved(Store& store, std::string_view target) {
  NotePtr n = store.Resolve(target);
  return n ? n->ID : "(none)";
}

// Keeps the order of the notes, so a comparison checks the sorting as well as the members.
Strings ids(const std::vector<NotePtr>& notes) {
  Strings out;
  for (const auto& n : notes) out.push_back(n->ID);
  return out;
}

// Several notes share a title here. "Idea" fits a/b/Idea.md (11 bytes), Alpha/Idea.md and
// Omega/Idea.md (13 each), so the length of the whole identifier decides, not the depth of the
// folder.
TEST(Resolve, PrefersShortestThenByteOrder) {
  TempDir dir;
  auto store = openWith(dir, {{"Work/Plan.md", ""},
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
  // Spaces and tabs around a target are dropped, letter case is ignored and the ending may be left
  // out. Folding goes beyond case: ё matches е, and ß matches ss. A slash at either end or a
  // leading "./" makes the target reach nothing.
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
    EXPECT_EQ(resolved(*store, c.target), c.want);
  }
  // Equal length: byte order decides; removing the winner promotes the next.
  ASSERT_TRUE(store->Delete("a/b/Idea.md"));
  // Alpha/Idea.md and Omega/Idea.md are equally long, and "A" sorts before "O".
  EXPECT_EQ(resolved(*store, "Idea"), "Alpha/Idea.md");
  ASSERT_TRUE(store->Delete("Plan.md"));
  // Length comes before byte order: Work/Plan.md has 12 bytes and Archive/Plan.md has 15, although
  // "Archive" sorts first.
  EXPECT_EQ(resolved(*store, "Plan"), "Work/Plan.md");
  // No expected modification time is passed, and the note is created anew. It must win the title
  // back at once, without a rescan.
  ASSERT_TRUE(store->Save("Plan.md", "", std::nullopt));
  EXPECT_EQ(resolved(*store, "Plan"), "Plan.md");
}

TEST(Backlinks, NewestFirstOncePerNoteWithoutCodeOrSelf) {
  TempDir dir;
  auto store = openWith(dir, {{"Plan.md", "[[Plan]] self link"},
                              {"old.md", "[[plan]]"},
                              {"three.md", "[[Plan]] [[Plan#x]] [[Plan.md|p]]"},
                              {"code.md", "`[[Plan]]`\n```\n[[Plan]]\n```"},
                              {"path.md", "[[Work/Plan]]"},
                              {"other.md", "[[Planet]]"},
                              {"Work/Plan.md", "[[Plan]]"},
                              {"new.md", "[[ PLAN | the plan ]]"}});
  // By list position new.md is 7, Work/Plan.md 6, three.md 2 and old.md 1. The three links in
  // three.md count once.
  EXPECT_EQ(ids(store->Backlinks("Plan.md")),
            (Strings{"new.md", "Work/Plan.md", "three.md", "old.md"}));
  EXPECT_EQ(ids(store->Backlinks("Work/Plan.md")), Strings{"path.md"});
  EXPECT_TRUE(store->Backlinks("missing.md").empty());
  // A link that now resolves elsewhere is no longer a backlink.
  ASSERT_TRUE(store->Delete("Plan.md"));
  // With Plan.md gone, [[Plan]] reaches Work/Plan.md. That note's own [[Plan]] thereby becomes a
  // self link and drops out, while path.md (position 4) falls between new.md and three.md.
  EXPECT_EQ(ids(store->Backlinks("Work/Plan.md")),
            (Strings{"new.md", "path.md", "three.md", "old.md"}));
}

TEST(Rename, RewritesLinksInOtherNotes) {
  TempDir dir;
  auto store =
      openWith(dir, {{"Plan.md", "[[Plan]] stays"},
                     {"a.md", "see [[Plan#Q3|the plan]] and `[[Plan]]`"},
                     {"b.md", "only [[Plan.md]]"},
                     {"c.md", "[[Other]]"}});
  auto r = store->Rename("Plan.md", "Roadmap");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->newID, "Roadmap.md");
  EXPECT_EQ(r->updated, Strings{"a.md"});
  // Just the target changes: the heading and the alias stay, and so does the link inside the code
  // span.
  EXPECT_EQ(ReadFile(dir / "a.md"),
            "see [[Roadmap#Q3|the plan]] and `[[Plan]]`");
  EXPECT_EQ(ReadFile(dir / "b.md"), "only [[Plan.md]]");
  EXPECT_EQ(ReadFile(dir / "Roadmap.md"), "[[Plan]] stays");
  EXPECT_FALSE(fs::exists(dir / "Plan.md"));
  EXPECT_TRUE(store->Get("Roadmap.md"));
  EXPECT_EQ((*store->Get("Roadmap.md"))->Body, "[[Plan]] stays");
  // The entry in memory must follow the file. Links holds the bare target, without heading or
  // alias, and leaves out the one in code.
  EXPECT_EQ((*store->Get("a.md"))->Links, Strings{"Roadmap"});
  EXPECT_EQ(store->Resolve("Roadmap")->ID, "Roadmap.md");
  EXPECT_EQ(store->Resolve("Plan"), nullptr);
}

TEST(Rename, FolderStaysAndNameIsMadeSafe) {
  TempDir dir;
  auto store = openWith(dir, {{"Work/Plan.md", "x"},
                              {"Goals.md", "top"},
                              {"Work/Taken.md", "taken"},
                              {"Top.md", "[[Work/Plan|w]]"}});
  // Same name: nothing written.
  auto same = store->Rename("Work/Plan.md", " Plan ");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->newID, "Work/Plan.md");
  EXPECT_TRUE(same->updated.empty());

  EXPECT_TRUE(store->Rename("Work/Plan.md", "Taken").error().kind ==
              ErrorKind::kExists);
  EXPECT_EQ(ReadFile(dir / "Work/Taken.md"), "taken");
  EXPECT_EQ(store->Rename("Work/Plan.md", "con.txt").error().kind,
            ErrorKind::kBadPath);
  EXPECT_EQ(store->Rename("Work/None.md", "x").error().kind,
            ErrorKind::kNotFound);
  EXPECT_EQ(store->Rename("../x.md", "x").error().kind, ErrorKind::kBadPath);

  // The colon, the slash and the question mark each become "-", so a slash in the new name cannot
  // move the note to another folder.
  auto r = store->Rename("Work/Plan.md", "Q3: goals/plan?");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->newID, "Work/Q3- goals-plan-.md");
  EXPECT_EQ(r->updated, Strings{"Top.md"});
  EXPECT_EQ(ReadFile(dir / "Top.md"), "[[Q3- goals-plan-|w]]");

  // A name taken only at the top level does not block a rename in a folder.
  auto g = store->Rename("Work/Q3- goals-plan-.md", "Goals");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->newID, "Work/Goals.md");
  EXPECT_EQ(ReadFile(dir / "Goals.md"), "top");
}

// Where the file system ignores case, Work/PLAN.md already names the note's own file, so that must
// not count as taken. The pair Other.md and other.md needs a file system that tells case apart.
TEST(Rename, CaseOnlyRenameKeepsOtherFiles) {
  TempDir dir;
  auto store = openWith(dir, {{"Work/Plan.md", "plan"},
                              {"Work/Other.md", "o"},
                              {"Work/other.md", "second file"}});
  auto r = store->Rename("Work/Plan.md", "PLAN");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->newID, "Work/PLAN.md");
  EXPECT_EQ(ReadFile(dir / "Work/PLAN.md"), "plan");
  EXPECT_TRUE(store->Get("Work/PLAN.md"));
  // Identifiers are matched with exact case here, unlike link targets.
  EXPECT_EQ(store->Get("Work/Plan.md").error().kind, ErrorKind::kNotFound);
  // On a file system that tells case apart, a different file holding the
  // new name is never replaced.
  EXPECT_EQ(store->Rename("Work/Other.md", "other").error().kind,
            ErrorKind::kExists);
  EXPECT_EQ(ReadFile(dir / "Work/other.md"), "second file");
  EXPECT_EQ(ReadFile(dir / "Work/Other.md"), "o");
}

TEST(Rename, LinkingNoteEditedMeanwhileKeepsTheEdit) {
  TempDir dir;
  auto store = openWith(
      dir, {{"Plan.md", ""}, {"a.md", "[[Plan]] a"}, {"b.md", "[[Plan]] b"}});
  // Another program changes a.md after the store read it; the store has
  // not rescanned yet, so its copy of a.md is stale.
  WriteFile(dir / "a.md", "[[Plan]] edited elsewhere");
  // The rename succeeds even though one linking note has to be left alone.
  auto r = store->Rename("Plan.md", "Roadmap");
  ASSERT_TRUE(r);
  // The list names the notes that were rewritten, not every note that linked to the old name, so
  // a.md is absent.
  EXPECT_EQ(r->updated, Strings{"b.md"});
  EXPECT_EQ(ReadFile(dir / "a.md"), "[[Plan]] edited elsewhere");
  EXPECT_EQ(ReadFile(dir / "b.md"), "[[Roadmap]] b");
}

}  // namespace
}  // namespace quirelle
