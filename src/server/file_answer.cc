#include "file_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "path_rules.h"

namespace quirelle {
namespace {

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

// The relative path cleaned lexically, as path cleaning would leave it.
std::string cleanRelative(std::string_view rel) {
  std::string rooted = "/";
  rooted += rel;
  return CleanPath(rooted).substr(1);
}

// A folder swapped for a link between the check and the open would lead
// elsewhere: whether the file open as `fd` really is within `root`. Where
// the system cannot say, the check before the open stands.
bool openedWithin(const std::string& root, int fd) {
  char opened[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t len = ::readlink(self.c_str(), opened, sizeof opened - 1);
  if (len <= 0) return true;
  opened[len] = '\0';
  return within(root, opened);
}

}  // namespace

std::optional<std::string_view> AttachmentPath(std::string_view request_path) {
  constexpr std::string_view kPrefix = "/files/";
  if (!request_path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rel = request_path.substr(kPrefix.size());
  // Before any other check: opening the file would stop at a NUL that the
  // caller's ending check reads past, and no picture's name needs a control
  // character.
  if (hasControlChar(rel)) return std::nullopt;
  if (rel.empty() || cleanRelative(rel) != rel) return std::nullopt;
  if (rel.find('\\') != std::string_view::npos ||
      rel.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // No empty segment and none beginning with ".": no "..", no hidden files
  // or folders, no trash.
  for (size_t pos = 0;;) {
    size_t slash = rel.find('/', pos);
    std::string_view seg = rel.substr(pos, slash - pos);
    if (seg.empty() || seg[0] == '.') return std::nullopt;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return rel;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), mtime_(other.mtime_) {
  other.fd_ = -1;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<OpenedFile> OpenInside(const std::string& root,
                                     std::string_view rel) {
  std::string joined = root + "/" + std::string(rel);
  char resolved[PATH_MAX];
  if (::realpath(joined.c_str(), resolved) == nullptr) return std::nullopt;
  if (!within(root, resolved)) return std::nullopt;
  // O_NONBLOCK: opening a named pipe must not hang the request.
  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (!openedWithin(root, fd) || ::fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenedFile(fd, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec);
}

FileAnswer DecideFileAnswer(const HttpRequest& req, uint64_t size,
                            int64_t mtime) {
  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // RFC 9110, 13.2.2: If-None-Match would take precedence; we send no
  // entity tags, so any If-None-Match leaves the dates unexamined.
  if (!req.Header("If-None-Match")) {
    if (auto ius = req.Header("If-Unmodified-Since")) {
      if (auto t = ParseHTTPDate(*ius); t && mtime > *t) return {412, {}};
    }
    if (auto ims = req.Header("If-Modified-Since"); ims && get_or_head) {
      if (auto t = ParseHTTPDate(*ims); t && mtime <= *t) return {304, {}};
    }
  }

  FileAnswer whole{200, {0, size}};
  auto range = req.Header("Range");
  if (!range || !get_or_head) return whole;
  // A Range with an If-Range that is not our Last-Modified date is
  // answered in full.
  if (auto if_range = req.Header("If-Range")) {
    auto t = ParseHTTPDate(*if_range);
    if (!t || *t != mtime) return whole;
  }
  RangeResult r = ParseRange(*range, size);
  if (r.kind == RangeResult::kUnsatisfiable) return {416, {}};
  // One range is sent as 206; several are answered with the whole file,
  // which RFC 9110 allows.
  if (r.kind == RangeResult::kRanges && r.ranges.size() == 1) {
    return {206, r.ranges[0]};
  }
  return whole;
}

void StreamFile(const OpenedFile& file, ByteRange bytes, HttpResponse& res) {
  std::string buf(std::min<uint64_t>(bytes.length, 256 * 1024), '\0');
  uint64_t off = bytes.start, left = bytes.length;
  while (left > 0) {
    ssize_t n =
        ::pread(file.fd(), buf.data(), std::min<uint64_t>(left, buf.size()),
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
