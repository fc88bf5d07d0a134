// The link graph: built from the index's link keys, and the neighbourhood
// and folder views cut from it.
#include "note_graph.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>

namespace quirelle {

void NoteNumbers::Reserve(size_t n) {
  // At most half full: short probe runs. Room beyond `n` for the new
  // versions of notes that patches add.
  size_t size = 16;
  while (size < 2 * (n + n / 16 + 64)) size *= 2;
  slots_.assign(size, {nullptr, kNone});
  mask_ = size - 1;
}

size_t NoteNumbers::slotOf(const Note* note) const {
  // Fibonacci hashing of the address: allocations are aligned, so its low
  // bits alone would crowd a few slots.
  const auto bits = reinterpret_cast<uintptr_t>(note);
  size_t slot = (bits * 0x9E3779B97F4A7C15ull) >> 20 & mask_;
  while (slots_[slot].first != nullptr && slots_[slot].first != note) {
    slot = (slot + 1) & mask_;
  }
  return slot;
}

void NoteNumbers::Add(const Note* note, uint32_t number) {
  auto& slot = slots_[slotOf(note)];
  if (slot.first == nullptr) ++count_;
  slot = {note, number};
}

uint32_t NoteNumbers::Find(const Note* note) const {
  if (slots_.empty()) return kNone;
  return slots_[slotOf(note)].second;
}

std::string LinkGraph::NodeID(uint32_t v) const {
  if (!IsMissing(v)) return notes[v]->ID;
  return "?" + missingKeys[v - notes.size()];
}

const std::string& LinkGraph::Title(uint32_t v) const {
  if (!IsMissing(v)) return notes[v]->Title;
  return missingTitles[v - notes.size()];
}

namespace {

// The target of `note` whose link key is `key`, as written: the missing
// node's title.
std::string writtenTarget(const Note& note, const std::string& key) {
  for (const std::string& link : note.Links) {
    if (LinkKey(link) == key) return link;
  }
  return key;
}

// Rows of `pairs` (from, to), grouped by `from` (`by_first`) or `to`, into
// start/list form over `size` nodes; each row keeps the order of `pairs`.
void compress(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
              size_t size, bool by_first, std::vector<uint32_t>& start,
              std::vector<uint32_t>& list) {
  start.assign(size + 1, 0);
  for (const auto& [a, b] : pairs) ++start[(by_first ? a : b) + 1];
  for (size_t v = 0; v < size; ++v) start[v + 1] += start[v];
  list.resize(pairs.size());
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for (const auto& [a, b] : pairs) {
    if (by_first) {
      list[next[a]++] = b;
    } else {
      list[next[b]++] = a;
    }
  }
}

// Sorts every row and drops repeats within it, closing the gaps.
void sortRows(std::vector<uint32_t>& start, std::vector<uint32_t>& list) {
  uint32_t kept = 0;
  for (size_t v = 0; v + 1 < start.size(); ++v) {
    auto first = list.begin() + start[v];
    auto last = list.begin() + start[v + 1];
    std::sort(first, last);
    last = std::unique(first, last);
    start[v] = kept;
    kept = static_cast<uint32_t>(std::move(first, last, list.begin() + kept) -
                                 list.begin());
  }
  start.back() = kept;
  list.resize(kept);
}

// From the finished out-rows of `g`: the in-rows (each in order of the
// linking node) and every node's count of links, counted in place.
void connectBack(LinkGraph& g) {
  g.inStart.assign(g.Size() + 1, 0);
  g.links.assign(g.Size(), 0);
  for (uint32_t v = 0; v < g.NoteCount(); ++v) {
    for (uint32_t e = g.outStart[v]; e < g.outStart[v + 1]; ++e) {
      const uint32_t to = g.out[e];
      ++g.inStart[to + 1];
      ++g.links[to];
      if (!g.IsMissing(to)) ++g.links[v];
    }
  }
  for (size_t v = 0; v < g.Size(); ++v) g.inStart[v + 1] += g.inStart[v];
  g.in.resize(g.out.size());
  std::vector<uint32_t> next(g.inStart.begin(), g.inStart.end() - 1);
  for (uint32_t v = 0; v < g.NoteCount(); ++v) {
    for (uint32_t e = g.outStart[v]; e < g.outStart[v + 1]; ++e) {
      g.in[next[g.out[e]]++] = v;
    }
  }
}

// Whether node `a` ranks before `b` by most links, then identifier.
struct ByLinks {
  const LinkGraph& g;
  bool operator()(uint32_t a, uint32_t b) const {
    if (g.links[a] != g.links[b]) return g.links[a] > g.links[b];
    // NodeID order without making the identifiers: equal counts are common.
    const size_t notes = g.NoteCount();
    if (!g.IsMissing(a) && !g.IsMissing(b)) {
      return g.notes[a]->ID < g.notes[b]->ID;
    }
    if (g.IsMissing(a) && g.IsMissing(b)) {
      return g.missingKeys[a - notes] < g.missingKeys[b - notes];
    }
    // A note ID never holds "?": its first byte alone decides.
    const std::string& id = g.notes[g.IsMissing(a) ? b : a]->ID;
    return (id.front() < '?') == !g.IsMissing(a);
  }
};

// Keeps the best `max` of `view.nodes` (ranked by `before`) in order, and
// the edges among them.
template <typename Before>
void cutAndConnect(GraphView& view, size_t max, Before before) {
  const LinkGraph& g = *view.graph;
  view.total = view.nodes.size();
  const size_t kept = std::min(max, view.nodes.size());
  std::partial_sort(view.nodes.begin(), view.nodes.begin() + kept,
                    view.nodes.end(), before);
  view.nodes.resize(kept);
  view.omitted = view.total - kept;
  // A position per node of the graph: a flat table costs one pass over the
  // graph's nodes, far less than hashing each edge end.
  constexpr uint32_t kAbsent = UINT32_MAX;
  std::vector<uint32_t> position(g.Size(), kAbsent);
  for (uint32_t i = 0; i < kept; ++i) position[view.nodes[i]] = i;
  for (uint32_t i = 0; i < kept; ++i) {
    const uint32_t v = view.nodes[i];
    for (uint32_t e = g.outStart[v]; e < g.outStart[v + 1]; ++e) {
      const uint32_t to = position[g.out[e]];
      if (to != kAbsent) view.edges.emplace_back(i, to);
    }
  }
}

// Ranks a neighbourhood's nodes by distance `dist` (per node of the
// graph), then most links, then identifier; keeps the best `max` (at least
// the start) and their distances.
void rankByDistance(GraphView& view, const std::vector<int>& dist, size_t max) {
  ByLinks by_links{*view.graph};
  cutAndConnect(view, std::max<size_t>(max, 1), [&](uint32_t a, uint32_t b) {
    if (dist[a] != dist[b]) return dist[a] < dist[b];
    return by_links(a, b);
  });
  view.depth.reserve(view.nodes.size());
  for (uint32_t v : view.nodes) view.depth.push_back(dist[v]);
}

}  // namespace

std::shared_ptr<const LinkGraph> BuildLinkGraph(const NoteIndex& index) {
  auto graph = std::make_shared<LinkGraph>();
  LinkGraph& g = *graph;
  g.notes.reserve(index.Size());
  g.numbers.Reserve(index.Size());
  for (const auto& [id, note] : index.notes()) {
    g.numbers.Add(note.get(), static_cast<uint32_t>(g.notes.size()));
    g.notes.push_back(note);
  }

  // Every link key once, resolved once: the linking notes of one key all
  // reach the same node. Pairs to a missing target hold its number among
  // the missing until every note has its node.
  std::vector<std::pair<uint32_t, uint32_t>> pairs, missing_pairs;
  // Counted first: growing a list of a million pairs copies it many times.
  size_t link_count = 0;
  for (const auto& [key, linking] : index.linkers()) {
    link_count += linking.size();
  }
  pairs.reserve(link_count);
  std::vector<std::pair<std::string, const Note*>> missing;
  for (const auto& [key, linking] : index.linkers()) {
    NotePtr target = index.ResolveKey(key);
    if (!target) {
      const auto to = static_cast<uint32_t>(missing.size());
      missing.emplace_back(key, linking.front());
      for (const Note* n : linking)
        missing_pairs.emplace_back(g.numbers.Find(n), to);
      continue;
    }
    const uint32_t to = g.numbers.Find(target.get());
    for (const Note* n : linking) {
      if (n == target.get()) continue;  // a note linking to itself: no edge
      pairs.emplace_back(g.numbers.Find(n), to);
    }
  }
  const auto first_missing = static_cast<uint32_t>(g.notes.size());
  for (auto [from, to] : missing_pairs) {
    pairs.emplace_back(from, first_missing + to);
  }
  g.missingKeys.reserve(missing.size());
  g.missingTitles.reserve(missing.size());
  for (const auto& [key, note] : missing) {
    g.missingKeys.push_back(key);
    g.missingTitles.push_back(writtenTarget(*note, key));
  }

  // A note reaching one target by two keys (its title and its path) holds
  // two pairs for one edge: each row is cleared of repeats.
  compress(pairs, g.Size(), true, g.outStart, g.out);
  sortRows(g.outStart, g.out);
  pairs = {};
  connectBack(g);

  auto by_id =
      std::make_shared<std::unordered_map<std::string_view, uint32_t>>();
  by_id->reserve(g.NoteCount());
  for (uint32_t v = 0; v < g.NoteCount(); ++v)
    by_id->emplace(g.notes[v]->ID, v);
  g.byID = std::move(by_id);
  return graph;
}

std::shared_ptr<const LinkGraph> PatchLinkGraph(
    std::shared_ptr<const LinkGraph> old, const NoteIndex& index,
    const std::vector<NotePtr>& changed) {
  if (!old || !old->byID || !old->numbers.HasRoomFor(changed.size())) {
    return nullptr;
  }
  const LinkGraph& was = *old;
  // First everything is decided, without changing a thing: a patch that
  // cannot be made leaves the graph as it was.
  std::vector<std::pair<uint32_t, NotePtr>> nodes;  // node, new version
  std::unordered_map<const Note*, uint32_t> node_of;
  for (const NotePtr& note : changed) {
    auto it = was.byID->find(note->ID);
    if (it == was.byID->end()) return nullptr;
    if (was.notes[it->second] == note) continue;
    if (node_of.emplace(note.get(), it->second).second) {
      nodes.emplace_back(it->second, note);
    }
  }
  // Their rows anew, as the build resolves them. New missing targets are
  // numbered after the graph's own.
  std::vector<std::string> new_missing;
  std::vector<std::vector<uint32_t>> rows(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Note& note = *nodes[i].second;
    for (const std::string& link : note.Links) {
      std::string key = LinkKey(link);
      if (key.empty()) continue;
      const NotePtr to = index.ResolveKey(key);
      if (to.get() == &note) continue;
      if (to) {
        auto own = node_of.find(to.get());
        const uint32_t w =
            own != node_of.end() ? own->second : was.numbers.Find(to.get());
        if (w == NoteNumbers::kNone) return nullptr;  // not a note of `old`
        rows[i].push_back(w);
        continue;
      }
      // Missing targets are few: a search costs less than a table.
      size_t k =
          std::find(was.missingKeys.begin(), was.missingKeys.end(), key) -
          was.missingKeys.begin();
      if (k == was.missingKeys.size()) {
        k += std::find(new_missing.begin(), new_missing.end(), key) -
             new_missing.begin();
        if (k == was.missingKeys.size() + new_missing.size()) {
          new_missing.push_back(std::move(key));
        }
      }
      rows[i].push_back(static_cast<uint32_t>(was.NoteCount() + k));
    }
    std::sort(rows[i].begin(), rows[i].end());
    rows[i].erase(std::unique(rows[i].begin(), rows[i].end()), rows[i].end());
  }

  // Then it is made: in place when no one else holds the graph (no reader
  // can see it change, and nothing is copied), else in a copy.
  std::shared_ptr<LinkGraph> graph;
  if (old.use_count() == 1) {
    // The last other holder let go with a release; this acquire makes its
    // reads of the graph come before the changes below.
    std::atomic_thread_fence(std::memory_order_acquire);
    graph = std::const_pointer_cast<LinkGraph>(std::move(old));
  } else {
    graph = std::make_shared<LinkGraph>();
    graph->notes = was.notes;
    graph->missingTitles = was.missingTitles;
    graph->missingKeys = was.missingKeys;
    graph->numbers = was.numbers;
    graph->byID = was.byID;
    graph->replaced = was.replaced;
    graph->replacedBytes = was.replacedBytes;
    graph->outStart = was.outStart;
    graph->out = was.out;
  }
  LinkGraph& g = *graph;
  for (const auto& [v, note] : nodes) {
    g.replacedBytes += g.notes[v]->Body.size() + g.notes[v]->lower.size();
    g.replaced.push_back(std::move(g.notes[v]));
    g.notes[v] = note;
    g.numbers.Add(note.get(), v);
  }
  for (std::string& key : new_missing) {
    g.missingTitles.push_back(
        writtenTarget(*index.linkers().at(key).front(), key));
    g.missingKeys.push_back(std::move(key));
  }
  // Missing targets are named as first written by a note linking to them.
  // A changed note may have been that note (its old row), or be the first
  // to link to a target no note reached any more (its new row: the node
  // stayed, with the name of a link since gone).
  auto rename = [&](uint32_t w) {
    if (!g.IsMissing(w)) return;
    const std::string& key = g.missingKeys[w - g.NoteCount()];
    auto it = index.linkers().find(key);
    if (it != index.linkers().end()) {
      g.missingTitles[w - g.NoteCount()] =
          writtenTarget(*it->second.front(), key);
    }
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint32_t v = nodes[i].first;
    for (uint32_t e = g.outStart[v]; e < g.outStart[v + 1]; ++e) {
      rename(g.out[e]);
    }
    for (uint32_t w : rows[i]) rename(w);
  }
  // The rows copied in order, the new ones in place of theirs, into the
  // spare buffer; the old rows become the spare.
  std::vector<uint32_t> row_of(g.NoteCount(), UINT32_MAX);
  for (size_t i = 0; i < nodes.size(); ++i) {
    row_of[nodes[i].first] = static_cast<uint32_t>(i);
  }
  std::vector<uint32_t> out = std::move(g.spare);
  out.clear();
  out.reserve(g.out.size() + 64);
  std::vector<uint32_t> start(g.Size() + 1, 0);
  const size_t rows_before = g.outStart.size() - 1;
  for (uint32_t v = 0; v < g.Size(); ++v) {
    start[v] = static_cast<uint32_t>(out.size());
    if (v < g.NoteCount() && row_of[v] != UINT32_MAX) {
      const auto& row = rows[row_of[v]];
      out.insert(out.end(), row.begin(), row.end());
    } else if (v < rows_before) {
      out.insert(out.end(), g.out.begin() + g.outStart[v],
                 g.out.begin() + g.outStart[v + 1]);
    }
  }
  start.back() = static_cast<uint32_t>(out.size());
  g.spare = std::move(g.out);
  g.out = std::move(out);
  g.outStart = std::move(start);
  connectBack(g);
  return graph;
}

GraphView Neighbourhood(std::shared_ptr<const LinkGraph> graph, uint32_t start,
                        int depth, size_t max) {
  GraphView view;
  view.graph = std::move(graph);
  const LinkGraph& g = *view.graph;
  std::vector<int> dist(g.Size(), -1);
  dist[start] = 0;
  view.nodes.push_back(start);
  // Breadth first: view.nodes[done ..] is the frontier of the level.
  size_t done = 0;
  for (int level = 1; level <= depth; ++level) {
    const size_t end = view.nodes.size();
    for (; done < end; ++done) {
      const uint32_t v = view.nodes[done];
      if (g.IsMissing(v)) continue;  // leads nowhere
      auto visit = [&](uint32_t w) {
        if (dist[w] >= 0) return;
        dist[w] = level;
        view.nodes.push_back(w);
      };
      for (uint32_t e = g.outStart[v]; e < g.outStart[v + 1]; ++e) {
        visit(g.out[e]);
      }
      for (uint32_t e = g.inStart[v]; e < g.inStart[v + 1]; ++e) {
        visit(g.in[e]);
      }
    }
  }
  rankByDistance(view, dist, max);
  return view;
}

std::optional<GraphView> WalkNeighbourhood(const NoteIndex& index,
                                           const Note& start, int depth,
                                           size_t max, size_t limit) {
  // The nodes met, in the order met: notes, and missing targets by key.
  struct Met {
    const Note* note = nullptr;  // null for a missing target
    std::string key;             // a missing target's link key
    int dist = 0;
    uint32_t links = 0;
    std::vector<const Note*> outNotes;  // distinct, itself left out
    std::vector<std::string> outMissing;
  };
  std::vector<Met> met;
  std::unordered_map<const Note*, uint32_t> note_at;
  std::unordered_map<std::string, uint32_t> missing_at;
  auto meetNote = [&](const Note* n, int dist) {
    if (note_at.try_emplace(n, static_cast<uint32_t>(met.size())).second) {
      Met& m = met.emplace_back();
      m.note = n;
      m.dist = dist;
    }
  };
  auto meetMissing = [&](const std::string& key, int dist) {
    if (missing_at.try_emplace(key, static_cast<uint32_t>(met.size())).second) {
      Met& m = met.emplace_back();
      m.key = key;
      m.dist = dist;
    }
  };
  meetNote(&start, 0);
  // Each node met is looked at once: its links give its count, and, short
  // of the last step, the next nodes.
  for (size_t i = 0; i < met.size(); ++i) {
    if (met.size() > limit) return std::nullopt;
    std::vector<const Note*> linking;
    if (met[i].note != nullptr) {
      const Note& n = *met[i].note;
      std::vector<const Note*> out_notes;
      std::vector<std::string> out_missing;
      for (const std::string& link : n.Links) {
        std::string key = LinkKey(link);
        if (key.empty()) continue;
        NotePtr to = index.ResolveKey(key);
        if (to.get() == &n) continue;
        if (to) {
          out_notes.push_back(to.get());
        } else {
          out_missing.push_back(std::move(key));
        }
      }
      std::sort(out_notes.begin(), out_notes.end());
      out_notes.erase(std::unique(out_notes.begin(), out_notes.end()),
                      out_notes.end());
      std::sort(out_missing.begin(), out_missing.end());
      out_missing.erase(std::unique(out_missing.begin(), out_missing.end()),
                        out_missing.end());
      linking = index.LinkingNotes(n);
      met[i].links = static_cast<uint32_t>(out_notes.size() + linking.size());
      met[i].outNotes = std::move(out_notes);
      met[i].outMissing = std::move(out_missing);
    } else {
      auto it = index.linkers().find(met[i].key);
      if (it != index.linkers().end()) linking = it->second;
      met[i].links = static_cast<uint32_t>(linking.size());
      continue;  // a missing target leads nowhere
    }
    const int next = met[i].dist + 1;
    if (next > depth) continue;
    // By position: meeting a node may move `met`.
    for (size_t k = 0; k < met[i].outNotes.size(); ++k) {
      meetNote(met[i].outNotes[k], next);
    }
    for (const Note* from : linking) meetNote(from, next);
    for (size_t k = 0; k < met[i].outMissing.size(); ++k) {
      meetMissing(met[i].outMissing[k], next);
    }
  }
  if (met.size() > limit) return std::nullopt;

  // A graph of the nodes met alone, numbered as a whole graph is: the
  // notes first, then the missing targets.
  auto graph = std::make_shared<LinkGraph>();
  LinkGraph& g = *graph;
  std::vector<uint32_t> number(met.size());
  for (size_t i = 0; i < met.size(); ++i) {
    if (met[i].note == nullptr) continue;
    number[i] = static_cast<uint32_t>(g.notes.size());
    g.notes.push_back(index.Find(met[i].note->ID));
  }
  for (size_t i = 0; i < met.size(); ++i) {
    if (met[i].note != nullptr) continue;
    number[i] = static_cast<uint32_t>(g.Size());
    g.missingKeys.push_back(met[i].key);
    // Named as first written by a note linking to it, as the whole graph
    // names it.
    g.missingTitles.push_back(
        writtenTarget(*index.linkers().at(met[i].key).front(), met[i].key));
  }
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  g.links.assign(g.Size(), 0);
  std::vector<int> dist(g.Size(), 0);
  for (size_t i = 0; i < met.size(); ++i) {
    g.links[number[i]] = met[i].links;
    dist[number[i]] = met[i].dist;
    for (const Note* to : met[i].outNotes) {
      auto it = note_at.find(to);
      if (it != note_at.end())
        pairs.emplace_back(number[i], number[it->second]);
    }
    for (const std::string& key : met[i].outMissing) {
      auto it = missing_at.find(key);
      if (it != missing_at.end()) {
        pairs.emplace_back(number[i], number[it->second]);
      }
    }
  }
  compress(pairs, g.Size(), true, g.outStart, g.out);
  sortRows(g.outStart, g.out);
  compress(pairs, g.Size(), false, g.inStart, g.in);
  sortRows(g.inStart, g.in);

  GraphView view;
  view.graph = std::move(graph);
  view.nodes.resize(g.Size());
  for (uint32_t v = 0; v < g.Size(); ++v) view.nodes[v] = v;
  rankByDistance(view, dist, max);
  return view;
}

GraphView FolderGraph(std::shared_ptr<const LinkGraph> graph,
                      const NoteFilter& keep, size_t max) {
  GraphView view;
  view.graph = std::move(graph);
  const LinkGraph& g = *view.graph;
  std::vector<bool> missing_seen(g.Size() - g.NoteCount(), false);
  for (uint32_t v = 0; v < g.NoteCount(); ++v) {
    if (keep && !keep(*g.notes[v])) continue;
    view.nodes.push_back(v);
    for (uint32_t e = g.outStart[v]; e < g.outStart[v + 1]; ++e) {
      const uint32_t to = g.out[e];
      if (g.IsMissing(to) && !missing_seen[to - g.NoteCount()]) {
        missing_seen[to - g.NoteCount()] = true;
        view.nodes.push_back(to);
      }
    }
  }
  cutAndConnect(view, max, ByLinks{g});
  return view;
}

}  // namespace quirelle
