// Search over a whole notes folder held in memory, beside ripgrep counting
// the same word in the same folder as the reference.
//
//   search_bench --vault=DIR [--word=W] [--query3=Q] [--all=Q]
//                [benchmark flags, e.g. --benchmark_repetitions=10]
//
// DIR is a generated folder (bench/make_vault). The store reads it once;
// every benchmark then searches the same notes, as the search endpoint does
// (limit 200, snippets for the kept results).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "search.h"
#include "store.h"

extern char** environ;

namespace quirelle {
namespace {

struct Setup {
  std::string vault;
  std::string word = "meeting";
  std::string query3 = "project \"weekly review\" #work";
  std::string all = "e";
  std::unique_ptr<Store> store;
  std::vector<NotePtr> notes;
};

Setup& setup() {
  static Setup s;
  return s;
}

constexpr size_t kLimit = 200;

void RunQuery(benchmark::State& state, const std::string& text) {
  const std::vector<NotePtr>& notes = setup().notes;
  size_t found = 0;
  for (auto _ : state) {
    Query q = ParseQuery(text);
    std::vector<SearchResult> r = Search(notes, q, kLimit);
    found = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["results"] = static_cast<double>(found);
  state.counters["notes"] = static_cast<double>(notes.size());
}

void BM_OneWord(benchmark::State& state) { RunQuery(state, setup().word); }

void BM_ThreeTerms(benchmark::State& state) { RunQuery(state, setup().query3); }

void BM_MatchEverything(benchmark::State& state) {
  RunQuery(state, setup().all);
}

// The bound on pasted text: a megabyte of everyday words, of which only the
// first kMaxQueryTerms count; in the generated folder each of them is found
// in nearly every note, so this is close to the costliest query there is.
void BM_MegabyteQuery(benchmark::State& state) {
  const char* const kWords[] = {
      "the",    "and",    "note",   "plan",    "meeting", "project", "idea",
      "review", "draft",  "week",   "goal",    "budget",  "team",    "design",
      "search", "server", "client", "release", "test",    "data",    "report",
      "with",   "for",    "from",   "about",   "into",    "after",   "before"};
  std::string text;
  for (size_t i = 0; text.size() < (1u << 20); ++i) {
    text += kWords[i % std::size(kWords)];
    text += ' ';
  }
  RunQuery(state, text);
}

// The floor for any search without an index: one memchr pass over the
// text every note carries for search, for a byte that no note holds.
void BM_ReadAllText(benchmark::State& state) {
  const std::vector<NotePtr>& notes = setup().notes;
  for (auto _ : state) {
    size_t hits = 0;
    for (const NotePtr& n : notes) {
      hits += std::memchr(n->Body.data(), '\x02', n->Body.size()) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
}

// ripgrep counting the word case-insensitively in every file of the folder.
void BM_Ripgrep(benchmark::State& state) {
  const std::string& word = setup().word;
  const std::string& dir = setup().vault;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {
        const_cast<char*>("rg"),        const_cast<char*>("-i"),
        const_cast<char*>("-c"),        const_cast<char*>(word.c_str()),
        const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    int err = posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      state.SkipWithError("rg could not be started");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace
}  // namespace quirelle

int main(int argc, char** argv) {
  using quirelle::setup;
  // Take our own flags out before Google Benchmark reads the rest.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--vault=")) {
      setup().vault = v;
    } else if (const char* v2 = value("--word=")) {
      setup().word = v2;
    } else if (const char* v3 = value("--query3=")) {
      setup().query3 = v3;
    } else if (const char* v4 = value("--all=")) {
      setup().all = v4;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (setup().vault.empty()) {
    std::fprintf(stderr,
                 "usage: search_bench --vault=DIR [--word=W] [--query3=Q] "
                 "[--all=Q] [benchmark flags]\n");
    return 2;
  }
  auto store = quirelle::OpenStore(setup().vault);
  if (!store) {
    std::fprintf(stderr, "cannot open %s: %s\n", setup().vault.c_str(),
                 store.error().message.c_str());
    return 1;
  }
  setup().vault = (*store)->Root();
  setup().store = std::move(*store);
  setup().notes = setup().store->All();

  using quirelle::BM_MatchEverything;
  using quirelle::BM_MegabyteQuery;
  using quirelle::BM_OneWord;
  using quirelle::BM_ReadAllText;
  using quirelle::BM_Ripgrep;
  using quirelle::BM_ThreeTerms;
  benchmark::RegisterBenchmark("OneWord", BM_OneWord)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ThreeTerms", BM_ThreeTerms)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("MatchEverything", BM_MatchEverything)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("MegabyteQuery", BM_MegabyteQuery)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ReadAllText", BM_ReadAllText)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("RipgrepOneWord", BM_Ripgrep)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  int bargc = static_cast<int>(rest.size());
  benchmark::Initialize(&bargc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
