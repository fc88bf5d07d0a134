// Throughput of Render on realistic notes and long Markdown documents,
// beside two reference C renderers (md4c and cmark) on the same bytes, and
// the time for single 1 MiB lines built to defeat naive forward searches.
//
// Corpora:
//   notes: every .md file under $QUIRELLE_BENCH_VAULT (a folder written by
//          make_vault); without it, 300 notes generated here.
//   docs:  every .md file under $QUIRELLE_BENCH_DOCS, by default the
//          documentation Debian's nodejs package installs.
// Run: render_bench --benchmark_counters_tabular=true
// g++ 12 warns wrongly about `"text" + std::string` at -O2 (GCC bug 105651).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "markdown.h"

#ifdef QUIRELLE_HAVE_REFERENCES
#include <cmark.h>

// md4c's HTML renderer; its package ships the library without the header.
extern "C" int md_html(const char* input, unsigned size,
                       void (*output)(const char*, unsigned, void*),
                       void* userdata, unsigned parser_flags,
                       unsigned renderer_flags);
// Tables, strikethrough, task lists, autolinks, wiki links, no raw HTML:
// the closest to this renderer's dialect.
constexpr unsigned kMd4cFlags = 0x0100 | 0x0200 | 0x0800 | 0x0004 | 0x0008 |
                                0x0400 | 0x2000 | 0x0020 | 0x0040;
#endif

namespace {

using Corpus = std::vector<std::string>;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

Corpus readTree(const std::string& dir) {
  Corpus files;
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".md") {
      paths.push_back(it->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) files.push_back(readFile(p));
  return files;
}

// Notes in the style of a personal notes folder, for runs without a vault.
Corpus generatedNotes() {
  Corpus notes;
  const char* words[] = {"plan",  "garden", "rye",   "budget", "trip",
                         "notes", "review", "ideas", "Kraków", "ёлка"};
  for (int n = 0; n < 300; ++n) {
    std::string b = "# Note " + std::to_string(n) + "\n\n";
    for (int s = 0; s < 12; ++s) {
      const char* w = words[(n * 7 + s) % 10];
      switch ((n + s) % 6) {
        case 0:
          b += "Some *text* about " + std::string(w) + " and [[Note " +
               std::to_string((n + s) % 300) + "|a link]] #" + w + "\n\n";
          break;
        case 1:
          b += "- [ ] buy " + std::string(w) + "\n- [x] done\n  - nested **" +
               w + "**\n\n";
          break;
        case 2:
          b += "| Item | Qty |\n|:--|--:|\n| " + std::string(w) +
               " | 50 g |\n| `x` | 2 |\n\n";
          break;
        case 3:
          b += "```cpp\nint main() { return 0; }\n```\n\n";
          break;
        case 4:
          b += "> quoted " + std::string(w) + " see https://example.org/" + w +
               " and [docs](sub/" + w + ".md#part)\n\n";
          break;
        default:
          b += "## " + std::string(w) +
               "\n\nA longer paragraph with `code`, "
               "_emphasis_, ~~gone~~ and an image ![pic](img/" +
               w + ".png).\nSecond line of it.\n\n";
      }
    }
    notes.push_back(std::move(b));
  }
  return notes;
}

const Corpus& notesCorpus() {
  static const Corpus c = [] {
    const char* dir = std::getenv("QUIRELLE_BENCH_VAULT");
    return dir ? readTree(dir) : generatedNotes();
  }();
  return c;
}

const Corpus& docsCorpus() {
  static const Corpus c = [] {
    const char* dir = std::getenv("QUIRELLE_BENCH_DOCS");
    return readTree(dir ? dir : "/usr/share/doc/nodejs");
  }();
  return c;
}

int64_t totalBytes(const Corpus& c) {
  int64_t n = 0;
  for (const auto& s : c) n += static_cast<int64_t>(s.size());
  return n;
}

quirelle::Renderer clientRenderer() {
  quirelle::Renderer r;
  r.Resolve = [](const std::string& t) {
    return std::pair<std::string, bool>(t + ".md", t.size() % 3 != 0);
  };
  r.NoteHref = [](const std::string& id, const std::string& h) {
    return "#/note/" + id + (h.empty() ? "" : "#" + quirelle::Slug(h));
  };
  r.MissingHref = [](const std::string& t) { return "#/new/" + t; };
  r.TagHref = [](const std::string& t) { return "#/tag/" + t; };
  r.FileSrc = [](const std::string& p) { return "/files/" + p; };
  return r;
}

void setCounters(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(state.iterations() * totalBytes(c));
  state.counters["files"] = static_cast<double>(c.size());
}

void BM_Quirelle(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  quirelle::Renderer r = clientRenderer();
  for (auto _ : state) {
    for (const auto& s : c) benchmark::DoNotOptimize(r.Render(s));
  }
  setCounters(state, c);
}

#ifdef QUIRELLE_HAVE_REFERENCES
void BM_Md4c(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  std::string out;
  auto append = [](const char* text, unsigned size, void* ud) {
    static_cast<std::string*>(ud)->append(text, size);
  };
  for (auto _ : state) {
    for (const auto& s : c) {
      out.clear();
      md_html(s.data(), static_cast<unsigned>(s.size()), append, &out,
              kMd4cFlags, 0);
      benchmark::DoNotOptimize(out.data());
    }
  }
  setCounters(state, c);
}

void BM_Cmark(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& s : c) {
      char* html =
          cmark_markdown_to_html(s.data(), s.size(), CMARK_OPT_DEFAULT);
      benchmark::DoNotOptimize(html);
      free(html);
    }
  }
  setCounters(state, c);
}
#endif

