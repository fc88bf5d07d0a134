// The archive endpoints: "/api/export" (Markdown or HTML pages as a ZIP) and
// "/api/import" (texts and ZIP archives uploaded as a form).
#include <time.h>

#include <chrono>

#include "multipart.h"
#include "notes_archive.h"
#include "server_routes.h"
#include "web_files.h"

namespace quirelle {
namespace {

// The largest import request body, and the largest file read from it.
constexpr int64_t kMaxUploadBytes = 200LL * 1024 * 1024;
// The most of an upload held in memory; the rest waits in temporary files.
constexpr int64_t kMaxUploadMemory = 32LL * 1024 * 1024;

// What the exported pages load to show code, formulas and diagrams without
// a network, from the client's own files, under "assets/": the classic
// script built from the preview's module, and the formulas' style sheet
// with its fonts. Made once; the data is the program's.
const PageScripts& pageScripts() {
  static const PageScripts scripts = [] {
    PageScripts s;
    s.script = "assets/export.js";
    s.mathStyle = "assets/katex.css";
    for (const WebFile& f : WebFiles()) {
      if (f.name == "vendor/classic/export.js") {
        s.files.push_back({s.script, f.data});
      } else if (f.name == "vendor/katex.css") {
        s.files.push_back({s.mathStyle, f.data});
      } else if (f.name.starts_with("vendor/katex-fonts/")) {
        s.files.push_back({"assets/" + std::string(f.name.substr(7)), f.data});
      }
    }
    return s;
  }();
  return scripts;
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
                                     LocalDate(time(nullptr)) + "-" + format +
                                     ".zip\"");
  // The archive goes straight into the answer as it is made.
  ArchiveSink write = [&res](std::string_view data) { return res.Write(data); };
  Result<void> done =
      format == "md" ? ExportMarkdown(s.store(), write)
                     : ExportHTMLWithScripts(s.store(), write, pageScripts());
  if (done) return;
  if (!res.committed()) {
    res.Del("Content-Disposition");
    return writeError(res, 500, done.error().message);
  }
  // Headers are gone already: end the download early so that it cannot be
  // taken for a complete archive.
  res.Abort();
}

BodySource RequestBodySource(HttpRequest& req) {
  return [&req](char* buf, size_t cap) -> Result<size_t> {
    int64_t n = req.body == nullptr ? 0 : req.body->Read(buf, cap);
    if (n < 0) {
      return std::unexpected(
          Error{ErrorKind::kDisconnected, "reading the request body failed"});
    }
    return static_cast<size_t>(n);
  };
}

void ServerRoutes::apiImport(Server& s, HttpRequest& req, HttpResponse& res) {
  if (!onlyPost(res, req)) return;
  MultipartLimits limits;
  limits.maxBody = kMaxUploadBytes;
  limits.maxMemory = kMaxUploadMemory;
  BodySource source = RequestBodySource(req);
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
  JSONWriter w = BeginJSON(res);
  w.BeginObject().Key("imported").BeginArray();
  for (const std::string& name : report.imported) w.String(name);
  w.EndArray().Key("skipped").BeginArray();
  for (const std::string& name : report.skipped) w.String(name);
  w.EndArray().EndObject();
  EndJSON(res);
  // Send the answer before the form's temporary files go away.
  res.Finish();
}

}  // namespace quirelle
