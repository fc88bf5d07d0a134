// The change watcher: edits made by other programs in the ways editors and
// sync tools make them reach the map at the next read, the fallback to the
// periodic rescan, and the change feed. After every change the map must
// equal what a fresh scan of the folder finds.
#include "store_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "store.h"
#include "test_util.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// What the comparison with a fresh scan looks at, per note.
struct Row {
  std::string id;
  std::string body;
  Time mod_time;
  int64_t size;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << r.id << " (" << r.size << " bytes, "
             << r.mod_time.time_since_epoch().count() << "): " << r.body;
}

std::vector<Row> rows(Store& store) {
  std::vector<Row> out;
  for (const NotePtr& n : store.All()) {
    out.push_back({n->ID, n->Body, n->ModTime, n->Size});
  }
  return out;
}

std::unique_ptr<Store> open(const fs::path& dir) {
  auto store = OpenStore(dir);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// Whether the store's map (and its tag counts) equals what a fresh scan of
// its folder finds. The fresh scan runs in a store without a watcher, so
// that only the store under test speaks on the console.
::testing::AssertionResult likeFreshScan(Store& store) {
  auto mine = rows(store);
  Store fresh(store.Root());
  (void)fresh.Rescan();  // a folder that is gone leaves the map empty
  auto theirs = rows(fresh);
  if (mine == theirs && store.Tags() == fresh.Tags()) {
    return ::testing::AssertionSuccess();
  }
  auto result = ::testing::AssertionFailure() << "\nmap:";
  for (const Row& r : mine) result << "\n  " << r;
  result << "\nfresh scan:";
  for (const Row& r : theirs) result << "\n  " << r;
  return result;
}

// Waits, up to five seconds, until the map equals a fresh scan: for the
// rescan of the fallback, which looks at most once a second.
::testing::AssertionResult becomesLikeFreshScan(Store& store) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint64_t seen = store.Generation();
  while (!likeFreshScan(store)) {
    auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return likeFreshScan(store);
    seen = store.WaitForChange(seen, left);
  }
  return ::testing::AssertionSuccess();
}

void setTime(const fs::path& p, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct timespec timeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0);
  return st.st_mtim;
}

// The folder every case starts from.
void fillFolder(const TempDir& dir) {
  WriteFile(dir / "a.md", "alpha #one");
  WriteFile(dir / "b.md", "beta #two");
  WriteFile(dir / "Proj/p1.md", "links to [[a]] #one");
  WriteFile(dir / "Proj/Sub/p2.md", "deep");
  WriteFile(dir / ".hidden/h.md", "never a note");
}

struct Case {
  const char* name;
  // Each step changes the folder as another program would; the map is
  // compared with a fresh scan after each, with no wait in between.
  std::vector<std::function<void(const TempDir& dir, const TempDir& away)>>
      steps;
  bool needs_permissions = false;  // root reads every folder
};

