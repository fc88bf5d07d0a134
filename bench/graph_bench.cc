// Link graph benchmarks over a folder made by make_vault:
//   graph_bench DIR [benchmark flags]
// Measures building the link graph from the index (the part done under the
// store's lock, once per change of the notes), patching one new text in
// (what a save costs instead), the neighbourhood of a note at depth 2
// capped at 500 nodes (ordinary notes and the most linked one), cut from
// the graph and walked on the index as after a change, and the
// graph of the whole folder capped at 2,000, unfiltered and by tag. The
// folder is only read.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "note_graph.h"
#include "store.h"

namespace {

using quirelle::GraphView;
using quirelle::NotePtr;
using quirelle::Store;

std::string g_dir;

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

// Every 997th note of the list, as starting points.
std::vector<std::string> sampleIDs() {
  std::vector<std::string> ids;
  std::vector<NotePtr> all = sharedStore().All();
  for (size_t i = 0; i < all.size(); i += 997) ids.push_back(all[i]->ID);
  return ids;
}

void BM_BuildLinkGraph(benchmark::State& state) {
  quirelle::NoteIndex index;
  for (const NotePtr& n : sharedStore().All()) index.Put(n);
  for (auto _ : state) {
    auto graph = quirelle::BuildLinkGraph(index);
    benchmark::DoNotOptimize(graph);
  }
}
BENCHMARK(BM_BuildLinkGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a save costs the graph instead: one note's new text patched in.
void BM_PatchLinkGraph(benchmark::State& state) {
  quirelle::NoteIndex index;
  for (const NotePtr& n : sharedStore().All()) index.Put(n);
  auto graph = quirelle::BuildLinkGraph(index);
  const std::vector<std::string> ids = sampleIDs();
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const NotePtr old = index.Find(ids[i % ids.size()]);
    const std::string body =
        old->Body + "\n[[" + ids[(i + 1) % ids.size()] + "]] [[No such note]]";
    NotePtr note = quirelle::newNote(old->ID, body, old->ModTime,
                                     static_cast<int64_t>(body.size()));
    index.Put(note);
    ++i;
    state.ResumeTiming();
    auto patched = quirelle::PatchLinkGraph(*graph, index, {note});
    if (!patched) {
      state.SkipWithError("the patch was refused");
      break;
    }
    graph = std::move(patched);
  }
}
BENCHMARK(BM_PatchLinkGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NeighbourhoodDepth2(benchmark::State& state) {
  Store& store = sharedStore();
  const std::vector<std::string> ids = sampleIDs();
  (void)store.Neighbourhood(ids.front(), 2, 500);  // builds the graph
  size_t i = 0, nodes = 0, edges = 0;
  for (auto _ : state) {
    auto view = store.Neighbourhood(ids[i++ % ids.size()], 2, 500);
    nodes += view->nodes.size();
    edges += view->edges.size();
  }
  state.counters["nodes"] = benchmark::Counter(
      static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
  state.counters["edges"] = benchmark::Counter(
      static_cast<double>(edges), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NeighbourhoodDepth2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The note with the most links: the largest neighbourhood of the folder.
void BM_NeighbourhoodDepth2Hub(benchmark::State& state) {
  Store& store = sharedStore();
  GraphView top = store.FolderGraph({}, 1);
  const std::string hub = top.graph->NodeID(top.nodes.front());
  size_t total = 0;
  for (auto _ : state) {
    auto view = store.Neighbourhood(hub, 2, 500);
    total = view->total;
  }
  state.counters["reached"] = static_cast<double>(total);
  state.counters["hub_links"] = top.graph->links[top.nodes.front()];
}
BENCHMARK(BM_NeighbourhoodDepth2Hub)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The neighbourhood after a change, before any graph of the new state is
// built: walked on the index (under the store's lock), or given up past
// the store's limit. Ordinary notes, then the most linked one.
void walkDepth2(benchmark::State& state, const std::vector<std::string>& ids) {
  quirelle::NoteIndex index;
  for (const NotePtr& n : sharedStore().All()) index.Put(n);
  size_t i = 0, nodes = 0, gave_up = 0;
  for (auto _ : state) {
    const NotePtr note = index.Find(ids[i++ % ids.size()]);
    auto view = quirelle::WalkNeighbourhood(index, *note, 2, 500,
                                            Store::kNeighbourhoodWalkLimit);
    if (view) {
      nodes += view->nodes.size();
    } else {
      ++gave_up;
    }
  }
  state.counters["nodes"] = benchmark::Counter(
      static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
  state.counters["gave_up"] = benchmark::Counter(
      static_cast<double>(gave_up), benchmark::Counter::kAvgIterations);
}

void BM_WalkNeighbourhoodDepth2(benchmark::State& state) {
  walkDepth2(state, sampleIDs());
}
BENCHMARK(BM_WalkNeighbourhoodDepth2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WalkNeighbourhoodDepth2Hub(benchmark::State& state) {
  GraphView top = sharedStore().FolderGraph({}, 1);
  walkDepth2(state, {top.graph->NodeID(top.nodes.front())});
}
BENCHMARK(BM_WalkNeighbourhoodDepth2Hub)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FolderGraph(benchmark::State& state) {
  Store& store = sharedStore();
  size_t total = 0;
  for (auto _ : state) {
    GraphView view = store.FolderGraph({}, 2000);
    total = view.total;
    benchmark::DoNotOptimize(view);
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_FolderGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderGraphByTag(benchmark::State& state) {
  Store& store = sharedStore();
  auto keep = [](const quirelle::Note& n) {
    return std::find(n.Tags.begin(), n.Tags.end(), "project") != n.Tags.end();
  };
  size_t total = 0;
  for (auto _ : state) {
    GraphView view = store.FolderGraph(keep, 2000);
    total = view.total;
    benchmark::DoNotOptimize(view);
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_FolderGraphByTag)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: graph_bench DIR [benchmark flags]\n");
    return 2;
  }
  g_dir = argv[1];
  // The program's own allocator setting (main.cc), before any thread.
  mallopt(M_ARENA_MAX, 1);
  std::printf("notes: %zu\n", sharedStore().All().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
