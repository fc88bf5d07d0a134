// Earlier versions of notes: what History keeps and reads, its thinning on a
// simulated clock, and every place where the store hands it the version it
// held (a save, another program's change, a rename with its link rewrites,
// a delete, an overwrite after a conflict).
#include "history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "store.h"
#include "store_watch.h"
#include "test_util.h"

namespace quirelle {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A clock the test moves by hand.
struct FakeClock {
  Time now = Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 1));
  History::Clock fn() {
    return [this] { return now; };
  }
};

std::unique_ptr<History> openHistory(const std::filesystem::path& dir,
                                     FakeClock& clock,
                                     HistoryRules rules = {}) {
  auto h = History::Open(dir, rules, clock.fn(), /*background=*/false);
  EXPECT_TRUE(h) << h.error().message;
  return h ? std::move(*h) : nullptr;
}

// "reason:text" of every version of `id`, newest first.
std::vector<std::string> versionsOf(History& h, std::string_view id) {
  std::vector<std::string> out;
  auto listed = h.List(id);
  EXPECT_TRUE(listed);
  if (!listed) return out;
  for (const Version& v : *listed) {
    auto text = h.Read(v.id, v.name);
    EXPECT_TRUE(text) << v.name;
    out.push_back(v.reason + ":" + (text ? *text : "?"));
  }
  return out;
}

