// Note store benchmarks over a folder made by make_vault:
//   store_bench DIR [benchmark flags]
// Measures the first scan, a rescan with nothing changed, Resolve,
// Backlinks, the save of a 5 KB note and a read after 1.2 s of quiet, beside
// references measured in the same run: `rg -c zzzz DIR` (reads every file),
// `find DIR -name '*.md' -printf '%s %T@\n'` (stats every file), and a
// minimal durable write (write, fsync, rename, fsync of the folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

extern char** environ;

namespace {

using quirelle::NotePtr;
using quirelle::Store;

std::string g_dir;

// Runs a command with its output sent to /dev/null and waits for it.
void runQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) !=
      0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
}

Store& sharedStore() {
  static Store* store = [] {
    auto s = quirelle::OpenStore(g_dir);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message.c_str());
      std::exit(1);
    }
    return s->release();
  }();
  return *store;
}

void BM_FirstScan(benchmark::State& state) {
  for (auto _ : state) {
    auto store = quirelle::OpenStore(g_dir);
    benchmark::DoNotOptimize(store);
    state.PauseTiming();  // freeing the index is not part of the scan
    store =
        std::unexpected(quirelle::MakeError(quirelle::ErrorKind::kNotFound));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstScan)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_RefRipgrep(benchmark::State& state) {
  for (auto _ : state) runQuietly({"rg", "-c", "zzzz", g_dir});
}
BENCHMARK(BM_RefRipgrep)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_RescanNoChange(benchmark::State& state) {
  Store& store = sharedStore();
  for (auto _ : state) (void)store.Rescan();
}
BENCHMARK(BM_RescanNoChange)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_RefFind(benchmark::State& state) {
  for (auto _ : state) {
    runQuietly({"find", g_dir, "-name", "*.md", "-printf", "%s %T@\\n"});
  }
}
BENCHMARK(BM_RefFind)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// Link targets as written in the notes, a mix of title and path targets.
std::vector<std::string> sampleTargets() {
  std::vector<std::string> targets;
  for (const NotePtr& n : sharedStore().All()) {
    for (const std::string& link : n->Links) targets.push_back(link);
    if (targets.size() >= 4096) break;
  }
  return targets;
}

void BM_Resolve(benchmark::State& state) {
  Store& store = sharedStore();
  static const std::vector<std::string> targets = sampleTargets();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.Resolve(targets[i++ % targets.size()]));
  }
}
BENCHMARK(BM_Resolve);

void BM_Backlinks(benchmark::State& state) {
  Store& store = sharedStore();
  static const std::vector<NotePtr> notes = store.All();
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    auto list = store.Backlinks(notes[(i++ * 7919) % notes.size()]->ID);
    found += list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["backlinks_per_call"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Backlinks)->Unit(benchmark::kMicrosecond);

// Sets median and p99 counters (microseconds) from per-call times.
void reportSpread(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

std::string fiveKB() {
  std::string body;
  while (body.size() < 5000) {
    body += "A line of a note with a [[Link]] and a #tag in it, for saving.\n";
  }
  return body;
}

void BM_Save5KB(benchmark::State& state) {
  Store& store = sharedStore();
  const std::string body = fiveKB();
  std::optional<quirelle::Time> expected;
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto note = store.Save("zz bench/save.md", body, expected);
    us.push_back(std::chrono::duration<double, std::micro>(
                     std::chrono::steady_clock::now() - start)
                     .count());
    if (!note) {
      state.SkipWithError(note.error().message.c_str());
      break;
    }
    expected = (*note)->ModTime;
  }
  (void)store.Delete("zz bench/save.md");
  reportSpread(state, us);
}
BENCHMARK(BM_Save5KB)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200);

// The least a durable replacement costs: write, fsync, rename, fsync(dir).
void BM_FloorWrite(benchmark::State& state) {
  const std::string body = fiveKB();
  const std::string dir = g_dir + "/zz floor";
  mkdir(dir.c_str(), 0755);
  const std::string tmp = dir + "/.tmp", dest = dir + "/floor.md";
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, body.data(), body.size()) < 0 || fsync(fd) != 0 ||
        close(fd) != 0 || rename(tmp.c_str(), dest.c_str()) != 0) {
      state.SkipWithError("floor write failed");
      break;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(dfd);
    close(dfd);
    us.push_back(std::chrono::duration<double, std::micro>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  }
  unlink(dest.c_str());
  rmdir(dir.c_str());
  reportSpread(state, us);
}
BENCHMARK(BM_FloorWrite)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200);

// A read after 1.2 s without one: the wait that used to make every read
// rescan the folder (compare BM_RefFind). With the change watcher, the read
// looks at the event queue and walks nothing.
void BM_ReadAfterQuiet(benchmark::State& state) {
  Store& store = sharedStore();
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    Store::Listing listing = store.Sorted();  // what /api/notes reads
    us.push_back(std::chrono::duration<double, std::micro>(
                     std::chrono::steady_clock::now() - start)
                     .count());
    benchmark::DoNotOptimize(listing);
  }
  reportSpread(state, us);
}
BENCHMARK(BM_ReadAfterQuiet)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(5);

long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_bench DIR [benchmark flags]\n");
    return 2;
  }
  g_dir = argv[1];
  // The program's own allocator setting (main.cc), before any thread.
  mallopt(M_ARENA_MAX, 1);

  // Resident memory of the index after the first scan, against the bytes
  // of all notes.
  long before = residentKB();
  Store& store = sharedStore();
  long after = residentKB();
  int64_t bytes = 0;
  size_t count = 0;
  for (const NotePtr& n : store.All()) {
    bytes += n->Size;
    ++count;
  }
  std::printf(
      "notes: %zu, note bytes: %.1f MB, resident after scan: %.1f MB "
      "(process %.1f MB), ratio %.2f\n",
      count, static_cast<double>(bytes) / 1e6,
      static_cast<double>(after - before) / 1e3,
      static_cast<double>(after) / 1e3,
      static_cast<double>(after) * 1024.0 / static_cast<double>(bytes));

  struct mallinfo2 mi = mallinfo2();
  std::printf("heap in use: %.1f MB, heap held: %.1f MB\n",
              static_cast<double>(mi.uordblks + mi.hblkhd) / 1e6,
              static_cast<double>(mi.arena + mi.hblkhd) / 1e6);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
