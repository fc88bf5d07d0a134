// The store under concurrent use and under a writer killed at random
// moments. Run also under ThreadSanitizer (the tsan preset).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store.h"
#include "test_util.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(StoreStress, ConcurrentSavesCreatesDeletesAndRenamesLoseNothing) {
  TempDir dir;
  constexpr int kSavers = 3, kSaves = 15, kCreators = 3, kCreates = 6,
                kDeletes = 12, kRenames = 8;
  for (int i = 0; i < kDeletes; ++i) {
    WriteFile(dir / ("Old/d" + std::to_string(i) + ".md"), "gone");
  }
  WriteFile(dir / "r0.md", "renamed note");
  WriteFile(dir / "link.md", "points at [[r0]]");
  auto opened = OpenStore(dir.path());
  ASSERT_TRUE(opened);
  Store& store = **opened;

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSavers; ++s) {
    threads.emplace_back([&, s] {
      std::string id = "Savers/s" + std::to_string(s) + ".md";
      std::optional<Time> expected;
      for (int v = 0; v < kSaves; ++v) {
        auto note = store.Save(id, "version " + std::to_string(v), expected);
        if (!note) {
          ++failures;
          return;
        }
        expected = (*note)->ModTime;
      }
    });
  }
  std::vector<std::vector<std::string>> created(kCreators);
  for (int c = 0; c < kCreators; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kCreates; ++i) {
        std::string body = std::to_string(c) + "/" + std::to_string(i);
        auto note = store.Create("Same", "Same title", body);
        if (!note) {
          ++failures;
          continue;
        }
        created[c].push_back((*note)->ID);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kDeletes; ++i) {
      if (!store.Delete("Old/d" + std::to_string(i) + ".md")) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRenames; ++i) {
      auto r = store.Rename("r" + std::to_string(i) + ".md",
                            "r" + std::to_string(i + 1));
      if (!r) ++failures;
    }
  });
  // Readers work on the map while it changes.
  std::thread reader([&] {
    while (!done) {
      for (const NotePtr& n : store.All()) {
        if (n->Title.empty()) ++failures;
      }
      store.Resolve("link");
      store.Backlinks("link.md");
      (void)store.Get("link.md");
      store.Tags();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  ASSERT_EQ(failures.load(), 0);

  for (int s = 0; s < kSavers; ++s) {
    std::string id = "Savers/s" + std::to_string(s) + ".md";
    std::string last = "version " + std::to_string(kSaves - 1);
    EXPECT_EQ(ReadFile(dir / id), last);
    EXPECT_EQ((*store.Get(id))->Body, last);
  }
  std::vector<std::string> all_created;
  for (int c = 0; c < kCreators; ++c) {
    for (int i = 0; i < kCreates; ++i) {
      const std::string& id = created[c][i];
      EXPECT_EQ(ReadFile(dir / id),
                std::to_string(c) + "/" + std::to_string(i));
      all_created.push_back(id);
    }
  }
  std::sort(all_created.begin(), all_created.end());
  EXPECT_EQ(std::unique(all_created.begin(), all_created.end()),
            all_created.end());
  size_t trashed = 0;
  for (const auto& e : fs::directory_iterator(dir / ".trash")) {
    EXPECT_EQ(ReadFile(e.path()), "gone");
    ++trashed;
  }
  EXPECT_EQ(trashed, static_cast<size_t>(kDeletes));
  const std::string last_name = "r" + std::to_string(kRenames);
  EXPECT_EQ(ReadFile(dir / (last_name + ".md")), "renamed note");
  EXPECT_EQ(ReadFile(dir / "link.md"), "points at [[" + last_name + "]]");

  // The map agrees with what a fresh scan of the folder finds.
  auto fresh = OpenStore(dir.path());
  ASSERT_TRUE(fresh);
  auto mine = store.All();
  auto theirs = (*fresh)->All();
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i]->ID, theirs[i]->ID);
    EXPECT_EQ(mine[i]->Body, theirs[i]->Body);
    EXPECT_EQ(mine[i]->ModTime, theirs[i]->ModTime);
  }
  EXPECT_EQ(mine.size(),
            static_cast<size_t>(kSavers + kCreators * kCreates + 2));
}

// A body that tells its own version and can be checked for completeness.
std::string versionBody(int v) {
  std::string body = "version " + std::to_string(v) + "\n";
  std::string line(63, static_cast<char>('a' + v % 26));
  line.push_back('\n');
  for (int i = 0; i < 300; ++i) body += line;
  return body + "end\n";
}

