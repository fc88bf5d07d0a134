// The application page, the client files carried inside the program, and
// note attachments (pictures in the notes folder, streamed from the file).
#include <optional>
#include <string>

#include "file_answer.h"
#include "http_parse.h"
#include "server_routes.h"
#include "version.h"
#include "web_files.h"

namespace quirelle {
namespace {

// Content types of carried client files, by extension.
constexpr std::pair<std::string_view, std::string_view> kAssetTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff2", "font/woff2"},
};

constexpr std::string_view kSvgPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; sandbox";

constexpr std::string_view kNeedLinkPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>Quirelle</title></head>\n"
    "<body style=\"font:16px/1.5 system-ui,sans-serif;max-width:36em;"
    "margin:4em auto;padding:0 1em\">\n"
    "<h1>Quirelle</h1>\n"
    "<p>This page needs the link printed by Quirelle when it starts (it "
    "contains a one-time key).</p>\n"
    "<p lang=\"ru\">Этой странице нужна ссылка, которую Квирель печатает при "
    "запуске (в ней одноразовый ключ).</p>\n"
    "<p lang=\"de\">Diese Seite braucht den Link, den Quirelle beim Start "
    "ausgibt (er enthält einen Sitzungsschlüssel).</p>\n"
    "</body>\n"
    "</html>\n";

// The media type of a picture that notes may show, by the path's ending;
// empty for any other file.
std::string_view imageTypeOf(std::string_view path) {
  auto known = imageTypes().find(ExtensionOf(path));
  return known == imageTypes().end() ? std::string_view()
                                     : std::string_view(known->second);
}

const WebFile* findWebFile(std::string_view name) {
  for (const WebFile& f : WebFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void notFound(HttpResponse& res) { PlainError(res, 404, "404 page not found"); }

void serveWebFile(std::string_view name, HttpResponse& res) {
  const WebFile* file = findWebFile(name);
  if (file == nullptr) return notFound(res);
  std::string ext = ExtensionOf(name);
  for (const auto& [e, type] : kAssetTypes) {
    if (e == ext) res.Set("Content-Type", type);
  }
  res.status = 200;
  res.body = std::string(file->data);
}

}  // namespace

void ServerRoutes::handleIndex(Server& s, HttpRequest& req, HttpResponse& res) {
  if (req.path != "/") return notFound(res);
  if (!s.cookieOK(req)) {
    res.status = 403;
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.body = std::string(kNeedLinkPage);
    return;
  }
  const WebFile* index = findWebFile("index.html");
  if (index == nullptr) return PlainError(res, 500, "missing index");
  std::string page(index->data);
  if (size_t at = page.find("{{TOKEN}}"); at != std::string::npos) {
    page.replace(at, 9, s.token());
  }
  for (size_t at = page.find("{{VERSION}}"); at != std::string::npos;
       at = page.find("{{VERSION}}", at + kVersion.size())) {
    page.replace(at, 11, kVersion);
  }
  // The diagram library writes its styles into <style> elements and has no
  // way to mark them; the page marks the ones it makes while drawing with a
  // nonce of this answer's own, which its policy admits. No other inline
  // style, and no inline script, is admitted.
  const std::string nonce = NewToken();
  if (size_t at = page.find("{{STYLE_NONCE}}"); at != std::string::npos) {
    page.replace(at, 15, nonce);
  }
  res.Set("Content-Security-Policy", PagePolicy(nonce));
  res.status = 200;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(page);
}

void ServerRoutes::handleAsset(Server&, HttpRequest& req, HttpResponse& res) {
  // Only the carried files' own names match ("vendor/d3-force.js" among
  // them), so no name can reach outside them.
  std::string_view name = std::string_view(req.path).substr(8);  // "/assets/"
  serveWebFile(name, res);
}

// Browsers ask for /favicon.ico for any page that names no icon (the error
// pages); it is the application's icon.
void ServerRoutes::handleFavicon(Server&, HttpRequest&, HttpResponse& res) {
  serveWebFile("icon.svg", res);
}

void ServerRoutes::handleFile(Server& s, HttpRequest& req, HttpResponse& res) {
  if (!s.cookieOK(req)) return PlainError(res, 403, "forbidden");
  std::optional<std::string_view> rel = AttachmentPath(req.path);
  if (!rel) return notFound(res);
  std::string_view type = imageTypeOf(*rel);
  if (type.empty()) return notFound(res);
  std::optional<OpenedFile> file = OpenInside(s.store().Root(), *rel);
  if (!file) return notFound(res);

  res.Set("Content-Type", type);
  if (type == "image/svg+xml") res.Set("Content-Security-Policy", kSvgPolicy);
  res.Set("Last-Modified", FormatHTTPDate(file->mtime()));
  res.Set("Accept-Ranges", "bytes");
  FileAnswer answer = DecideFileAnswer(req, file->size(), file->mtime());
  res.status = answer.status;
  switch (answer.status) {
    case 304:
    case 412:
      res.Del("Content-Type");
      res.body.clear();
      return;
    case 416:
      res.Set("Content-Range", "bytes */" + std::to_string(file->size()));
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "invalid range: failed to overlap\n";
      return;
    case 206:
      res.Set("Content-Range",
              "bytes " + std::to_string(answer.bytes.start) + "-" +
                  std::to_string(answer.bytes.start + answer.bytes.length - 1) +
                  "/" + std::to_string(file->size()));
      break;
  }
  res.contentLength = answer.bytes.length;
  if (res.headOnly) return;
  StreamFile(*file, answer.bytes, res);
}

}  // namespace quirelle
