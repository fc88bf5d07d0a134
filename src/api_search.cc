// The search endpoint "/api/search" and the tag list "/api/tags".
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "search.h"
#include "server_routes.h"

namespace quirelle {
namespace {

// The most search results answered.
constexpr size_t kMaxSearchResults = 200;

}  // namespace

// An empty query never touches the store and answers an empty "results" array, with "ms" still
// present.
void ServerRoutes::apiSearch(Server& s, HttpRequest& req, HttpResponse& res) {
  Query query = ParseQuery(req.Query("q"));
  // Started after parsing and read before the answer is written, so "ms" covers fetching the
  // notes, the search and building the rows.
  auto start = std::chrono::steady_clock::now();
  ojson results = ojson::array();
  if (!query.Empty()) {
    std::vector<NotePtr> notes = s.store().All();
    for (const SearchResult& r : Search(notes, query, kMaxSearchResults)) {
      ojson m = meta(*r.note);
      if (!r.snippet.empty()) m["snippet"] = r.snippet;
      results.push_back(std::move(m));
    }
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  ojson out = ojson::object();
  out["results"] = std::move(results);
  // Whole microseconds divided as a double keep the fraction: 1234 gives 1.234.
  out["ms"] = static_cast<double>(micros) / 1000.0;
  writeJSON(res, out);
}

void ServerRoutes::apiTags(Server& s, HttpRequest&, HttpResponse& res) {
  const uint64_t generation = s.store().Generation();
  // Sharing ownership lets a hit be sent after the lock is released, even if another request
  // replaces the kept body meanwhile.
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(s.listMu_);
    if (s.tagsBody_ && s.tagsGeneration_ == generation) body = s.tagsBody_;
  }
  // Counting and sorting run without listMu_, so requests that miss together may each do this
  // work.
  if (!body) {
    Store::TagCounts tags = s.store().CountTags();
    std::vector<std::pair<std::string, int>> rows(tags.counts.begin(),
                                                  tags.counts.end());
    // Most used first; equal counts by tag in byte order.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    ojson out = ojson::array();
    for (const auto& [tag, count] : rows) {
      ojson tc = ojson::object();
      tc["tag"] = tag;
      tc["count"] = count;
      out.push_back(std::move(tc));
    }
    writeJSON(res, out);
    auto made = std::make_shared<const std::string>(res.body);
    // A slow request that counted at generation 7 leaves a body already kept at 8 in place.
    std::lock_guard lock(s.listMu_);
    // Kept under the generation it was counted at, never over a newer one.
    if (!s.tagsBody_ || s.tagsGeneration_ <= tags.generation) {
      // The count's own generation, since the store may have changed after the one read at the
      // start.
      s.tagsGeneration_ = tags.generation;
      s.tagsBody_ = std::move(made);
    }
    return;
  }
  // A hit bypasses writeJSON, so status and content type are set here.
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = *body;
}

}  // namespace quirelle