// One line of 1 MiB made of a repeated piece.
std::string line(std::string_view piece) {
  std::string s;
  s.reserve((1 << 20) + piece.size());
  while (s.size() + piece.size() <= (1 << 20)) s += piece;
  return s;
}

void BM_QuirelleLongLine(benchmark::State& state, std::string_view piece) {
  const std::string s = line(piece);
  quirelle::Renderer r;
  for (auto _ : state) benchmark::DoNotOptimize(r.Render(s));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

// Lines indented one step deeper each, 200 steps and again from the start,
// to 1 MiB: every nesting level strips its step and hands the rest down.
std::string deepLines(std::string_view step, std::string_view item) {
  std::string s;
  for (int depth = 0; s.size() < (1 << 20); depth = (depth + 1) % 200) {
    for (int k = 0; k < depth; ++k) s += step;
    s += item;
    s += '\n';
  }
  return s;
}

void BM_QuirelleDeep(benchmark::State& state, std::string_view step,
                     std::string_view item) {
  const std::string s = deepLines(step, item);
  quirelle::Renderer r = clientRenderer();
  for (auto _ : state) benchmark::DoNotOptimize(r.Render(s));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

}  // namespace

int main(int argc, char** argv) {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("Render/quirelle/notes", BM_Quirelle, notesCorpus);
  RegisterBenchmark("Render/quirelle/docs", BM_Quirelle, docsCorpus);
#ifdef QUIRELLE_HAVE_REFERENCES
  RegisterBenchmark("Render/md4c/notes", BM_Md4c, notesCorpus);
  RegisterBenchmark("Render/md4c/docs", BM_Md4c, docsCorpus);
  RegisterBenchmark("Render/cmark/notes", BM_Cmark, notesCorpus);
  RegisterBenchmark("Render/cmark/docs", BM_Cmark, docsCorpus);
#endif
  for (std::string_view piece :
       {"Lorem ipsum dolor sit amet, ", "[", "[[", "![", "[a](", "*a ", "_a ",
        "`*", "*a`", "a`` *", "[\\]", "(https://a", "#a", "*a [", "``a`",
        "*a _b **c __d ", "[[a]] ", "#a/b ", "https://a.b/ "}) {
    RegisterBenchmark(("LongLine/" + std::string(piece)).c_str(),
                      BM_QuirelleLongLine, piece)
        ->Unit(benchmark::kMillisecond);
  }
  RegisterBenchmark("Deep/lists -", BM_QuirelleDeep, "  ", "- a")
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Deep/lists 1.", BM_QuirelleDeep, "   ", "1. a")
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Deep/quotes", BM_QuirelleDeep, ">", " a")
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