TEST(History, KeepsListsAndReadsVersionsNewestFirst) {
  TempDir dir;
  FakeClock clock;
  auto h = openHistory(dir / "h", clock);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->List("Work/Plan.md")->empty());
  ASSERT_TRUE(h->Keep("Work/Plan.md", "one", KeptBecause::kSave));
  clock.now += 1s;
  ASSERT_TRUE(h->Keep("Work/Plan.md", "two", KeptBecause::kOutside));
  // The same millisecond twice: numbered, nothing replaced.
  ASSERT_TRUE(h->Keep("Work/Plan.md", "three", KeptBecause::kOutside));
  EXPECT_EQ(
      versionsOf(*h, "Work/Plan.md"),
      (std::vector<std::string>{"outside:three", "outside:two", "save:one"}));
  auto listed = h->List("Work/Plan.md");
  EXPECT_EQ((*listed)[2].name, "2026-12-01 00-00-00.000Z save.md");
  EXPECT_EQ((*listed)[0].name, "2026-12-01 00-00-01.000Z outside 2.md");
  EXPECT_EQ((*listed)[2].time, clock.now - 1s);
  EXPECT_EQ((*listed)[1].size, 3);
  // Plain files a person can open, readable by their owner only.
  const auto folder = dir / "h/Work/Plan.md";
  EXPECT_EQ(ReadFile(folder / "2026-12-01 00-00-00.000Z save.md"), "one");
  struct stat st;
  ASSERT_EQ(stat((dir / "h").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder / "2026-12-01 00-00-00.000Z save.md").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(History, RefusesBadIdentifiersAndNamesAndSaysWhatIsGone) {
  TempDir dir;
  FakeClock clock;
  auto h = openHistory(dir / "h", clock);
  ASSERT_TRUE(h->Keep("Plan.md", "text", KeptBecause::kSave));
  WriteFile(dir / "secret.md", "not a version");
  for (std::string_view id : {"../secret.md", "/etc/passwd", "", "a/../b.md"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h->List(id).error().kind, ErrorKind::kBadPath);
    EXPECT_EQ(h->Read(id, "2026-12-01 00-00-00.000Z save.md").error().kind,
              ErrorKind::kBadPath);
  }
  for (std::string_view name :
       {"../../secret.md", "secret.md", "2026-12-01 00-00-00.000Z evil.md",
        "2026-12-01 00-00-00.000Z save 1.md", ".earlier-names",
        "2026-12-01 00-00-00.000Z save.md/.."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h->Read("Plan.md", name).error().kind, ErrorKind::kBadPath);
  }
  EXPECT_EQ(h->Read("Plan.md", "2026-12-02 00-00-00.000Z save.md").error().kind,
            ErrorKind::kNotFound);
  EXPECT_EQ(
      h->Read("Other.md", "2026-12-01 00-00-00.000Z save.md").error().kind,
      ErrorKind::kNotFound);
}

TEST(History, SavesKeepTheFirstAfterAPauseThenOneEveryFiveMinutesAndOnRestore) {
  TempDir dir;
  FakeClock clock;
  auto h = openHistory(dir / "h", clock);
  struct Step {
    std::chrono::seconds after;  // since the previous save
    bool keep;
    bool restored = false;  // the page put an earlier version back
  };
  const Step steps[] = {
      {0s, true},         // the first save ever
      {60s, false},       // typing on
      {120s, false},      //
      {120s, true},       // five minutes since the last kept one
      {30s, false},       //
      {6min, true},       // a new editing session after a pause
      {-3600s, false},    // the clock went back: nothing kept, nothing lost
      {3600s, true},      //
      {10s, true, true},  // a restore keeps what it replaces at any pace
      {10s, false},       // and the pace goes on from there
      {300s, true},       //
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock.now += steps[i].after;
    if (steps[i].restored) h->KeepNextSave("Plan.md");
    EXPECT_EQ(h->WantSaveVersion("Plan.md"), steps[i].keep);
  }
  EXPECT_TRUE(h->WantSaveVersion("Other.md"));  // per note
}

TEST(History, ThinningKeepsADayThenHourlyThenDailyWithinASizeCap) {
  TempDir dir;
  FakeClock clock;
  HistoryRules rules;
  auto h = openHistory(dir / "h", clock, rules);
  const Time start = clock.now;
  // A version every 20 minutes for 100 days.
  int made = 0;
  for (auto t = 0min; t < 100 * 24h; t += 20min, ++made) {
    clock.now = start + t;
    ASSERT_TRUE(h->Keep("Plan.md", "v", KeptBecause::kSave));
  }
  const Time end = clock.now;
  auto removed = h->Thin();
  ASSERT_TRUE(removed);
  auto left = *h->List("Plan.md");
  EXPECT_EQ(static_cast<int>(left.size()) + *removed, made);
  int day = 0, week = 0, quarter = 0;
  std::set<int64_t> hours, days;
  for (const Version& v : left) {
    auto age = end - v.time;
    EXPECT_LT(age,
              std::chrono::duration_cast<std::chrono::nanoseconds>(90 * 24h));
    if (age < 24h) {
      ++day;
    } else if (age < 7 * 24h) {
      ++week;
      EXPECT_TRUE(hours
                      .insert(std::chrono::floor<std::chrono::hours>(v.time)
                                  .time_since_epoch()
                                  .count())
                      .second);
    } else {
      ++quarter;
      EXPECT_TRUE(days.insert(std::chrono::floor<std::chrono::days>(v.time)
                                  .time_since_epoch()
                                  .count())
                      .second);
    }
  }
  EXPECT_EQ(day, 72);           // every one of the last day (three an hour)
  EXPECT_EQ(week, 6 * 24);      // one an hour for the six days before
  EXPECT_NEAR(quarter, 83, 1);  // one a day back to 90 days
  // Thinning again changes nothing.
  EXPECT_EQ(*h->Thin(), 0);

  // What a killed writer left behind goes once no writer can own it; a
  // version's own temporary file of a moment ago stays.
  const auto stale = dir / "h/Plan.md/.qx-tmp-stale";
  const auto fresh = dir / "h/Plan.md/.qx-tmp-fresh";
  WriteFile(stale, "part of a version");
  WriteFile(fresh, "part of a version");
  const auto old_enough = std::chrono::duration_cast<std::chrono::seconds>(
      (end - 11min).time_since_epoch());
  struct timespec times[2] = {{old_enough.count(), 0}, {old_enough.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  times[0].tv_sec = times[1].tv_sec += 10 * 60;
  ASSERT_EQ(utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  EXPECT_EQ(*h->Thin(), 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));

  // The size cap: the oldest go first.
  HistoryRules small = rules;
  small.maxBytes = 10;
  auto capped = openHistory(dir / "h", clock, small);
  ASSERT_TRUE(capped->Keep("Plan.md", "newest", KeptBecause::kSave));
  ASSERT_TRUE(capped->Thin());
  EXPECT_EQ(versionsOf(*capped, "Plan.md"),
            (std::vector<std::string>{"save:newest", "save:v", "save:v",
                                      "save:v", "save:v"}));
}

TEST(History, AFolderThatCannotBeWrittenTurnsItOffWithoutFailingTheCaller) {
  TempDir dir;
  FakeClock clock;
  WriteFile(dir / "file", "x");
  EXPECT_FALSE(History::Open(dir / "file/h", {}, clock.fn(), false));
  EXPECT_FALSE(History::Open("relative/h", {}, clock.fn(), false));

  auto h = openHistory(dir / "h", clock);
  WriteFile(dir / "h/Plan.md", "a file where the note's folder goes");
  EXPECT_TRUE(h->Keep("Plan.md", "text", KeptBecause::kSave));
  EXPECT_NE(h->Problem(), "");
  // Off for good: later versions are not attempted.
  EXPECT_TRUE(h->Keep("Other.md", "text", KeptBecause::kSave));
  EXPECT_TRUE(h->List("Other.md")->empty());
}

// The store hands History what it held.
class StoreHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "notes/Plan.md", "plan 1\n");
    WriteFile(dir_ / "notes/Ideas.md", "see [[Plan]]\n");
    auto opened = OpenStore(dir_ / "notes");
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    auto h = History::Open(dir_ / "history", {}, clock_.fn());
    ASSERT_TRUE(h);
    history_ = std::move(*h);
    store_->UseHistory(history_);
  }
  std::vector<std::string> versions(std::string_view id) {
    history_->Drain();
    return versionsOf(*history_, id);
  }
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<History> history_;
};

