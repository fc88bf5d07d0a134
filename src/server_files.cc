// The application page, the client files carried inside the program, and
// note attachments (pictures in the notes folder, streamed from the file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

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

const WebFile* findWebFile(std::string_view name) {
  for (const WebFile& f : WebFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A C0 control (NUL to US), DEL, or a C1 control (U+0080 to U+009F) written
// in UTF-8.
bool hasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

void notFound(HttpResponse& res) { plainError(res, 404, "404 page not found"); }

// The relative path cleaned lexically, as path cleaning would leave it.
std::string cleanRelative(std::string_view rel) {
  std::string rooted = "/";
  rooted += rel;
  return CleanPath(rooted).substr(1);
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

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
  if (index == nullptr) return plainError(res, 500, "missing index");
  std::string page(index->data);
  if (size_t at = page.find("{{TOKEN}}"); at != std::string::npos) {
    page.replace(at, 9, s.token());
  }
  for (size_t at = page.find("{{VERSION}}"); at != std::string::npos;
       at = page.find("{{VERSION}}", at + kVersion.size())) {
    page.replace(at, 11, kVersion);
  }
  res.status = 200;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(page);
}

void ServerRoutes::handleAsset(Server&, HttpRequest& req, HttpResponse& res) {
  std::string_view name = std::string_view(req.path).substr(8);  // "/assets/"
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name[0] == '.') {
    return notFound(res);
  }
  const WebFile* file = findWebFile(name);
  if (file == nullptr) return notFound(res);
  std::string ext = ExtensionOf(name);
  for (const auto& [e, type] : kAssetTypes) {
    if (e == ext) res.Set("Content-Type", type);
  }
  res.status = 200;
  res.body = std::string(file->data);
}

void ServerRoutes::handleFile(Server& s, HttpRequest& req, HttpResponse& res) {
  if (!s.cookieOK(req)) return plainError(res, 403, "forbidden");
  std::string_view rel = std::string_view(req.path).substr(7);  // "/files/"
  // Before any other check: opening the file would stop at a NUL that the
  // ending check reads past, and no picture's name needs a control
  // character.
  if (hasControlChar(rel)) return notFound(res);

  // Only pictures, of the types notes may show.
  auto known = imageTypes().find(ExtensionOf(rel));
  if (known == imageTypes().end()) return notFound(res);
  std::string_view type = known->second;
  if (rel.empty() || cleanRelative(rel) != rel) return notFound(res);
  if (rel.find('\\') != std::string_view::npos ||
      rel.find(':') != std::string_view::npos) {
    return notFound(res);
  }
  // No empty segment and none beginning with ".": no "..", no hidden files
  // or folders, no trash.
  for (size_t pos = 0;;) {
    size_t slash = rel.find('/', pos);
    std::string_view seg = rel.substr(pos, slash - pos);
    if (seg.empty() || seg[0] == '.') return notFound(res);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }

  std::string joined = s.store().Root() + "/" + std::string(rel);
  char resolved[PATH_MAX];
  if (::realpath(joined.c_str(), resolved) == nullptr) return notFound(res);
  if (!within(s.store().Root(), resolved)) return notFound(res);
  // O_NONBLOCK: opening a named pipe must not hang the request.
  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return notFound(res);
  FileCloser closer(fd);
  // A folder swapped for a link between the check and the open would lead
  // elsewhere: check where the open file really is.
  char opened[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t len = ::readlink(self.c_str(), opened, sizeof opened - 1);
  if (len > 0) {
    opened[len] = '\0';
    if (!within(s.store().Root(), opened)) return notFound(res);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound(res);

  res.Set("Content-Type", type);
  if (type == "image/svg+xml") res.Set("Content-Security-Policy", kSvgPolicy);
  int64_t mtime = st.st_mtim.tv_sec;
  res.Set("Last-Modified", FormatHTTPDate(mtime));
  res.Set("Accept-Ranges", "bytes");
  uint64_t size = static_cast<uint64_t>(st.st_size);

  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // RFC 9110, 13.2.2: If-None-Match would take precedence; we send no
  // entity tags, so any If-None-Match leaves the dates unexamined.
  if (!req.Header("If-None-Match")) {
    if (auto ius = req.Header("If-Unmodified-Since")) {
      if (auto t = ParseHTTPDate(*ius); t && mtime > *t) {
        res.status = 412;
        res.Del("Content-Type");
        res.body.clear();
        return;
      }
    }
    if (auto ims = req.Header("If-Modified-Since"); ims && get_or_head) {
      if (auto t = ParseHTTPDate(*ims); t && mtime <= *t) {
        res.status = 304;
        res.Del("Content-Type");
        res.body.clear();
        return;
      }
    }
  }

  uint64_t start = 0, length = size;
  res.status = 200;
  auto range = req.Header("Range");
  if (range && get_or_head) {
    // A Range with an If-Range that is not our Last-Modified date is
    // answered in full.
    bool use_range = true;
    if (auto if_range = req.Header("If-Range")) {
      auto t = ParseHTTPDate(*if_range);
      use_range = t && *t == mtime;
    }
    RangeResult r = use_range ? ParseRange(*range, size) : RangeResult{};
    if (r.kind == RangeResult::kUnsatisfiable) {
      res.status = 416;
      res.Set("Content-Range", "bytes */" + std::to_string(size));
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "invalid range: failed to overlap\n";
      return;
    }
    // One range is sent as 206; several are answered with the whole file,
    // which RFC 9110 allows.
    if (r.kind == RangeResult::kRanges && r.ranges.size() == 1) {
      start = r.ranges[0].start;
      length = r.ranges[0].length;
      res.status = 206;
      res.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                   std::to_string(start + length - 1) + "/" +
                                   std::to_string(size));
    }
  }
  res.contentLength = length;
  if (res.headOnly) return;
  std::string buf(std::min<uint64_t>(length, 256 * 1024), '\0');
  uint64_t off = start, left = length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(left, buf.size()),
                        static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank or failed under us: the promised length cannot be
      // kept, so the connection ends here.
      res.keepAlive = false;
      return;
    }
    if (!res.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return;
    }
    off += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
}

}  // namespace quirelle
