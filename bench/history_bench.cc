// What keeping earlier versions costs: a save while typing with the history
// on and off, another program's change of a 1 MiB note taken in with and
// without it, opening a history of 100,000 versions, and listing 1,000
// versions of one note. Works in a temporary folder of its own:
//   history_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history.h"
#include "store.h"

namespace {

using quirelle::History;
using quirelle::KeptBecause;
using quirelle::NotePtr;
using quirelle::Store;

std::filesystem::path g_top;

std::filesystem::path freshFolder(const std::string& name) {
  std::filesystem::path p = g_top / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

void reportSpread(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double sinceUs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now() - start)
      .count();
}

std::string text(size_t bytes, int version) {
  std::string body = "version " + std::to_string(version) + "\n";
  while (body.size() < bytes) {
    body += "A line of a note with a [[Link]] and a #tag in it, typed on.\n";
  }
  body.resize(bytes);
  return body;
}

// Opens a store on a folder with one note, with or without a history.
std::unique_ptr<Store> openStore(const std::string& name, bool history,
                                 size_t bytes) {
  auto notes = freshFolder(name + "/notes");
  std::ofstream(notes / "note.md") << text(bytes, 0);
  auto store = quirelle::OpenStore(notes);
  if (!store) return nullptr;
  if (history) {
    auto h = History::Open(freshFolder(name + "/history"));
    if (!h) return nullptr;
    (*store)->UseHistory(std::move(*h));
  }
  return std::move(*store);
}

// Saves of a 5 KB note in quick succession, each a little different, as
// the page sends them while someone types.
void BM_SaveTyping(benchmark::State& state) {
  const bool history = state.range(0) != 0;
  auto store = openStore("typing", history, 5000);
  if (!store) return state.SkipWithError("cannot open");
  NotePtr note = *store->Get("note.md");
  std::optional<quirelle::Time> expected = note->ModTime;
  std::vector<double> us;
  int v = 1;
  for (auto _ : state) {
    std::string body = text(5000, v++);
    auto start = std::chrono::steady_clock::now();
    auto saved = store->Save("note.md", std::move(body), expected);
    us.push_back(sinceUs(start));
    if (!saved) return state.SkipWithError(saved.error().message.c_str());
    expected = (*saved)->ModTime;
  }
  reportSpread(state, us);
}
BENCHMARK(BM_SaveTyping)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(300);

// Another program rewrites a 1 MiB note; timed from its write until a read
// of the store shows the new text (the watcher's events applied by Refresh).
void BM_OutsideChange1MiB(benchmark::State& state) {
  const bool history = state.range(0) != 0;
  constexpr size_t kBytes = 1 << 20;
  auto store = openStore("outside", history, kBytes);
  if (!store) return state.SkipWithError("cannot open");
  const std::string path = store->Root() + "/note.md";
  std::vector<double> us;
  int v = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = text(kBytes, v);
    const std::string head = "version " + std::to_string(v) + "\n";
    ++v;
    if (auto h = store->history()) h->Drain();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    {
      std::ofstream out(path, std::ios::trunc);
      out << body;
    }
    while (true) {
      store->Refresh();
      NotePtr now = *store->Get("note.md");
      if (now->Body.starts_with(head) && now->Body.size() == kBytes) break;
    }
    us.push_back(sinceUs(start));
  }
  reportSpread(state, us);
}
BENCHMARK(BM_OutsideChange1MiB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(40);

// Version files written directly, as a long use would leave them.
void fillVersions(const std::filesystem::path& dir, int notes, int each) {
  for (int n = 0; n < notes; ++n) {
    auto folder = dir / ("Note " + std::to_string(n) + ".md");
    std::filesystem::create_directories(folder);
    for (int i = 0; i < each; ++i) {
      // Ten minutes apart from the start of 2026, one second per note.
      time_t t = 1767225600 + static_cast<time_t>(i) * 600 + n;
      struct tm utc;
      gmtime_r(&t, &utc);
      char name[64];
      strftime(name, sizeof name, "%Y-%m-%d %H-%M-%S.000Z save.md", &utc);
      std::ofstream(folder / name) << "a version " << i << "\n";
    }
  }
}

// Opening reads nothing of what is kept.
void BM_OpenHistory(benchmark::State& state) {
  const int versions = static_cast<int>(state.range(0));
  auto dir = freshFolder("open/history");
  fillVersions(dir, std::max(1, versions / 1000), std::min(versions, 1000));
  for (auto _ : state) {
    auto h = History::Open(dir);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_OpenHistory)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_List1000Versions(benchmark::State& state) {
  auto dir = freshFolder("list/history");
  fillVersions(dir, 1, 1000);
  auto h = History::Open(dir, {}, {}, false);
  if (!h) return state.SkipWithError("cannot open");
  for (auto _ : state) {
    auto listed = (*h)->List("Note 0.md");
    if (!listed || listed->size() != 1000) {
      return state.SkipWithError("wrong count");
    }
  }
}
BENCHMARK(BM_List1000Versions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mallopt(M_ARENA_MAX, 1);
  char tmpl[] = "/tmp/qx-history-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_top = tmpl;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_top);
  return 0;
}
