// A streaming reader of "multipart/form-data" request bodies (RFC 7578):
// pulls the body from a source, splits it into parts, keeps small parts in
// memory and spills the rest to unnamed temporary files, within a limit on
// the whole body. The HTTP connection and the meaning of the fields are the
// caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quirelle {

// Pulls the next bytes of the body into `buf` (at most `cap`); 0 at the end
// of the body, an error when the connection failed.
using BodySource = std::function<Result<size_t>(char* buf, size_t cap)>;

struct MultipartLimits {
  // The most bytes of body read; one more is an error.
  int64_t maxBody = 200LL * 1024 * 1024;
  // The most part content held in memory at once, over all parts; the rest
  // goes to temporary files.
  int64_t maxMemory = 32LL * 1024 * 1024;
  // The largest header block of one part.
  size_t maxHeaderBytes = 16 * 1024;
  // The most parts of one form.
  size_t maxParts = 10000;
  // Where temporary files are made; "" for the system's temporary folder
  // ($TMPDIR, else /tmp).
  std::string tempDir;
};

// One part of a form. Holds its content in memory or in a temporary file
// that has no name on disk and disappears when the form is destroyed.
class MultipartPart {
 public:
  MultipartPart() = default;
  ~MultipartPart();
  MultipartPart(MultipartPart&& other) noexcept;
  MultipartPart& operator=(MultipartPart&& other) noexcept;
  MultipartPart(const MultipartPart&) = delete;
  MultipartPart& operator=(const MultipartPart&) = delete;

  // The form field name (Content-Disposition name=), "" when absent.
  const std::string& name() const { return name_; }
  // The file name reduced to its last path element ("/" and "\" both
  // separate), "" when the part carries no file.
  const std::string& fileName() const { return fileName_; }
  // True when Content-Disposition gave a non-empty filename.
  bool isFile() const { return isFile_; }
  // The content's length in bytes.
  int64_t size() const { return size_; }
  // Whether the content lies in a temporary file.
  bool spilled() const { return fd_ >= 0; }

  // The whole content; kOverLimit when it is longer than `limit`, a
  // file-system error when the temporary file cannot be read.
  Result<std::string> Read(int64_t limit) const;

 private:
  friend class MultipartParser;

  std::string name_;
  std::string fileName_;
  bool isFile_ = false;
  int64_t size_ = 0;
  std::string memory_;  // the content when not spilled
  int fd_ = -1;         // the temporary file when spilled
};

// A parsed form: its parts in the order they stand in the body.
struct MultipartForm {
  std::vector<MultipartPart> parts;
};

// The boundary parameter of a "multipart/form-data" Content-Type value
// (quoted or not); "" when the value is not multipart/form-data or has no
// usable boundary.
std::string MultipartBoundary(std::string_view content_type);

// Reads the whole body from `source` and splits it into parts. Errors, each
// with a short text: kBadInput when the body is not multipart/form-data, has
// no boundary, is truncated or lacks the final boundary; kOverLimit for a
// body, a part header block or a number of parts over the limits; the
// source's own error; kFileSystem when a temporary file cannot be written. On
// error every temporary file made so far is gone.
Result<std::unique_ptr<MultipartForm>> ParseMultipart(
    std::string_view content_type, const BodySource& source,
    const MultipartLimits& limits = {});

}  // namespace quirelle