TEST(StoreWatch, OutsideChangesAreSeenAtTheNextRead) {
  const std::vector<Case> cases = {
      {"write in place", {[](auto& d, auto&) {
         WriteFile(d / "a.md", "alpha, longer now #three");
       }}},
      {"temporary file renamed over the note", {[](auto& d, auto&) {
         WriteFile(d / ".a.md.tmp", "alpha by rename");
         fs::rename(d / ".a.md.tmp", d / "a.md");
       }}},
      {"a sync engine's temporary file left behind", {[](auto& d, auto&) {
         WriteFile(d / ".syncthing.b.md.tmp", "half a note");
         WriteFile(d / "Proj/.syncthing.new.md.tmp", "never renamed");
       }}},
      {"backup by rename, then a new file", {[](auto& d, auto&) {
         fs::rename(d / "a.md", d / "a.md~");
         WriteFile(d / "a.md", "alpha rewritten");
         fs::remove(d / "a.md~");
       }}},
      {"delete and create", {[](auto& d, auto&) {
         fs::remove(d / "Proj/p1.md");
         WriteFile(d / "Proj/p1.md", "created again");
       }}},
      {"edit keeping time and size", {[](auto& d, auto&) {
         struct timespec t = timeOf(d / "a.md");
         WriteFile(d / "a.md", "ALPHA #ONE");
         setTime(d / "a.md", t);
       }}},
      {"touched only", {[](auto& d, auto&) {
         setTime(d / "b.md", {1700000000, 5});
       }}},
      {"new notes in new nested folders",
       {[](auto& d, auto&) {
          fs::create_directories(d / "New/Deep");
          WriteFile(d / "New/Deep/n.md", "new");
        },
        [](auto& d, auto&) { WriteFile(d / "New/Deep/m.md", "later"); }}},
      {"folder moved in",
       {[](auto& d, auto& away) {
          WriteFile(away / "Box/x.md", "x");
          WriteFile(away / "Box/Inner/y.md", "y");
          fs::rename(away / "Box", d / "Proj/Box");
        },
        [](auto& d, auto&) { WriteFile(d / "Proj/Box/Inner/z.md", "z"); }}},
      {"folder moved out",
       {[](auto& d, auto& away) { fs::rename(d / "Proj", away / "Proj"); },
        [](auto&, auto& away) {
          WriteFile(away / "Proj/Sub/outside.md", "not ours");
        }}},
      {"folder moved within",
       {[](auto& d, auto&) {
          fs::create_directories(d / "Archive");
          fs::rename(d / "Proj", d / "Archive/Proj 2024");
        },
        [](auto& d, auto&) {
          WriteFile(d / "Archive/Proj 2024/Sub/p2.md", "edited after move");
        }}},
      {"folder hidden and shown again",
       {[](auto& d, auto&) { fs::rename(d / "Proj", d / ".Proj"); },
        [](auto& d, auto&) { WriteFile(d / ".Proj/Sub/q.md", "hidden"); },
        [](auto& d, auto&) { fs::rename(d / ".Proj", d / "Proj"); }}},
      {"note replaced by a folder of the same name",
       {[](auto& d, auto&) {
          fs::remove(d / "b.md");
          WriteFile(d / "b.md/inner.md", "inside");
        },
        [](auto& d, auto&) {
          fs::remove_all(d / "b.md");
          WriteFile(d / "b.md", "a note again");
        }}},
      {"links are not followed", {[](auto& d, auto&) {
         fs::create_directory_symlink(d.path(), d / "Proj/loop");
         fs::create_symlink(d / "a.md", d / "link.md");
         fs::create_directory_symlink(d / "Proj", d / "Proj link.md");
       }}},
      {"unreadable folder appearing",
       {[](auto& d, auto&) {
          WriteFile(d / "Locked/l.md", "locked");
          fs::permissions(d / "Locked", fs::perms::none);
        },
        [](auto& d, auto&) {
          fs::permissions(d / "Locked", fs::perms::owner_all);
        },
        [](auto& d, auto&) { fs::permissions(d / "Proj", fs::perms::none); }},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && geteuid() == 0) continue;
    TempDir dir, away;
    fillFolder(dir);
    auto store = open(dir.path());
    ASSERT_TRUE(store);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      c.steps[i](dir, away);
      EXPECT_TRUE(likeFreshScan(*store));
    }
  }
}

// The store's own writes come back as events; they change nothing more.
TEST(StoreWatch, OwnSavesAreOneChangeEach) {
  TempDir dir;
  fillFolder(dir);
  auto store = open(dir.path());
  uint64_t before = store->Generation();
  auto saved = store->Save("a.md", "saved", (*store->Get("a.md"))->ModTime);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(store->Create("Proj", "c", "created"));
  ASSERT_TRUE(store->Delete("b.md"));
  ASSERT_TRUE(store->Rename("Proj/Sub/p2.md", "p3"));
  EXPECT_TRUE(likeFreshScan(*store));
  auto changes = store->ChangesSince(before);
  ASSERT_TRUE(changes);
  std::vector<std::pair<Store::Change::Kind, std::string>> got;
  for (const auto& c : *changes) got.emplace_back(c.kind, c.id);
  using K = Store::Change::Kind;
  EXPECT_EQ(got, (decltype(got){{K::kChanged, "a.md"},
                                {K::kAdded, "Proj/c.md"},
                                {K::kRemoved, "b.md"},
                                {K::kRemoved, "Proj/Sub/p2.md"},
                                {K::kAdded, "Proj/Sub/p3.md"}}));
  EXPECT_EQ(changes->back().generation, store->Generation());
  // A save made while the same note is changed by another program: the
  // map ends with what the file holds, whichever came last.
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; !done; ++i) {
      WriteFile(dir / "a.md", "outside " + std::to_string(i));
    }
  });
  for (int i = 0; i < 100; ++i) {
    (void)store->Save("a.md", "inside " + std::to_string(i), std::nullopt);
  }
  done = true;
  other.join();
  EXPECT_TRUE(likeFreshScan(*store));
}

