// The search endpoint "/api/search" and the tag list "/api/tags".
#include <algorithm>
#include <chrono>
#include <memory>

#include "search.h"
#include "server_routes.h"

namespace quirelle {
namespace {

// The most search results answered.
constexpr size_t kMaxSearchResults = 200;

}  // namespace

void ServerRoutes::apiSearch(Server& s, HttpRequest& req, HttpResponse& res) {
  Query query = ParseQuery(req.Query("q"));
  auto start = std::chrono::steady_clock::now();
  std::vector<SearchResult> results;
  if (!query.Empty()) {
    // The store's own list, shared rather than copied.
    Store::Listing listing = s.store().Sorted();
    results = Search(*listing.notes, query, kMaxSearchResults);
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  JSONWriter w = BeginJSON(res);
  w.BeginObject().Key("results").BeginArray();
  for (const SearchResult& r : results) WriteMeta(w, *r.note, r.snippet);
  w.EndArray();
  w.Key("ms").Double(static_cast<double>(micros) / 1000.0);
  w.EndObject();
  EndJSON(res);
}

void ServerRoutes::apiTags(Server& s, HttpRequest&, HttpResponse& res) {
  const uint64_t generation = s.store().Generation();
  std::shared_ptr<const std::string> body = s.tagsAnswer_.Find(generation);
  if (!body) {
    Store::TagCounts tags = s.store().CountTags();
    std::vector<std::pair<std::string, int>> rows(tags.counts.begin(),
                                                  tags.counts.end());
    // Most used first; equal counts by tag in byte order.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    auto text = std::make_shared<std::string>();
    JSONWriter w(*text);
    w.BeginArray();
    for (const auto& [tag, count] : rows) {
      w.BeginObject().Key("tag").String(tag).Key("count").Int(count);
      w.EndObject();
    }
    w.EndArray();
    *text += '\n';
    body = text;
    // Kept under the generation it was counted at.
    s.tagsAnswer_.Offer(tags.generation, body);
  }
  AnswerSharedJSON(res, std::move(body));
}

}  // namespace quirelle