TEST_F(StoreHistoryTest, SavesKeepTheVersionBeforeThemByTheRule) {
  NotePtr plan = *store_->Get("Plan.md");
  auto saved = store_->Save("Plan.md", "plan 2\n", plan->ModTime);
  ASSERT_TRUE(saved);
  clock_.now += 1min;
  saved = store_->Save("Plan.md", "plan 3\n", (*saved)->ModTime);
  ASSERT_TRUE(saved);
  EXPECT_EQ(versions("Plan.md"), (std::vector<std::string>{"save:plan 1\n"}));
  // The same text again replaces nothing.
  clock_.now += 10min;
  ASSERT_TRUE(store_->Save("Plan.md", "plan 3\n", (*saved)->ModTime));
  EXPECT_EQ(versions("Plan.md").size(), 1u);
  // A new note has no version before it.
  ASSERT_TRUE(store_->Create("", "Fresh", "new\n"));
  EXPECT_TRUE(versions("Fresh.md").empty());
}

TEST_F(StoreHistoryTest, AnOverwriteAfterAConflictKeepsWhatTheFileHeld) {
  NotePtr plan = *store_->Get("Plan.md");
  WriteFile(dir_ / "notes/Plan.md", "theirs\n");
  EXPECT_EQ(store_->Save("Plan.md", "mine\n", plan->ModTime).error().kind,
            ErrorKind::kConflict);
  history_->Drain();
  clock_.now += 1s;
  ASSERT_TRUE(store_->Save("Plan.md", "mine\n", std::nullopt));  // Keep mine
  std::vector<std::string> got = versions("Plan.md");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "conflict:theirs\n");
  // The text replaced by the other program is there too.
  EXPECT_NE(std::find(got.begin(), got.end(), "outside:plan 1\n"), got.end());
}

TEST_F(StoreHistoryTest, AnotherProgramsChangeOrRemovalKeepsTheTextHeld) {
  WriteFile(dir_ / "notes/Plan.md", "rewritten by a sync tool\n");
  std::filesystem::remove(dir_ / "notes/Ideas.md");
  ASSERT_TRUE(store_->Rescan());
  EXPECT_EQ(versions("Plan.md"),
            (std::vector<std::string>{"outside:plan 1\n"}));
  EXPECT_EQ(versions("Ideas.md"),
            (std::vector<std::string>{"outside:see [[Plan]]\n"}));
  // Read again as it is: nothing new to keep.
  ASSERT_TRUE(store_->Rescan());
  EXPECT_EQ(versions("Plan.md").size(), 1u);
}

TEST_F(StoreHistoryTest, TheWatcherKeepsTheTextItReplaces) {
  if (store_->watch() == nullptr || !store_->watch()->healthy()) {
    GTEST_SKIP() << "no inotify here";
  }
  WriteFile(dir_ / "notes/Plan.md", "replaced\n");
  for (int i = 0; i < 500 && versions("Plan.md").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    store_->Refresh();
  }
  EXPECT_EQ(versions("Plan.md"),
            (std::vector<std::string>{"outside:plan 1\n"}));
}

TEST_F(StoreHistoryTest, RenameAndDeleteKeepTheirVersionsUnderTheOldName) {
  auto renamed = store_->Rename("Plan.md", "Goals");
  ASSERT_TRUE(renamed);
  // The renamed note's list reaches back to its old name.
  EXPECT_EQ(versions("Goals.md"),
            (std::vector<std::string>{"rename:plan 1\n"}));
  auto listed = *history_->List("Goals.md");
  EXPECT_EQ(listed[0].id, "Plan.md");
  // The note whose link the rename rewrote.
  EXPECT_EQ(versions("Ideas.md"),
            (std::vector<std::string>{"links:see [[Plan]]\n"}));
  clock_.now += 1s;
  ASSERT_TRUE(store_->Delete("Ideas.md"));
  EXPECT_EQ(versions("Ideas.md").front(), "delete:see [[Goals]]\n");
}

}  // namespace
}  // namespace quirelle
