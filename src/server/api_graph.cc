// The graph endpoint "/api/graph": the neighbourhood of one note, or the
// graph of the notes a folder, tag and query pick.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_parse.h"
#include "note_graph.h"
#include "search.h"
#include "server_routes.h"
#include "text.h"

namespace quirelle {
namespace {

// Links are followed at most three steps: beyond that a neighbourhood is
// most of a linked folder.
constexpr int kMaxDepth = 3;
// Nodes answered: the defaults suit a drawing, the ceiling bounds the
// answer (about 100 bytes a node).
constexpr size_t kDefaultNeighbourhood = 500;
constexpr size_t kDefaultFolderGraph = 2000;
constexpr size_t kMaxNodes = 10000;

// A decimal number in [low, high], `fallback` when absent, else nothing.
std::optional<size_t> parseBounded(std::string_view text, size_t fallback,
                                   size_t low, size_t high) {
  if (text.empty()) return fallback;
  std::optional<uint64_t> value = ParseDecimal(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<size_t>(*value);
}

void writeGraph(JSONWriter& w, const GraphView& view) {
  const LinkGraph& g = *view.graph;
  w.BeginObject().Key("nodes").BeginArray();
  for (size_t i = 0; i < view.nodes.size(); ++i) {
    const uint32_t v = view.nodes[i];
    w.BeginObject();
    w.Key("id").String(g.NodeID(v));
    w.Key("title").String(g.Title(v));
    w.Key("tags").BeginArray();
    if (!g.IsMissing(v)) {
      for (const std::string& t : g.notes[v]->Tags) w.String(t);
    }
    w.EndArray();
    w.Key("links").Int(g.links[v]);
    if (g.IsMissing(v)) w.Key("missing").Bool(true);
    if (!view.depth.empty()) w.Key("depth").Int(view.depth[i]);
    w.EndObject();
  }
  w.EndArray();
  // Pairs of positions in "nodes": a few bytes an edge for thousands.
  w.Key("edges").BeginArray();
  for (const auto& [from, to] : view.edges) {
    w.BeginArray().Int(from).Int(to).EndArray();
  }
  w.EndArray();
  w.Key("omitted").Int(static_cast<int64_t>(view.omitted));
  w.Key("total").Int(static_cast<int64_t>(view.total));
  w.EndObject();
}

}  // namespace

void ServerRoutes::apiGraph(Server& s, HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET") return writeError(res, 405, "GET only");
  const std::string id = req.Query("id");
  std::optional<size_t> max = parseBounded(
      req.Query("max"),
      id.empty() ? kDefaultFolderGraph : kDefaultNeighbourhood, 1, kMaxNodes);
  if (!max) return writeError(res, 400, "bad_max");
  GraphView view;
  if (!id.empty()) {
    std::optional<size_t> depth =
        parseBounded(req.Query("depth"), 1, 1, kMaxDepth);
    if (!depth) return writeError(res, 400, "bad_depth");
    Result<GraphView> found =
        s.store().Neighbourhood(id, static_cast<int>(*depth), *max);
    if (!found) return storeError(res, found.error());
    view = std::move(*found);
  } else {
    // "Work/" and "#plan" as the page may write them.
    std::string folder = req.Query("folder");
    while (folder.ends_with('/')) folder.pop_back();
    std::string tag_text = req.Query("tag");
    if (tag_text.starts_with('#')) tag_text.erase(0, 1);
    const std::string tag = fold(tag_text);
    const Query query = ParseQuery(req.Query("q"));
    // Words are searched as the search field searches them, on two cores,
    // before the graph is cut; the listing stays alive meanwhile, so that
    // no address of a matched note can be another note's.
    Store::Listing listing;
    std::vector<const Note*> matched;  // by address
    if (!query.Empty()) {
      listing = s.store().Sorted();
      for (const NotePtr& n : Matching(*listing.notes, query)) {
        matched.push_back(n.get());
      }
      std::sort(matched.begin(), matched.end());
    }
    // The filter is called after this block; what it reads lives as long.
    const std::string prefix = folder + "/";
    NoteFilter keep;
    if (!folder.empty() || !tag.empty() || !query.Empty()) {
      keep = [&](const Note& n) {
        return (folder.empty() || n.ID.starts_with(prefix)) &&
               (tag.empty() || hasTag(n, tag)) &&
               (query.Empty() ||
                std::binary_search(matched.begin(), matched.end(), &n));
      };
    }
    view = s.store().FolderGraph(keep, *max);
  }
  JSONWriter w = BeginJSON(res);
  writeGraph(w, view);
  EndJSON(res);
}

}  // namespace quirelle
