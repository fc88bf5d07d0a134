// Renaming notes in the store, with the links that follow them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "markdown.h"
#include "store.h"
#include "store_watch.h"
#include "test_util.h"
#include "text.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Strings = std::vector<std::string>;

std::unique_ptr<Store> openWith(
    const TempDir& dir,
    const std::vector<std::pair<std::string, std::string>>& files) {
  // Distinct times, oldest first, so "newest first" is predictable.
  time_t t = 1700000000;
  for (const auto& [name, text] : files) {
    WriteFile(dir / name, text);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
    ++t;
  }
  auto store = OpenStore(dir.path());
  EXPECT_TRUE(store);
  return store ? std::move(*store) : nullptr;
}

std::string resolved(Store& store, std::string_view target) {
  NotePtr n = store.Resolve(target);
  return n ? n->ID : "(none)";
}

TEST(Rename, RewritesLinksInOtherNotes) {
  TempDir dir;
  auto store =
      openWith(dir, {{"Plan.md", "[[Plan]] and [[plan.md|me]]"},
                     {"a.md", "see [[Plan#Q3|the plan]] and `[[Plan]]`"},
                     {"b.md", "only [[Plan.md]] and [[PLAN.MD#x]]"},
                     {"c.md", "[[Other]] [[Planet]]"}});
  auto r = store->Rename("Plan.md", "Roadmap");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->newID, "Roadmap.md");
  // Newest first, like the backlinks; the note's own links are rewritten
  // too but it is not among the other notes.
  EXPECT_EQ(r->updated, (Strings{"b.md", "a.md"}));
  EXPECT_EQ(ReadFile(dir / "a.md"),
            "see [[Roadmap#Q3|the plan]] and `[[Plan]]`");
  // The written ending is kept.
  EXPECT_EQ(ReadFile(dir / "b.md"), "only [[Roadmap.md]] and [[Roadmap.MD#x]]");
  EXPECT_EQ(ReadFile(dir / "c.md"), "[[Other]] [[Planet]]");
  EXPECT_EQ(ReadFile(dir / "Roadmap.md"), "[[Roadmap]] and [[Roadmap.md|me]]");
  EXPECT_FALSE(fs::exists(dir / "Plan.md"));
  EXPECT_EQ((*store->Get("Roadmap.md"))->Body,
            "[[Roadmap]] and [[Roadmap.md|me]]");
  EXPECT_EQ((*store->Get("a.md"))->Links, Strings{"Roadmap"});
  EXPECT_EQ(store->Resolve("Roadmap")->ID, "Roadmap.md");
  EXPECT_EQ(store->Resolve("Plan"), nullptr);
}

TEST(Rename, EntryHoldsWhatTheFileHolds) {
  TempDir dir;
  auto store = openWith(dir, {{"Plan.md", "first"}, {"a.md", "[[Plan]]"}});
  // The file changes after the store read it, as when a save lands between
  // the rename's first look at the note and its file step.
  WriteFile(dir / "Plan.md", "second, longer, [[Plan]]");
  auto r = store->Rename("Plan.md", "Roadmap");
  ASSERT_TRUE(r) << r.error().message;
  const std::string want = "second, longer, [[Roadmap]]";
  EXPECT_EQ(ReadFile(dir / "Roadmap.md"), want);
  EXPECT_EQ((*store->Get("Roadmap.md"))->Body, want);
  // A rescan finds time and size unchanged and keeps the entry: it must be
  // right already.
  ASSERT_TRUE(store->Rescan());
  EXPECT_EQ((*store->Get("Roadmap.md"))->Body, want);
}

TEST(Rename, LinksKeepTheirNoteWhereNamesClash) {
  TempDir dir;
  auto store = openWith(dir, {{"a/Old.md", "x"},
                              {"New.md", "unrelated"},
                              {"Linker.md", "see [[a/Old]] and [[Old]]"},
                              {"b/Topic.md", "deep"},
                              {"Other.md", "[[Topic]] [[New]]"}});
  auto r = store->Rename("a/Old.md", "New");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->newID, "a/New.md");
  // The bare name would reach the unrelated New.md: the folder stays.
  EXPECT_EQ(ReadFile(dir / "Linker.md"), "see [[a/New]] and [[a/New]]");
  EXPECT_EQ(ReadFile(dir / "Other.md"), "[[Topic]] [[New]]");
  EXPECT_EQ(resolved(*store, "a/New"), "a/New.md");
  EXPECT_EQ(resolved(*store, "New"), "New.md");

  // A new name that would take links away from another note: those links
  // get the other note's folder.
  ASSERT_TRUE(store->Save("Topical.md", "", std::nullopt));
  auto t = store->Rename("Topical.md", "Topic");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->updated, Strings{"Other.md"});
  EXPECT_EQ(ReadFile(dir / "Other.md"), "[[b/Topic]] [[New]]");
  EXPECT_EQ(resolved(*store, "b/Topic"), "b/Topic.md");

  // Where no form of link could tell two notes apart, the rename is
  // refused and nothing moves: "NEW.md" would take [[New]] from New.md,
  // and [[Note]] could reach no "new.md" beside New.md.
  ASSERT_TRUE(store->Save("Note.md", "", std::nullopt));
  ASSERT_TRUE(store->Save("Ref.md", "[[Note]]", std::nullopt));
  EXPECT_EQ(store->Rename("Note.md", "NEW").error().kind, ErrorKind::kExists);
  EXPECT_EQ(store->Rename("Note.md", "new").error().kind, ErrorKind::kExists);
  EXPECT_TRUE(fs::exists(dir / "Note.md"));
  EXPECT_EQ(ReadFile(dir / "Ref.md"), "[[Note]]");
  EXPECT_EQ(ReadFile(dir / "Other.md"), "[[b/Topic]] [[New]]");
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
  // A device name before the first dot is moved out of the way.
  auto device = store->Rename("Work/Plan.md", "con.txt");
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->newID, "Work/con-note.txt.md");
  ASSERT_TRUE(store->Rename("Work/con-note.txt.md", "Plan"));
  EXPECT_EQ(store->Rename("Work/None.md", "x").error().kind,
            ErrorKind::kNotFound);
  EXPECT_EQ(store->Rename("../x.md", "x").error().kind, ErrorKind::kBadPath);

  auto r = store->Rename("Work/Plan.md", "Q3: goals/plan?");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->newID, "Work/Q3- goals-plan-.md");
  EXPECT_EQ(r->updated, Strings{"Top.md"});
  // A link written with the folder keeps it.
  EXPECT_EQ(ReadFile(dir / "Top.md"), "[[Work/Q3- goals-plan-|w]]");

  // A name taken only at the top level does not block a rename in a folder.
  auto g = store->Rename("Work/Q3- goals-plan-.md", "Goals");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->newID, "Work/Goals.md");
  EXPECT_EQ(ReadFile(dir / "Goals.md"), "top");
}

