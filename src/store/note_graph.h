// The link graph of the notes: every note, and every wiki-link target that
// names no note, as a node; one edge from a linking note to each distinct
// target. Built from the index in one pass, then read without it: the
// neighbourhood of a note and the graph of a whole folder, ranked and cut
// to size. Pure: the store decides when to build and holds the lock while
// it does; which notes a folder graph shows is the caller's choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "note.h"
#include "note_index.h"

namespace quirelle {

// Note -> node number, by the note's address: an open-addressed table,
// since the graph is built by a million or so look-ups in a large folder.
class NoteNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Room for `n` notes; call once, before Add.
  void Reserve(size_t n);
  // Whether `more` notes can still be added.
  bool HasRoomFor(size_t more) const {
    return 2 * (count_ + more) <= slots_.size();
  }
  void Add(const Note* note, uint32_t number);
  // The number of `note`, or kNone.
  uint32_t Find(const Note* note) const;

 private:
  size_t slotOf(const Note* note) const;
  std::vector<std::pair<const Note*, uint32_t>> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// The whole link graph at one state of the index. Never changed once built,
// so readers may share it across threads. Nodes are numbered: the notes
// first (0 .. NoteCount()-1), then the missing targets.
struct LinkGraph {
  std::vector<NotePtr> notes;
  // The missing targets: the target as first written, and its link key.
  std::vector<std::string> missingTitles;
  std::vector<std::string> missingKeys;
  // Note -> node, for the notes of the index the graph was built from.
  NoteNumbers numbers;
  // Edges as compressed rows: node v links to out[outStart[v] ..
  // outStart[v+1]) and is linked from in[inStart[v] .. inStart[v+1]). A
  // note never links to itself here; a missing target links to nothing.
  std::vector<uint32_t> outStart, out, inStart, in;
  // Per node: the distinct notes it links to plus the notes linking to it.
  std::vector<uint32_t> links;
  // Note ID -> node, for patching; the views point into the IDs of notes
  // this graph keeps alive (in `notes` or `replaced`).
  std::shared_ptr<const std::unordered_map<std::string_view, uint32_t>> byID;
  // The notes patches replaced. Kept alive: their addresses are still in
  // `numbers` and must never become another note's. `replacedBytes`: the
  // size of their texts, which the owner bounds by building anew.
  std::vector<NotePtr> replaced;
  size_t replacedBytes = 0;
  // The out-rows before the last patch, whose room the next one reuses.
  std::vector<uint32_t> spare;

  size_t NoteCount() const { return notes.size(); }
  size_t Size() const { return notes.size() + missingTitles.size(); }
  bool IsMissing(uint32_t v) const { return v >= notes.size(); }
  // The node's identifier: the note's ID, or "?" and the missing target's
  // link key, which no note ID can be (ValidID refuses "?").
  std::string NodeID(uint32_t v) const;
  // The note's title, or the missing target as written.
  const std::string& Title(uint32_t v) const;
};

// Builds the link graph of `index` as it stands. Links resolve as
// NoteIndex::Resolve does; a note linking to itself gets no edge.
std::shared_ptr<const LinkGraph> BuildLinkGraph(const NoteIndex& index);

// The graph `old` with `changed`, new versions of some of its notes (same
// identifiers, other text), in place of theirs: their links resolved anew
// on `index`, which must otherwise resolve every key as when `old` was
// built. No other note's links are hashed, so a save need not rebuild the
// whole graph; and when `old` is the only reference to its graph, that
// graph is changed in place rather than copied (no reader holds it). A
// missing target that lost its last link stays as a node that nothing
// reaches. Null, and `old` as it was, when a note has no node in `old` or
// the graph has no room for more notes.
std::shared_ptr<const LinkGraph> PatchLinkGraph(
    std::shared_ptr<const LinkGraph> old, const NoteIndex& index,
    const std::vector<NotePtr>& changed);

// A part of a link graph: the nodes kept, in the order ranked, and the
// edges among them as positions in `nodes`.
struct GraphView {
  std::shared_ptr<const LinkGraph> graph;  // keeps the notes alive
  std::vector<uint32_t> nodes;
  std::vector<int> depth;  // per node, for a neighbourhood only
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // from, to
  size_t omitted = 0;  // nodes that qualified but fell past the cap
  size_t total = 0;    // nodes that qualified: nodes.size() + omitted
};

// The nodes within `depth` links of the note node `start`, following links
// both ways; missing targets are reached but lead nowhere. Ranked by
// distance, then most links, then identifier; at most `max` kept (at least
// 1: `start` always is).
GraphView Neighbourhood(std::shared_ptr<const LinkGraph> graph, uint32_t start,
                        int depth, size_t max);

// The same neighbourhood of `start` (a note of `index`), found by walking
// the index itself: its cost grows with the nodes it meets, not with the
// folder, so a small neighbourhood needs no whole graph. The answer's graph
// holds only the nodes met. nullopt once the walk meets more than `limit`
// nodes: the whole graph is then the cheaper way.
std::optional<GraphView> WalkNeighbourhood(const NoteIndex& index,
                                           const Note& start, int depth,
                                           size_t max, size_t limit);

// Which notes a folder graph shows; an empty function shows every note.
using NoteFilter = std::function<bool(const Note&)>;

// The notes `keep` accepts and the missing targets they link to, ranked by
// most links, then identifier; at most `max` kept.
GraphView FolderGraph(std::shared_ptr<const LinkGraph> graph,
                      const NoteFilter& keep, size_t max);

}  // namespace quirelle