// An edit by another program that keeps the file's time: a save giving
// that time may come from a writer who saw the version before, so it is
// refused once, and the file keeps the other program's text.
TEST(StoreWatch, SaveAfterAnEditKeepingTheTimeConflictsOnce) {
  TempDir dir;
  fillFolder(dir);
  auto store = open(dir.path());
  const Time seen = (*store->Get("a.md"))->ModTime;
  struct timespec t = timeOf(dir / "a.md");
  WriteFile(dir / "a.md", "edited elsewhere");
  setTime(dir / "a.md", t);
  EXPECT_EQ((*store->Get("a.md"))->Body, "edited elsewhere");
  auto refused = store->Save("a.md", "mine", seen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kConflict);
  EXPECT_EQ(ReadFile(dir / "a.md"), "edited elsewhere");
  EXPECT_TRUE(store->Save("a.md", "mine", seen));  // after a reload
  EXPECT_TRUE(likeFreshScan(*store));
}

// The feed: changes made by other programs reach it with nobody reading.
TEST(StoreWatch, ChangeFeedFollowsTheFolderWithoutReads) {
  TempDir dir;
  fillFolder(dir);
  auto store = open(dir.path());
  const uint64_t start = store->Generation();
  EXPECT_EQ(store->ChangesSince(start), std::vector<Store::Change>{});
  EXPECT_EQ(store->ChangesSince(start + 1), std::nullopt);
  EXPECT_EQ(store->WaitForChange(start, milliseconds(20)), start);

  // Another thread waits; the watcher's own thread applies the change.
  std::atomic<uint64_t> woke{0};
  std::thread waiter(
      [&] { woke = store->WaitForChange(start, std::chrono::seconds(5)); });
  WriteFile(dir / "c.md", "new #three");
  waiter.join();
  EXPECT_GT(woke.load(), start);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  fs::remove(dir / "b.md");
  std::optional<std::vector<Store::Change>> changes;
  // ChangesSince reads no folder: only the watcher's thread can add these.
  auto removed_b = [](const std::vector<Store::Change>& list) {
    return std::any_of(list.begin(), list.end(), [](const Store::Change& c) {
      return c.id == "b.md" && c.kind == Store::Change::Kind::kRemoved;
    });
  };
  while ((changes = store->ChangesSince(start)) && !removed_b(*changes) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(changes);
  ASSERT_TRUE(removed_b(*changes));
  EXPECT_EQ(changes->front().id, "c.md");
  EXPECT_EQ(changes->front().kind, Store::Change::Kind::kAdded);
  for (size_t i = 0; i < changes->size(); ++i) {
    EXPECT_EQ((*changes)[i].generation, start + 1 + i);
  }

  // The log keeps the most recent changes only.
  for (size_t i = 0; i <= Store::kMaxChanges; ++i) {
    WriteFile(dir / ("Many/n" + std::to_string(i) + ".md"), "many");
  }
  const uint64_t now = store->Generation();
  ASSERT_GT(now, start + Store::kMaxChanges);
  EXPECT_EQ(store->ChangesSince(start), std::nullopt);
  auto last = store->ChangesSince(now - 3);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ(last->back().generation, now);
}

TEST(StoreWatch, WatchLimitFallsBackToTheRescan) {
  struct LimitCase {
    const char* name;
    int limit;  // watches allowed: the limit is met at start or later
  };
  for (const LimitCase& c : {LimitCase{"at start", 2}, LimitCase{"later", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir dir, away;
    fillFolder(dir);  // three folders to watch: top, Proj, Proj/Sub
    ::testing::internal::CaptureStderr();
    StoreWatch::SetWatchLimitForTesting(c.limit);
    auto store = open(dir.path());
    WriteFile(away / "Box/Inner/x.md", "moved in");
    fs::rename(away / "Box", dir / "Box");
    WriteFile(dir / "a.md", "changed, with another size");
    EXPECT_TRUE(becomesLikeFreshScan(*store));
    WriteFile(dir / "Box/Inner/y.md", "later");
    EXPECT_TRUE(becomesLikeFreshScan(*store));
    StoreWatch::SetWatchLimitForTesting(-1);
    store.reset();
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("fs.inotify.max_user_watches"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("Quirelle"), said.rfind("Quirelle")) << said;
  }
}

TEST(StoreWatch, LostEventsBringOneFullRescan) {
  TempDir dir;
  fillFolder(dir);
  auto store = open(dir.path());
  StoreWatch::LoseEventsForTesting(*store, true);
  WriteFile(dir / "c.md", "unseen");
  fs::remove(dir / "b.md");
  fs::rename(dir / "Proj", dir / "Renamed");
  // The events are gone: the map cannot know.
  EXPECT_TRUE(store->Get("b.md"));
  EXPECT_FALSE(store->Get("c.md"));
  ::testing::internal::CaptureStderr();
  StoreWatch::LoseEventsForTesting(*store, false);
  EXPECT_TRUE(likeFreshScan(*store));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("overflowed"), std::string::npos) << said;
  // The watches follow the folders where they are now.
  WriteFile(dir / "Renamed/Sub/p2.md", "edited after the rescan");
  EXPECT_TRUE(likeFreshScan(*store));
}

// The rescan after lost events reads the files whose time or size changed;
// a file rewritten keeping both is found by its bytes.
TEST(StoreWatch, LostEventsRescanFindsEditsKeepingTimeAndSize) {
  TempDir dir;
  fillFolder(dir);
  auto store = open(dir.path());
  const Time seen = (*store->Get("a.md"))->ModTime;
  StoreWatch::LoseEventsForTesting(*store, true);
  for (const auto& [name, text] :
       {std::pair{"a.md", "ALPHA #ONE"}, std::pair{"Proj/Sub/p2.md", "DEEP"}}) {
    struct timespec t = timeOf(dir / name);
    WriteFile(dir / name, text);
    setTime(dir / name, t);
  }
  WriteFile(dir / "b.md", "beta, another size");
  EXPECT_EQ((*store->Get("a.md"))->Body, "alpha #one");  // the events are gone
  ::testing::internal::CaptureStderr();
  StoreWatch::LoseEventsForTesting(*store, false);
  EXPECT_TRUE(likeFreshScan(*store));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ((*store->Get("Proj/Sub/p2.md"))->Body, "DEEP");
  // As after any edit keeping the time: a save giving that time conflicts.
  auto refused = store->Save("a.md", "mine", seen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kConflict);
  EXPECT_EQ(ReadFile(dir / "a.md"), "ALPHA #ONE");
}

TEST(StoreWatch, NotesFolderMovedOrRemovedFallsBack) {
  const std::vector<std::pair<
      const char*, std::function<void(const TempDir&, const fs::path&)>>>
      cases = {
          {"removed", [](auto& d, auto&) { fs::remove_all(d.path()); }},
          {"moved", [](auto& d, auto& to) { fs::rename(d.path(), to); }},
      };
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    TempDir dir, away;
    fillFolder(dir);
    auto store = open(dir.path());
    ::testing::internal::CaptureStderr();
    act(dir, away / "moved");
    EXPECT_TRUE(store->All().empty());
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("moved or removed"), std::string::npos) << said;
    EXPECT_TRUE(likeFreshScan(*store));
    // A folder made at the same place is read by the rescan.
    WriteFile(dir / "again.md", "back");
    EXPECT_TRUE(becomesLikeFreshScan(*store));
  }
}

}  // namespace
}  // namespace quirelle
