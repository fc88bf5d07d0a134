// The application page, the client files carried inside the program, and
// the files of the notes folder beside the notes: pictures, shown in the
// page, and attachments of any other kind, only ever downloaded (both
// streamed from the file).
#include <unistd.h>

#include <optional>
#include <string>

#include "file_answer.h"
#include "http_parse.h"
#include "server_routes.h"
#include "svg_check.h"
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

// An attachment is never shown in the page's origin: it is a download, and
// even a browser that opened it anyway would run nothing of it.
constexpr std::string_view kAttachmentPolicy = "default-src 'none'; sandbox";

// The types an attachment is sent with where no browser runs anything of
// them; every other file goes as "application/octet-stream".
constexpr std::pair<std::string_view, std::string_view> kAttachmentTypes[] = {
    {".pdf", "application/pdf"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".zip", "application/zip"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

// Whether an SVG file holds a well-formed drawing that runs nothing; one
// larger than a note may be is not looked at.
bool safeSvgFile(const OpenedFile& file) {
  if (file.size() > static_cast<uint64_t>(maxNoteSize)) return false;
  std::string data(file.size(), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = pread(file.fd(), data.data() + got, data.size() - got,
                            static_cast<off_t>(got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return IsSafeSvg(data) && !SvgMayRunScript(data);
}

std::string_view attachmentTypeOf(std::string_view path) {
  const std::string ext = ExtensionOf(path);
  for (const auto& [ending, type] : kAttachmentTypes) {
    if (ext == ending) return type;
  }
  return "application/octet-stream";
}

// The Content-Disposition of a download named like the file: a plain ASCII
// name for old clients (other bytes as "_") and the exact name in UTF-8.
std::string downloadDisposition(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  std::string plain;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    plain += b < 0x20 || b >= 0x7F || c == '"' || c == '\\' ? '_' : c;
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" +
         EscapeSegment(name);
}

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
  // Notes are read through the API, never as files.
  if (EndsWithMd(*rel)) return notFound(res);
  std::optional<OpenedFile> file = OpenInside(s.store().Root(), *rel);
  if (!file) return notFound(res);

  std::string_view type = imageTypeOf(*rel);
  // A drawing with script or outside references is a download like any
  // other file, never a picture.
  if (type == "image/svg+xml" && !safeSvgFile(*file)) type = {};
  if (type.empty()) {
    res.Set("Content-Type", attachmentTypeOf(*rel));
    res.Set("Content-Disposition", downloadDisposition(*rel));
    res.Set("Content-Security-Policy", kAttachmentPolicy);
  } else {
    res.Set("Content-Type", type);
    if (type == "image/svg+xml") {
      res.Set("Content-Security-Policy", kSvgPolicy);
    }
  }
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
