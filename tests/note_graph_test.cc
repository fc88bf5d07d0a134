// The link graph on notes built in memory: nodes and edges, missing
// targets, self links, the neighbourhood by depth and the folder view, each
// with its order, cap and count of nodes left out.
#include "note_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quirelle {
namespace {

using Strings = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;
using Edges = std::vector<std::pair<std::string, std::string>>;

void putAll(NoteIndex& index, const Files& files) {
  for (const auto& [id, body] : files) {
    index.Put(newNote(id, body, Time(std::chrono::seconds(1700000000)),
                      static_cast<int64_t>(body.size())));
  }
}

std::shared_ptr<const LinkGraph> graphOf(const Files& files) {
  NoteIndex index;
  putAll(index, files);
  return BuildLinkGraph(index);
}

Strings nodeIDs(const GraphView& view) {
  Strings out;
  for (uint32_t v : view.nodes) out.push_back(view.graph->NodeID(v));
  return out;
}

// The edges by node identifier, in the order given.
Edges edgeIDs(const GraphView& view) {
  Edges out;
  for (const auto& [from, to] : view.edges) {
    out.emplace_back(view.graph->NodeID(view.nodes[from]),
                     view.graph->NodeID(view.nodes[to]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t nodeOf(const LinkGraph& g, const std::string& id) {
  for (uint32_t v = 0; v < g.NoteCount(); ++v) {
    if (g.notes[v]->ID == id) return v;
  }
  ADD_FAILURE() << "no note " << id;
  return 0;
}

// a -> b -> c -> a (a cycle), a -> itself, a -> "Nowhere" (missing), d -> a,
// e alone.
const Files kSmall = {
    {"a.md", "[[b]] [[a]] [[Nowhere]] [[nowhere.md]]"},
    {"b.md", "[[c]]"},
    {"c.md", "[[a]]"},
    {"d.md", "[[a]] [[A]]"},
    {"e.md", "no links"},
};

TEST(LinkGraph, OneEdgePerPairNoSelfEdgeAndMissingTargetsAsNodes) {
  auto g = graphOf(kSmall);
  GraphView all = FolderGraph(g, {}, 100);
  EXPECT_EQ(edgeIDs(all), (Edges{{"a.md", "?nowhere"},
                                 {"a.md", "b.md"},
                                 {"b.md", "c.md"},
                                 {"c.md", "a.md"},
                                 {"d.md", "a.md"}}));
  const uint32_t missing = g->NoteCount();
  ASSERT_EQ(g->Size(), 6u);
  EXPECT_TRUE(g->IsMissing(missing));
  EXPECT_EQ(g->Title(missing), "Nowhere");  // as first written
  struct Case {
    const char* id;
    uint32_t links;
  };
  const Case kCases[] = {
      {"a.md", 3},  // links to b; linked from c and d; itself not counted
      {"b.md", 2}, {"c.md", 2}, {"d.md", 1}, {"e.md", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(g->links[nodeOf(*g, c.id)], c.links);
  }
  EXPECT_EQ(g->links[missing], 1u);
}

TEST(LinkGraph, PathAndTitleLinksToOneNoteAreOneEdge) {
  auto g = graphOf({{"x.md", "[[Plan]] [[Work/Plan]]"}, {"Work/Plan.md", ""}});
  EXPECT_EQ(edgeIDs(FolderGraph(g, {}, 10)), (Edges{{"x.md", "Work/Plan.md"}}));
  EXPECT_EQ(g->links[nodeOf(*g, "x.md")], 1u);
}

// The plain rule: every link of every note, resolved one by one.
Edges plainEdges(const NoteIndex& index) {
  Edges out;
  for (const auto& [id, note] : index.notes()) {
    for (const std::string& link : note->Links) {
      NotePtr to = index.Resolve(link);
      if (to.get() == note.get()) continue;
      std::string key = LinkKey(link);
      if (key.empty()) continue;
      out.emplace_back(note->ID, to ? to->ID : "?" + key);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A folder of twelve notes: titles shared between folders, path and title
// targets, links to nothing and to the note itself, in varying case and
// with ".md". Each call makes the next folder of the sequence `seed`.
void putGenerated(NoteIndex& index, uint64_t& seed) {
  const char* const kNames[] = {"Plan", "plan", "Idea", "Log", "Gone"};
  const char* const kFolders[] = {"", "Work/", "Home/", "Work/Old/"};
  auto next = [&](size_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(seed >> 33) % n;
  };
  for (int i = 0; i < 12; ++i) {
    std::string body;
    for (int l = 0; l < 4; ++l) {
      std::string target = kNames[next(std::size(kNames))];
      if (next(3) == 0) target = kFolders[next(4)] + target;
      if (next(4) == 0) target += ".md";
      body += "[[" + target + "]] ";
    }
    // One draw a statement: the order of operands is the compiler's.
    std::string id = kFolders[next(4)];
    id += kNames[next(std::size(kNames) - 1)];
    if (next(2) == 0) id += std::to_string(i);
    id += ".md";
    index.Put(newNote(id, body, Time(std::chrono::seconds(i)),
                      static_cast<int64_t>(body.size())));
  }
}

TEST(LinkGraph, EdgesMatchResolvingEveryLinkOnGeneratedFolders) {
  uint64_t seed = 12345;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    NoteIndex index;
    putGenerated(index, seed);
    EXPECT_EQ(edgeIDs(FolderGraph(BuildLinkGraph(index), {}, 10000)),
              plainEdges(index));
  }
}

TEST(Neighbourhood, GrowsWithDepthRankedByDistanceLinksAndID) {
  auto g = graphOf(kSmall);
  struct Case {
    const char* start;
    int depth;
    Strings want;
  };
  const Case kCases[] = {
      // a: b (out), c and d (in), the missing target; all at distance 1,
      // "?" before the letters among equal counts.
      {"a.md", 1, {"a.md", "b.md", "c.md", "?nowhere", "d.md"}},
      {"e.md", 3, {"e.md"}},
      {"d.md", 1, {"d.md", "a.md"}},
      {"d.md", 2, {"d.md", "a.md", "b.md", "c.md", "?nowhere"}},
      {"b.md", 1, {"b.md", "a.md", "c.md"}},
      {"b.md", 2, {"b.md", "a.md", "c.md", "?nowhere", "d.md"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.start) + " " + std::to_string(c.depth));
    GraphView view = Neighbourhood(g, nodeOf(*g, c.start), c.depth, 100);
    EXPECT_EQ(nodeIDs(view), c.want);
    EXPECT_EQ(view.omitted, 0u);
    EXPECT_EQ(view.total, c.want.size());
    ASSERT_EQ(view.depth.size(), view.nodes.size());
    EXPECT_EQ(view.depth.front(), 0);
    EXPECT_TRUE(std::is_sorted(view.depth.begin(), view.depth.end()));
  }
}

TEST(Neighbourhood, MissingTargetsLeadNowhere) {
  // q and r both link to the missing "Gone": from q, r is three steps away
  // through it, but a missing target is a leaf.
  auto g = graphOf({{"q.md", "[[Gone]]"}, {"r.md", "[[Gone]]"}});
  GraphView view = Neighbourhood(g, nodeOf(*g, "q.md"), 3, 10);
  EXPECT_EQ(nodeIDs(view), (Strings{"q.md", "?gone"}));
  EXPECT_EQ(view.depth, (std::vector<int>{0, 1}));
}

// One note linking to 10,000 others, half of them missing.
Files hubFiles() {
  Files files;
  std::string body;
  for (int i = 0; i < 10000; ++i) {
    body += "[[n" + std::to_string(i) + "]]\n";
    if (i % 2 == 0) files.emplace_back("n" + std::to_string(i) + ".md", "");
  }
  files.emplace_back("hub.md", body);
  files.emplace_back("far.md", "[[n0]]");
  return files;
}

TEST(Neighbourhood, CapKeepsStartAndCountsTheRest) {
  auto g = graphOf(hubFiles());
  ASSERT_EQ(g->links[nodeOf(*g, "hub.md")], 5000u);
  struct Case {
    size_t max;
    int depth;
    size_t kept;
    size_t total;
  };
  const Case kCases[] = {
      {1, 1, 1, 10001},         {3, 1, 3, 10001}, {20000, 1, 10001, 10001},
      {20000, 2, 10002, 10002}, {0, 2, 1, 10002},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.depth));
    GraphView view = Neighbourhood(g, nodeOf(*g, "hub.md"), c.depth, c.max);
    EXPECT_EQ(view.graph->NodeID(view.nodes.front()), "hub.md");
    EXPECT_EQ(view.nodes.size(), c.kept);
    EXPECT_EQ(view.total, c.total);
    EXPECT_EQ(view.omitted, c.total - c.kept);
    for (const auto& [from, to] : view.edges) {
      ASSERT_LT(from, view.nodes.size());
      ASSERT_LT(to, view.nodes.size());
    }
  }
  // n0 has two linkers: it ranks first among the hub's neighbours.
  GraphView top = Neighbourhood(g, nodeOf(*g, "hub.md"), 1, 2);
  EXPECT_EQ(nodeIDs(top), (Strings{"hub.md", "n0.md"}));
  EXPECT_EQ(edgeIDs(top), (Edges{{"hub.md", "n0.md"}}));
}

// Each node of a view as the page is told of it, in the view's order.
std::vector<std::string> shownOf(const GraphView& view) {
  std::vector<std::string> out;
  for (size_t i = 0; i < view.nodes.size(); ++i) {
    const uint32_t v = view.nodes[i];
    out.push_back(view.graph->NodeID(v) + " '" + view.graph->Title(v) +
                  "' links " + std::to_string(view.graph->links[v]));
    if (!view.depth.empty()) {
      out.back() += " depth " + std::to_string(view.depth.at(i));
    }
  }
  return out;
}

// Everything a view shows: its nodes as shownOf gives them, its edges, and
// how many qualified and were left out.
void expectSameView(const GraphView& got, const GraphView& want) {
  EXPECT_EQ(shownOf(got), shownOf(want));
  EXPECT_EQ(got.depth.size(), want.depth.size());
  EXPECT_EQ(edgeIDs(got), edgeIDs(want));
  EXPECT_EQ(got.total, want.total);
  EXPECT_EQ(got.omitted, want.omitted);
}

// The walk on the index against the neighbourhood cut from the whole graph,
// from every note of `index`.
void expectWalksMatchTheGraph(const NoteIndex& index,
                              const std::vector<size_t>& maxes) {
  auto g = BuildLinkGraph(index);
  for (const auto& [id, note] : index.notes()) {
    for (int depth = 1; depth <= 3; ++depth) {
      for (size_t max : maxes) {
        SCOPED_TRACE(std::string(id) + " depth " + std::to_string(depth) +
                     " max " + std::to_string(max));
        GraphView whole =
            Neighbourhood(g, g->numbers.Find(note.get()), depth, max);
        std::optional<GraphView> walked =
            WalkNeighbourhood(index, *note, depth, max, 100000);
        ASSERT_TRUE(walked.has_value());
        expectSameView(*walked, whole);
      }
    }
  }
}

TEST(WalkNeighbourhood, AnswersAsTheWholeGraphDoes) {
  {
    SCOPED_TRACE("small");
    NoteIndex index;
    putAll(index, kSmall);
    expectWalksMatchTheGraph(index, {1, 3, 100});
  }
  uint64_t seed = 777;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    NoteIndex index;
    putGenerated(index, seed);
    expectWalksMatchTheGraph(index, {1, 3, 100});
  }
}

TEST(WalkNeighbourhood, GivesUpPastItsLimit) {
  NoteIndex index;
  putAll(index, hubFiles());
  const Note& hub = *index.Find("hub.md");
  EXPECT_FALSE(WalkNeighbourhood(index, hub, 1, 500, 5000).has_value());
  std::optional<GraphView> walked =
      WalkNeighbourhood(index, hub, 2, 500, 20000);
  ASSERT_TRUE(walked.has_value());
  auto g = BuildLinkGraph(index);
  GraphView whole = Neighbourhood(g, g->numbers.Find(&hub), 2, 500);
  EXPECT_EQ(shownOf(*walked), shownOf(whole));
  EXPECT_EQ(walked->total, 10002u);
  // The far note is reached through n0 alone.
  const Note& far = *index.Find("far.md");
  EXPECT_TRUE(WalkNeighbourhood(index, far, 1, 500, 2).has_value());
  EXPECT_FALSE(WalkNeighbourhood(index, far, 2, 500, 2).has_value());
}

TEST(PatchLinkGraph, NewTextsAnswerAsAFreshBuild) {
  // Each round changes the texts of a few notes of a generated folder, in
  // one patch or in several, and compares every view with a new build.
  const char* const kTargets[] = {"Plan", "plan.md", "Work/Plan", "Idea",
                                  "Log",  "Gone",    "New thing", "NEW THING"};
  uint64_t seed = 4242;
  auto next = [&](size_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(seed >> 33) % n;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    NoteIndex index;
    putGenerated(index, seed);
    std::shared_ptr<const LinkGraph> graph = BuildLinkGraph(index);
    for (int patch = 0; patch < 3; ++patch) {
      std::vector<NotePtr> changed;
      for (int k = 0; k < 3; ++k) {
        std::vector<NotePtr> all = index.Unsorted();
        std::sort(
            all.begin(), all.end(),
            [](const NotePtr& a, const NotePtr& b) { return a->ID < b->ID; });
        const NotePtr& old = all[next(all.size())];
        std::string body;
        for (size_t l = next(4); l > 0; --l) {
          body +=
              std::string("[[") + kTargets[next(std::size(kTargets))] + "]] ";
        }
        if (next(3) == 0) body += "[[" + old->Title + "]]";  // itself
        NotePtr note = newNote(old->ID, body, Time(std::chrono::seconds(99)),
                               static_cast<int64_t>(body.size()));
        index.Put(note);
        changed.erase(
            std::remove_if(changed.begin(), changed.end(),
                           [&](const NotePtr& n) { return n->ID == note->ID; }),
            changed.end());
        changed.push_back(note);
      }
      // Held elsewhere (a view being answered), the graph is copied and
      // stays as it was; held by no one else, it is changed in place.
      auto counts = [](const std::shared_ptr<const LinkGraph>& g) {
        GraphView all = FolderGraph(g, {}, 10000);
        return std::pair(shownOf(all), edgeIDs(all));
      };
      std::shared_ptr<const LinkGraph> held;
      std::pair<std::vector<std::string>, Edges> before;
      if (patch % 2 == 0) {
        held = graph;
        before = counts(held);
      }
      const LinkGraph* address = graph.get();
      size_t replaced_bytes = graph->replacedBytes;
      for (const NotePtr& n : changed) {
        const Note& was = *graph->notes[graph->byID->at(n->ID)];
        replaced_bytes += was.Body.size() + was.lower.size();
      }
      std::shared_ptr<const LinkGraph> patched =
          PatchLinkGraph(std::move(graph), index, changed);
      ASSERT_TRUE(patched);
      // What the graph keeps of the replaced versions is counted.
      EXPECT_EQ(patched->replacedBytes, replaced_bytes);
      if (held) {
        EXPECT_NE(patched.get(), held.get());
        EXPECT_EQ(counts(held), before);
      } else {
        EXPECT_EQ(patched.get(), address);
      }
      graph = patched;
    }
    std::shared_ptr<const LinkGraph> fresh = BuildLinkGraph(index);
    expectSameView(FolderGraph(graph, {}, 10000),
                   FolderGraph(fresh, {}, 10000));
    for (const auto& [id, note] : index.notes()) {
      SCOPED_TRACE(std::string(id));
      for (int depth = 1; depth <= 3; ++depth) {
        expectSameView(
            Neighbourhood(graph, graph->numbers.Find(note.get()), depth, 100),
            Neighbourhood(fresh, fresh->numbers.Find(note.get()), depth, 100));
      }
    }
  }
}

TEST(PatchLinkGraph, AMissingTargetLinkedAgainTakesItsNewName) {
  // The node of "Gone" outlives its last link; the next link to it names
  // it as that link writes it.
  NoteIndex index;
  putAll(index, {{"a.md", "[[Gone]]"}, {"b.md", ""}});
  std::shared_ptr<const LinkGraph> graph = BuildLinkGraph(index);
  for (const auto& [id, body] : Files{{"a.md", ""}, {"b.md", "[[GONE]]"}}) {
    NotePtr note = newNote(id, body, Time(std::chrono::seconds(7)),
                           static_cast<int64_t>(body.size()));
    index.Put(note);
    graph = PatchLinkGraph(std::move(graph), index, {note});
    ASSERT_TRUE(graph);
  }
  expectSameView(FolderGraph(graph, {}, 10),
                 FolderGraph(BuildLinkGraph(index), {}, 10));
}

TEST(PatchLinkGraph, RefusesNotesItDoesNotHold) {
  NoteIndex index;
  putAll(index, kSmall);
  auto graph = BuildLinkGraph(index);
  NotePtr stranger = newNote("z.md", "[[a]]", Time(std::chrono::seconds(5)), 5);
  index.Put(stranger);
  EXPECT_EQ(PatchLinkGraph(graph, index, {stranger}), nullptr);
}

TEST(FolderGraph, FilterCapOrderAndOmitted) {
  auto g = graphOf(kSmall);
  struct Case {
    const char* name;
    NoteFilter keep;
    size_t max;
    Strings want;
    size_t total;
  };
  const Case kCases[] = {
      {"all", {}, 100, {"a.md", "b.md", "c.md", "?nowhere", "d.md", "e.md"}, 6},
      {"capped", {}, 2, {"a.md", "b.md"}, 6},
      {"one", {}, 1, {"a.md"}, 6},
      {"nothing", [](const Note&) { return false; }, 100, {}, 0},
      {"c and d",
       [](const Note& n) { return n.ID == "c.md" || n.ID == "d.md"; },
       100,
       {"c.md", "d.md"},
       2},
      {"a brings its missing target",
       [](const Note& n) { return n.ID == "a.md"; },
       100,
       {"a.md", "?nowhere"},
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GraphView view = FolderGraph(g, c.keep, c.max);
    EXPECT_EQ(nodeIDs(view), c.want);
    EXPECT_EQ(view.total, c.total);
    EXPECT_EQ(view.omitted, c.total - c.want.size());
    EXPECT_TRUE(view.depth.empty());
  }
}

TEST(FolderGraph, EdgesOnlyAmongKeptNodes) {
  auto g = graphOf(kSmall);
  EXPECT_EQ(edgeIDs(FolderGraph(g, {}, 2)), (Edges{{"a.md", "b.md"}}));
}

}  // namespace
}  // namespace quirelle
