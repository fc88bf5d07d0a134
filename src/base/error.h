// The error model shared by every module: a kind that code branches on and
// a message for people. Functions that can fail return Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quirelle {

enum class ErrorKind {
  // The note store's five kinds, each with its fixed text (MakeError).
  kBadPath,   // "invalid note path"
  kNotFound,  // "note not found"
  kConflict,  // "note changed on disk"
  kExists,    // "note already exists"
  kTooLarge,  // "note is too large"
  // A file or folder operation failed; the message carries the platform's
  // own text, unchanged.
  kFileSystem,
  // Another facility of the system failed: sockets, processes, events. The
  // message carries the platform's text.
  kSystem,
  // Input from outside is malformed: a form, an archive, a setting.
  kBadInput,
  // Input from outside is larger than its limit.
  kOverLimit,
  // The other end of a connection went away or stopped sending.
  kDisconnected,
  // The archive library could not write an archive.
  kArchive,
};

struct Error {
  ErrorKind kind;
  std::string message;  // for people; code branches on `kind` only
};

template <typename T>
using Result = std::expected<T, Error>;

// The fixed error of one of the five store kinds, with its fixed text.
Error MakeError(ErrorKind kind);

// A file-system error carrying the platform's text for `err` (an errno
// value), e.g. "open Work/Plan.md: Permission denied".
Error FileSystemError(std::string_view what, int err);

// The same for a failure of a system facility other than files, e.g.
// "accept: Too many open files".
Error SystemError(std::string_view what, int err);

// The platform's text for the errno value `err` ("Permission denied").
// Safe from any thread.
std::string ErrnoText(int err);

}  // namespace quirelle
