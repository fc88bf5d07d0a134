// Archive figures on a synthetic notes folder (made with make_vault):
//
//   archive_bench --vault=DIR [benchmark flags]
//       Markdown export, "zip -r -q" of the same notes as the reference,
//       HTML export, and the import of a ZIP of 5,000 notes.
//   archive_bench --once=md|html --vault=DIR --out=FILE
//       one export into FILE and nothing else, for /usr/bin/time -v (peak
//       memory).
//
// Exports write into a real file, as zip does, so both pay for the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "notes_archive.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;
using quirelle::Store;

std::string g_vault;
std::string g_tmp;

Store& vaultStore() {
  static std::unique_ptr<Store> store = [] {
    auto s = quirelle::OpenStore(g_vault);
    if (!s) {
      std::fprintf(stderr, "cannot open %s: %s\n", g_vault.c_str(),
                   s.error().message.c_str());
      std::exit(1);
    }
    return std::move(*s);
  }();
  return *store;
}

// Exports into `path`; returns the archive's size.
int64_t exportTo(bool html, Store& store, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(1);
  int64_t total = 0;
  auto sink = [&](std::string_view b) {
    total += static_cast<int64_t>(b.size());
    return std::fwrite(b.data(), 1, b.size(), f) == b.size();
  };
  auto r = html ? quirelle::ExportHTML(store, sink)
                : quirelle::ExportMarkdown(store, sink);
  std::fclose(f);
  if (!r) {
    std::fprintf(stderr, "export failed: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  return total;
}

void BM_ExportMarkdown(benchmark::State& state) {
  Store& store = vaultStore();
  int64_t bytes = 0;
  for (auto _ : state) bytes = exportTo(false, store, g_tmp + "/md.zip");
  state.counters["archive_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ExportMarkdown)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: Info-ZIP's zip over the same notes (same Deflate level 6),
// as a separate process.
void BM_ZipR(benchmark::State& state) {
  std::string cmd = "cd '" + g_vault + "' && rm -f '" + g_tmp +
                    "/ref.zip' && zip -r -q '" + g_tmp + "/ref.zip' . -x '.*'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("zip failed");
      break;
    }
  }
  std::error_code ec;
  state.counters["archive_MB"] =
      static_cast<double>(fs::file_size(g_tmp + "/ref.zip", ec)) / 1e6;
}
BENCHMARK(BM_ZipR)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportHTML(benchmark::State& state) {
  Store& store = vaultStore();
  int64_t bytes = 0;
  for (auto _ : state) bytes = exportTo(true, store, g_tmp + "/html.zip");
  state.counters["archive_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ExportHTML)->Unit(benchmark::kMillisecond)->UseRealTime();

// A ZIP of the first 5,000 notes of the vault, made once by the Markdown
// export of a copy.
const std::string& importArchive() {
  static const std::string zip = [] {
    std::string dir = g_tmp + "/five";
    fs::remove_all(dir);
    fs::create_directories(dir);
    int n = 0;
    for (auto it = fs::recursive_directory_iterator(g_vault);
         it != fs::recursive_directory_iterator() && n < 5000; ++it) {
      if (!it->is_regular_file() || it->path().extension() != ".md") continue;
      fs::path rel = fs::relative(it->path(), g_vault);
      fs::create_directories((fs::path(dir) / rel).parent_path());
      fs::copy_file(it->path(), fs::path(dir) / rel);
      ++n;
    }
    auto s = quirelle::OpenStore(dir);
    exportTo(false, **s, g_tmp + "/five.zip");
    std::ifstream in(g_tmp + "/five.zip", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
  }();
  return zip;
}

void BM_Import5000(benchmark::State& state) {
  const std::string& zip = importArchive();
  size_t imported = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = g_tmp + "/import" + std::to_string(round++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto s = quirelle::OpenStore(dir);
    state.ResumeTiming();
    quirelle::ImportReport report;
    quirelle::ImportFile(**s, "notes.zip", zip, report);
    imported = report.imported.size();
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["notes"] = static_cast<double>(imported);
  state.counters["zip_MB"] = static_cast<double>(zip.size()) / 1e6;
}
BENCHMARK(BM_Import5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// A "Vm..." figure of /proc/self/status in KiB, or -1.
long statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() &&
        line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

std::string flagValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() &&
        a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  g_vault = flagValue(argc, argv, "--vault");
  if (g_vault.empty()) {
    std::fprintf(
        stderr,
        "usage: archive_bench --vault=DIR [--once=md|html --out=FILE]\n");
    return 2;
  }
  std::string once = flagValue(argc, argv, "--once");
  if (!once.empty()) {
    auto s = quirelle::OpenStore(g_vault);
    if (!s) return 1;
    std::string out = flagValue(argc, argv, "--out");
    // The store holds every note; what the export adds on top of it is the
    // figure that must not grow with the folder.
    long before = statusKiB("VmRSS");
    int64_t bytes =
        exportTo(once == "html", **s, out.empty() ? "/dev/null" : out);
    long peak = statusKiB("VmHWM");
    std::printf(
        "%s export: %lld bytes; RSS with the store open %ld KiB, peak %ld "
        "KiB, export adds at most %ld KiB\n",
        once.c_str(), static_cast<long long>(bytes), before, peak,
        peak - before);
    return 0;
  }
  std::string tmpl =
      (fs::temp_directory_path() / "quirelle-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  g_tmp = tmpl;
  // Leave only benchmark flags for the library.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i == 0 || !(a.starts_with("--vault") || a.starts_with("--once") ||
                    a.starts_with("--out"))) {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_tmp, ec);
  return 0;
}