// The version `body` holds when it is one complete version, else -1.
int completeVersion(const std::string& body) {
  size_t nl = body.find('\n');
  if (!body.starts_with("version ") || nl == std::string::npos) return -1;
  int v = std::stoi(body.substr(8, nl - 8));
  return body == versionBody(v) ? v : -1;
}

TEST(StoreStress, RenameRacingASaveKeepsTheSavedText) {
  // A save and a rename of one note sent at the same moment: whichever
  // lands first, every note in the map holds what its file holds.
  TempDir dir;
  constexpr int kRounds = 150;
  for (int i = 0; i < kRounds; ++i) {
    WriteFile(dir / ("n" + std::to_string(i) + ".md"), "old");
  }
  auto opened = OpenStore(dir.path());
  ASSERT_TRUE(opened);
  Store& store = **opened;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "n" + std::to_string(i) + ".md";
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
    };
    std::thread saver([&] {
      together();
      (void)store.Save(id, "saved text " + std::to_string(i), std::nullopt);
    });
    together();
    (void)store.Rename(id, "m" + std::to_string(i));
    saver.join();
  }
  for (const NotePtr& note : store.All()) {
    EXPECT_EQ(note->Body, ReadFile(dir / note->ID)) << note->ID;
  }
}

// Runs `saves` in a child process; once it says it has saved (by calling
// the function it is given), lets it go on for a random moment and kills it
// with SIGKILL. `saves` never returns.
void killWhileSaving(
    std::mt19937& rng,
    const std::function<void(const std::function<void()>& saved)>& saves) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    saves([&] { (void)!write(ready[1], "x", 1); });
    _exit(1);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(StoreStress, WriterKilledAtRandomLeavesOneCompleteVersion) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "Crash/note.md", versionBody(0)));
  std::mt19937 rng(7);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int kills = 0;
  int newest = 0;
  while (kills < 60 && std::chrono::steady_clock::now() < deadline) {
    // The child tells when its first save is done, so every kill lands
    // while it is busy with later saves.
    const int first_version = (kills + 1) * 1000;
    ASSERT_NO_FATAL_FAILURE(killWhileSaving(rng, [&](const auto& saved) {
      auto store = OpenStore(dir.path());
      if (!store) _exit(1);
      for (int v = first_version;; ++v) {
        (void)(*store)->Save("Crash/note.md", versionBody(v), std::nullopt);
        if (v == first_version) saved();
      }
    }));
    ++kills;

    std::string on_disk = ReadFile(dir / "Crash/note.md");
    int version = completeVersion(on_disk);
    ASSERT_GE(version, 0) << "after kill " << kills;
    newest = std::max(newest, version);
    auto store = OpenStore(dir.path());
    ASSERT_TRUE(store);
    auto all = (*store)->All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->ID, "Crash/note.md");
    EXPECT_EQ(all[0]->Body, on_disk);
  }
  EXPECT_GE(kills, 10);
  EXPECT_GT(newest, 1000);  // the versions did move on
}

TEST(StoreStress, WriterKilledAtRandomKeepsWhatItReplacedInTheHistory) {
  TempDir dir;
  const auto notes = dir / "notes";
  const auto kept = dir / "history";
  ASSERT_TRUE(writeFileAtomic(notes / "note.md", versionBody(0)));
  std::mt19937 rng(11);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::string previous = versionBody(0);
  int kills = 0;
  while (kills < 30 && std::chrono::steady_clock::now() < deadline) {
    const int first_version = (kills + 1) * 1000;
    ASSERT_NO_FATAL_FAILURE(killWhileSaving(rng, [&](const auto& saved) {
      auto store = OpenStore(notes);
      auto history = History::Open(kept, {}, {}, /*background=*/false);
      if (!store || !history) _exit(1);
      (*store)->UseHistory(std::move(*history));
      // Overwrites keep every version they replace.
      for (int v = first_version;; ++v) {
        (void)(*store)->Save("note.md", versionBody(v), std::nullopt);
        if (v == first_version) saved();
      }
    }));
    ++kills;

    // The note holds one complete version, and the one it replaced last
    // before the kill is in the history, complete; no version is cut off.
    std::string on_disk = ReadFile(notes / "note.md");
    ASSERT_GE(completeVersion(on_disk), 0) << "after kill " << kills;
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(kept / "note.md")) {
      if (e.path().extension() == ".md") names.push_back(e.path().string());
    }
    std::sort(names.rbegin(), names.rend());
    bool found = on_disk == previous;
    for (const std::string& name : names) {
      std::string text = ReadFile(name);
      ASSERT_GE(completeVersion(text), 0) << name;
      if (text == previous) {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << "after kill " << kills;
    previous = on_disk;
  }
  EXPECT_GE(kills, 5);
}

}  // namespace
}  // namespace quirelle
