// Answering a request for an attachment, a file in the notes folder, in
// four steps that the /files/ handler chains: checking the request path,
// opening the file without leaving the folder, deciding the answer from the
// conditional and range headers, and streaming the bytes. The path check
// and the decision are pure; the picture types are the handler's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"
#include "http_parse.h"

namespace quirelle {

// The relative path that an attachment request names: `request_path` after
// its "/files/" prefix. Nothing when that path is empty, holds a control
// character (C0, DEL or C1 in UTF-8), a backslash or a colon, is changed by
// lexical cleaning, or has an empty segment or one beginning with "." (no
// "..", no hidden file or folder, no trash). Whether it names a picture is
// left to the caller.
std::optional<std::string_view> AttachmentPath(std::string_view request_path);

// A regular file open for reading, with the size and whole-second
// modification time it had when opened; closed when destroyed.
class OpenedFile {
 public:
  OpenedFile(int fd, uint64_t size, int64_t mtime)
      : fd_(fd), size_(size), mtime_(mtime) {}
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  int64_t mtime() const { return mtime_; }

 private:
  int fd_;
  uint64_t size_;
  int64_t mtime_;
};

// Opens `root` + "/" + `rel` (a path AttachmentPath gave) for reading.
// Links are followed, but the path they resolve to must lie within `root`,
// and so must the file actually opened (a folder swapped for a link between
// the check and the open would lead elsewhere). Only a regular file is
// taken; a named pipe does not block the open. Nothing when any step fails.
std::optional<OpenedFile> OpenInside(const std::string& root,
                                     std::string_view rel);

// How a request for a file is answered.
struct FileAnswer {
  // 200 with the whole file, 206 with one range of it, 304 (not modified)
  // or 412 (precondition failed) without a body, 416 when no requested
  // range overlaps the file.
  int status = 200;
  // The bytes sent for 200 and 206.
  ByteRange bytes;
};

// Decides the answer to `req` for a file of `size` bytes last modified at
// `mtime` (whole seconds), from its If-None-Match, If-Unmodified-Since,
// If-Modified-Since, Range and If-Range headers (RFC 9110, 13.2.2 and 14).
// No entity tags are sent, so any If-None-Match leaves the dates
// unexamined; If-Modified-Since and Range count only for GET and HEAD; a
// Range whose If-Range is not the file's date, and a Range of several
// ranges, are answered with the whole file.
FileAnswer DecideFileAnswer(const HttpRequest& req, uint64_t size,
                            int64_t mtime);

// Writes `bytes` of `file` as the body of `res`, whose contentLength the
// caller has set to bytes.length. When the file ends or fails before that,
// the connection is marked to close: the promised length cannot be kept.
// Stops early when the client is gone.
void StreamFile(const OpenedFile& file, ByteRange bytes, HttpResponse& res);

}  // namespace quirelle
