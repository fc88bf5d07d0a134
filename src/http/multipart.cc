#include "multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "text.h"

namespace quirelle {

namespace {

Error formError(std::string_view what, ErrorKind kind = ErrorKind::kBadInput) {
  return Error{kind, "bad multipart form: " + std::string(what)};
}

struct Param {
  std::string key;  // lower-cased
  std::string value;
};

// The value before the first ";" (trimmed) and the "key=value" parameters
// after it (RFC 9110 section 5.6.6); a quoted value may hold ";".
std::string_view parseParams(std::string_view s, std::vector<Param>& params) {
  size_t semi = s.find(';');
  std::string_view head = TrimBlanksAndTabs(s.substr(0, semi));
  size_t pos = semi == std::string_view::npos ? s.size() : semi + 1;
  while (pos < s.size()) {
    while (pos < s.size() &&
           (s[pos] == ' ' || s[pos] == '\t' || s[pos] == ';')) {
      ++pos;
    }
    size_t key_start = pos;
    while (pos < s.size() && s[pos] != '=' && s[pos] != ';') ++pos;
    Param p;
    p.key = AsciiLower(TrimBlanksAndTabs(s.substr(key_start, pos - key_start)));
    if (pos < s.size() && s[pos] == '=') {
      ++pos;
      while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
      if (pos < s.size() && s[pos] == '"') {
        ++pos;
        while (pos < s.size() && s[pos] != '"') {
          // Only \" and \\ are escapes: browsers send Windows paths with
          // bare backslashes.
          if (s[pos] == '\\' && pos + 1 < s.size() &&
              (s[pos + 1] == '"' || s[pos + 1] == '\\')) {
            ++pos;
          }
          p.value += s[pos++];
        }
        if (pos < s.size()) ++pos;  // the closing quote
        while (pos < s.size() && s[pos] != ';') ++pos;
      } else {
        size_t v = pos;
        while (pos < s.size() && s[pos] != ';') ++pos;
        p.value = TrimBlanksAndTabs(s.substr(v, pos - v));
      }
    }
    if (!p.key.empty()) params.push_back(std::move(p));
  }
  return head;
}

const std::string* findParam(const std::vector<Param>& params,
                             std::string_view key) {
  for (const Param& p : params) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

// The value of an RFC 8187 "filename*" parameter (UTF-8''percent-encoded);
// "" when it is not in that form.
std::string decodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return "";
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return "";
  if (!AsciiEqualFold(v.substr(0, q1), "utf-8")) return "";
  // Unlike PercentDecode, a malformed escape is kept as written rather than
  // refusing the whole name.
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && HexValue(v[i + 1]) >= 0 &&
        HexValue(v[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(v[i + 1]) * 16 + HexValue(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The last path element of a file name a browser sent; "/" and "\" both
// separate, since the sender's platform is unknown.
std::string lastPathElement(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return std::string(name);
}

// A temporary file in `dir` that is open for reading and writing by its
// owner only and has no name on disk, so it vanishes with its descriptor
// even when the process is killed.
Result<int> makeTempFile(const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
  }
  std::string tmpl = base + "/quirelle-upload-XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileSystemError("create " + tmpl, errno));
  unlink(tmpl.c_str());
  fchmod(fd, 0600);
  return fd;
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileSystemError("write upload", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// ---- Parts ---------------------------------------------------------------

MultipartPart::~MultipartPart() {
  if (fd_ >= 0) close(fd_);
}

MultipartPart::MultipartPart(MultipartPart&& other) noexcept
    : name_(std::move(other.name_)),
      fileName_(std::move(other.fileName_)),
      isFile_(other.isFile_),
      size_(other.size_),
      memory_(std::move(other.memory_)),
      fd_(std::exchange(other.fd_, -1)) {}

MultipartPart& MultipartPart::operator=(MultipartPart&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    name_ = std::move(other.name_);
    fileName_ = std::move(other.fileName_);
    isFile_ = other.isFile_;
    size_ = other.size_;
    memory_ = std::move(other.memory_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::string> MultipartPart::Read(int64_t limit) const {
  if (size_ > limit) {
    return std::unexpected(
        Error{ErrorKind::kOverLimit, "form part is too large"});
  }
  if (fd_ < 0) return memory_;
  std::string out(static_cast<size_t>(size_), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n =
        pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileSystemError("read upload", errno));
    }
    if (n == 0) {
      return std::unexpected(FileSystemError("read upload", EIO));
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

// ---- Parser --------------------------------------------------------------

std::string MultipartBoundary(std::string_view content_type) {
  std::vector<Param> params;
  std::string_view type = parseParams(content_type, params);
  if (!AsciiEqualFold(type, "multipart/form-data")) return "";
  const std::string* b = findParam(params, "boundary");
  // RFC 2046: 1 to 70 characters, no line breaks.
  if (b == nullptr || b->empty() || b->size() > 70) return "";
  for (char c : *b) {
    if (c == '\r' || c == '\n' || c == '\0') return "";
  }
  return *b;
}

class MultipartParser {
 public:
  MultipartParser(std::string boundary, const BodySource& source,
                  const MultipartLimits& limits)
      // The body is read as if it began with CR LF, so that the first
      // boundary line is found by the same delimiter as every later one.
      : delim_("\r\n--" + boundary),
        source_(source),
        limits_(limits),
        buf_("\r\n"),
        end_(buf_.size()) {}

  Result<std::unique_ptr<MultipartForm>> Run() {
    auto form = std::make_unique<MultipartForm>();
    // Preamble: everything before the first boundary line is ignored.
    bool final = false;
    for (;;) {
      size_t i = view().find(delim_);
      if (i == std::string_view::npos) {
        consume(avail() > delim_.size() ? avail() - delim_.size() + 1 : 0);
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(formError("no boundary"));
        continue;
      }
      consume(i + delim_.size());
      auto end = boundaryEnd(final);
      if (!end) return std::unexpected(end.error());
      if (*end) break;
      // Not a boundary line: look further on.
    }
    while (!final) {
      if (form->parts.size() >= limits_.maxParts) {
        return std::unexpected(
            formError("too many parts", ErrorKind::kOverLimit));
      }
      MultipartPart part;
      if (auto r = readHeaders(part); !r) return std::unexpected(r.error());
      if (auto r = readContent(part, final); !r) {
        return std::unexpected(r.error());
      }
      form->parts.push_back(std::move(part));
    }
    // Epilogue: read and drop the rest, still within the body limit.
    for (;;) {
      consume(avail());
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    return form;
  }

 private:
  std::string_view view() const {
    return std::string_view(buf_.data() + pos_, end_ - pos_);
  }
  size_t avail() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Reads more of the body into the buffer; false at its end. The buffer
  // only grows when it is full, so a sender of tiny pieces costs no more
  // work per byte than one of large pieces.
  Result<bool> fill() {
    if (eof_) return false;
    constexpr size_t kChunk = 64 * 1024;
    if (pos_ > 0 && (pos_ * 2 >= end_ || buf_.size() - end_ < kChunk)) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
    // Never ask for more than one byte past the limit.
    int64_t room = limits_.maxBody + 1 - total_;
    size_t want = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(buf_.size() - end_), std::max<int64_t>(room, 1)));
    auto n = source_(buf_.data() + end_, want);
    if (!n) return std::unexpected(n.error());
    size_t got = std::min(*n, want);
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += got;
    total_ += static_cast<int64_t>(got);
    if (total_ > limits_.maxBody) {
      return std::unexpected(
          formError("body too large", ErrorKind::kOverLimit));
    }
    return true;
  }

  // Ensures `n` bytes are buffered; false when the body ends first.
  Result<bool> need(size_t n) {
    while (avail() < n) {
      auto more = fill();
      if (!more) return more;
      if (!*more) return false;
    }
    return true;
  }

  // Right after a delimiter: "--" ends the form, optional blanks and CR LF
  // begin a part (RFC 2046 section 5.1.1). Consumes the line and returns
  // true for either; returns false, consuming nothing, when the delimiter
  // was only a look-alike inside content.
  Result<bool> boundaryEnd(bool& final) {
    auto have = need(2);
    if (!have) return have;
    if (!*have) return std::unexpected(formError("truncated"));
    if (view().substr(0, 2) == "--") {
      consume(2);
      final = true;
      return true;
    }
    // Transport padding: at most a few blanks before the line end.
    constexpr size_t kMaxPadding = 256;
    size_t i = 0;
    for (;;) {
      auto more = need(i + 2);
      if (!more) return more;
      if (!*more) return std::unexpected(formError("truncated"));
      char c = view()[i];
      if (c == ' ' || c == '\t') {
        if (++i > kMaxPadding) return false;
        continue;
      }
      if (view().substr(i, 2) == "\r\n") {
        consume(i + 2);
        return true;
      }
      return false;
    }
  }

  Result<void> readHeaders(MultipartPart& part) {
    size_t end;
    size_t skip;
    for (;;) {
      if (view().substr(0, 2) == "\r\n") {  // no header lines at all
        end = 0;
        skip = 2;
        break;
      }
      size_t i = view().find("\r\n\r\n");
      if (i != std::string_view::npos) {
        if (i + 2 > limits_.maxHeaderBytes) {
          return std::unexpected(
              formError("part header too large", ErrorKind::kOverLimit));
        }
        end = i + 2;
        skip = i + 4;
        break;
      }
      if (avail() > limits_.maxHeaderBytes + 2) {
        return std::unexpected(
            formError("part header too large", ErrorKind::kOverLimit));
      }
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(formError("truncated"));
    }
    std::string_view block = view().substr(0, end);
    // Unfold continuation lines (obsolete, but still sent by some clients).
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < block.size()) {
      size_t eol = block.find("\r\n", start);
      std::string_view line = block.substr(start, eol - start);
      start = eol + 2;
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t') &&
          !lines.empty()) {
        lines.back() += ' ';
        lines.back() += TrimBlanksAndTabs(line);
      } else {
        lines.emplace_back(line);
      }
    }
    for (const std::string& line : lines) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) {
        return std::unexpected(formError("malformed part header"));
      }
      if (!AsciiEqualFold(
              TrimBlanksAndTabs(std::string_view(line).substr(0, colon)),
              "content-disposition")) {
        continue;
      }
      std::vector<Param> params;
      parseParams(std::string_view(line).substr(colon + 1), params);
      if (const std::string* n = findParam(params, "name")) part.name_ = *n;
      std::string file;
      if (const std::string* f = findParam(params, "filename*")) {
        file = decodeExtValue(*f);
      }
      if (file.empty()) {
        if (const std::string* f = findParam(params, "filename")) file = *f;
      }
      part.isFile_ = !file.empty();
      part.fileName_ = lastPathElement(file);
    }
    memUsed_ += static_cast<int64_t>(part.name_.size() + part.fileName_.size());
    if (memUsed_ > limits_.maxMemory) {
      return std::unexpected(
          formError("too much form data", ErrorKind::kOverLimit));
    }
    consume(skip);
    return {};
  }

  Result<void> append(MultipartPart& part, std::string_view data) {
    if (data.empty()) return {};
    part.size_ += static_cast<int64_t>(data.size());
    if (part.fd_ < 0 &&
        memUsed_ + static_cast<int64_t>(data.size()) > limits_.maxMemory) {
      // Over the memory budget: this part moves to a temporary file.
      auto fd = makeTempFile(limits_.tempDir);
      if (!fd) return std::unexpected(fd.error());
      part.fd_ = *fd;
      memUsed_ -= static_cast<int64_t>(part.memory_.size());
      auto w = writeAll(part.fd_, part.memory_);
      std::string().swap(part.memory_);
      if (!w) return w;
    }
    if (part.fd_ >= 0) {
      // Collected into large writes: the body may arrive in tiny pieces.
      spill_ += data;
      if (spill_.size() < kSpillChunk) return {};
      return flushSpill(part);
    }
    part.memory_ += data;
    memUsed_ += static_cast<int64_t>(data.size());
    return {};
  }

  Result<void> flushSpill(MultipartPart& part) {
    if (part.fd_ < 0 || spill_.empty()) return {};
    auto w = writeAll(part.fd_, spill_);
    spill_.clear();
    return w;
  }

  Result<void> readContent(MultipartPart& part, bool& final) {
    for (;;) {
      size_t i = view().find(delim_);
      if (i == std::string_view::npos) {
        // Everything but a possible start of the delimiter is content.
        size_t keep = std::min(avail(), delim_.size() - 1);
        size_t n = avail() - keep;
        if (auto r = append(part, view().substr(0, n)); !r) return r;
        consume(n);
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(formError("truncated"));
        continue;
      }
      if (auto r = append(part, view().substr(0, i)); !r) return r;
      consume(i + delim_.size());
      auto end = boundaryEnd(final);
      if (!end) return std::unexpected(end.error());
      if (*end) return flushSpill(part);
      // A look-alike is content. No real delimiter can begin inside it,
      // since a boundary holds no CR LF.
      if (auto r = append(part, delim_); !r) return r;
    }
  }

  static constexpr size_t kSpillChunk = 64 * 1024;

  const std::string delim_;
  const BodySource& source_;
  const MultipartLimits& limits_;
  std::string buf_;  // bytes [pos_, end_) are read and not yet consumed
  size_t end_;
  size_t pos_ = 0;
  bool eof_ = false;
  int64_t total_ = 0;
  int64_t memUsed_ = 0;
  std::string spill_;  // content of the spilled part not yet written
};

Result<std::unique_ptr<MultipartForm>> ParseMultipart(
    std::string_view content_type, const BodySource& source,
    const MultipartLimits& limits) {
  std::string boundary = MultipartBoundary(content_type);
  if (boundary.empty()) {
    return std::unexpected(formError("not multipart/form-data"));
  }
  MultipartParser parser(std::move(boundary), source, limits);
  return parser.Run();
}

}  // namespace quirelle