// Every wiki-link target of `body` in order, repeats included. The bodies
// given here hold no code.
Strings targetsOf(const std::string& body) {
  Strings out;
  re2::StringPiece input(body);
  std::string inside;
  while (RE2::FindAndConsume(&input, wikiLinkPattern(), &inside)) {
    out.push_back(splitWiki(inside).target);
  }
  return out;
}

TEST(Rename, GeneratedClashesNeverMoveALink) {
  // Folders and titles that clash by letter case, by folding and by their
  // endings; links to them in every written form.
  const Strings folders = {"", "a", "A", "b", "a/b"};
  const Strings titles = {"Old", "old",    "OLD",     "New",
                          "new", "Straße", "strasse", "x.md"};
  std::mt19937 rng(20261215);
  auto pick = [&rng](const Strings& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  auto chance = [&rng](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  int renamed = 0;
  constexpr int kRounds = 120;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 7; ++i) {
      std::string folder = pick(folders);
      std::string id = (folder.empty() ? "" : folder + "/") + pick(titles) +
                       (chance(15) ? ".MD" : ".md");
      files[id] = "";
    }
    for (auto& [id, body] : files) {
      for (int l = 0, n = static_cast<int>(rng() % 5); l < n; ++l) {
        std::string folder = pick(folders);
        std::string target = pick(titles);
        if (!folder.empty() && chance(50)) target = folder + "/" + target;
        if (chance(20)) target += chance(50) ? ".md" : ".MD";
        if (chance(20)) target = ToLower(target);
        body += "l" + std::to_string(l) + " [[" + target +
                (chance(30) ? "#h|alias" : "") + "]]\n";
      }
    }
    std::vector<std::pair<std::string, std::string>> list(files.begin(),
                                                          files.end());
    auto store = openWith(dir, list);
    ASSERT_TRUE(store);
    std::map<std::string, Strings> before;
    for (const auto& [id, body] : files) {
      for (const std::string& t : targetsOf(body)) {
        before[id].push_back(resolved(*store, t));
      }
    }
    auto chosen = files.begin();
    std::advance(chosen, rng() % files.size());
    const std::string old_id = chosen->first;
    const std::string title = pick(titles);
    SCOPED_TRACE(old_id + " -> " + title);
    auto r = store->Rename(old_id, title);
    if (!r) {
      // Refused: the name is taken, or no link could reach one of two
      // notes. Nothing moved.
      EXPECT_EQ(r.error().kind, ErrorKind::kExists);
      for (const auto& [id, body] : files) EXPECT_EQ(ReadFile(dir / id), body);
      continue;
    }
    ++renamed;
    auto now = [&](const std::string& id) {
      return id == old_id ? r->newID : id;
    };
    for (const auto& [id, body] : files) {
      SCOPED_TRACE(id);
      Strings after = targetsOf(ReadFile(dir / now(id)));
      ASSERT_EQ(after.size(), before[id].size());
      for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i]);
        std::string was = before[id][i];
        std::string is = resolved(*store, after[i]);
        if (was == "(none)") {
          // A link to no note may now find the renamed one.
          EXPECT_TRUE(is == "(none)" || is == r->newID) << is;
        } else {
          EXPECT_EQ(is, now(was));
        }
      }
    }
  }
  // Most renames go through; refusals are the exception.
  EXPECT_GT(renamed, kRounds / 2);
}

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
  // not caught up yet (the watcher's events are held back), so its copy of
  // a.md is stale.
  StoreWatch::LoseEventsForTesting(*store, true);
  WriteFile(dir / "a.md", "[[Plan]] edited elsewhere");
  auto r = store->Rename("Plan.md", "Roadmap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->updated, Strings{"b.md"});
  EXPECT_EQ(ReadFile(dir / "a.md"), "[[Plan]] edited elsewhere");
  EXPECT_EQ(ReadFile(dir / "b.md"), "[[Roadmap]] b");
}

}  // namespace
}  // namespace quirelle
