// The endpoints that hand work to the archives and search: "/api/export",
// "/api/import", "/api/search" and "/api/tags".
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "archive.h"
#include "multipart.h"
#include "search.h"
#include "server_internal.h"

namespace quirelle {
namespace {

// The largest import request body, and the largest file read from it.
constexpr int64_t kMaxUploadBytes = 200LL * 1024 * 1024;
// The most of an upload held in memory; the rest waits in temporary files.
constexpr int64_t kMaxUploadMemory = 32LL * 1024 * 1024;
// The most search results answered.
constexpr size_t kMaxSearchResults = 200;

std::string localDate() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday);
  return buf;
}

}  // namespace

void ServerRoutes::apiExport(Server& s, HttpRequest& req, HttpResponse& res) {
  std::string format = req.Query("format");
  if (format != "md" && format != "html") {
    return writeError(res, 400, "format must be md or html");
  }
  res.status = 200;
  res.Set("Content-Type", "application/zip");
  res.Set("Content-Disposition", "attachment; filename=\"quirelle-" +
                                     localDate() + "-" + format + ".zip\"");
  // The archive goes straight into the answer as it is made.
  ArchiveSink write = [&res](std::string_view data) { return res.Write(data); };
  Result<void> done = format == "md" ? ExportMarkdown(s.store(), write)
                                     : ExportHTML(s.store(), write);
  if (done) return;
  if (!res.committed()) {
    res.Del("Content-Disposition");
    return writeError(res, 500, done.error().message);
  }
  // Headers are gone already: end the download early so that it cannot be
  // taken for a complete archive.
  res.Abort();
}

void ServerRoutes::apiImport(Server& s, HttpRequest& req, HttpResponse& res) {
  if (!onlyPost(res, req)) return;
  MultipartLimits limits;
  limits.maxBody = kMaxUploadBytes;
  limits.maxMemory = kMaxUploadMemory;
  BodySource source = [&req](char* buf, size_t cap) -> Result<size_t> {
    int64_t n = req.body == nullptr ? 0 : req.body->Read(buf, cap);
    if (n < 0) {
      return std::unexpected(
          Error{ErrorKind::kFileSystem, "reading the request body failed"});
    }
    return static_cast<size_t>(n);
  };
  auto form =
      ParseMultipart(req.Header("Content-Type").value_or(""), source, limits);
  if (!form) return writeError(res, 400, "bad upload");
  ImportReport report;
  for (const MultipartPart& part : (*form)->parts) {
    if (part.name() != "files" || !part.isFile()) continue;
    Result<std::string> data = part.Read(kMaxUploadBytes);
    if (!data) {
      report.skipped.push_back(part.fileName());
      continue;
    }
    ImportFile(s.store(), part.fileName(), *data, report);
  }
  ojson out = ojson::object();
  out["imported"] = report.imported;
  out["skipped"] = report.skipped;
  writeJSON(res, out);
  // Send the answer before the form's temporary files go away.
  res.Finish();
}

void ServerRoutes::apiSearch(Server& s, HttpRequest& req, HttpResponse& res) {
  Query query = ParseQuery(req.Query("q"));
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
  out["ms"] = static_cast<double>(micros) / 1000.0;
  writeJSON(res, out);
}

void ServerRoutes::apiTags(Server& s, HttpRequest&, HttpResponse& res) {
  const uint64_t generation = s.store().Generation();
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(s.listMu_);
    if (s.tagsBody_ && s.tagsGeneration_ == generation) body = s.tagsBody_;
  }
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
    std::lock_guard lock(s.listMu_);
    // Kept under the generation it was counted at, never over a newer one.
    if (!s.tagsBody_ || s.tagsGeneration_ <= tags.generation) {
      s.tagsGeneration_ = tags.generation;
      s.tagsBody_ = std::move(made);
    }
    return;
  }
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = *body;
}

}  // namespace quirelle
