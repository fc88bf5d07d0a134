/*
 * Builds Error values in two ways: MakeError looks up a fixed text by kind, while FileSystemError
 * and SystemError share one helper that joins the caller's text with the platform's text for an
 * errno value.
 */
#include "error.h"

#include <string.h>

#include <string>
#include <utility>

namespace quirelle {
namespace {

Error withPlatformText(ErrorKind kind, std::string_view what, int err) {
  std::string message(what);
  // An empty `what` yields the platform's text alone, without a leading ": ".
  if (!message.empty()) message += ": ";
  message += ErrnoText(err);
  return {kind, std::move(message)};
}

}  // namespace

// The returned string copies the text before `buf` goes out of scope.
std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, not always in `buf`.
  return strerror_r(err, buf, sizeof buf);
}

Error MakeError(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBadPath:
      return {kind, "invalid note path"};
    case ErrorKind::kNotFound:
      return {kind, "note not found"};
    case ErrorKind::kConflict:
      return {kind, "note changed on disk"};
    case ErrorKind::kExists:
      return {kind, "note already exists"};
    case ErrorKind::kTooLarge:
      return {kind, "note is too large"};
    case ErrorKind::kFileSystem:
      return {kind, "file system error"};
    case ErrorKind::kSystem:
      return {kind, "system error"};
    case ErrorKind::kBadInput:
      return {kind, "malformed input"};
    case ErrorKind::kOverLimit:
      return {kind, "input is too large"};
    case ErrorKind::kDisconnected:
      return {kind, "connection lost"};
    case ErrorKind::kArchive:
      return {kind, "archive error"};
  }
  // Reached only by a value outside the enumerators; the error keeps that kind, so code branching
  // on it must not expect kFileSystem here.
  return {kind, "file system error"};
}

Error FileSystemError(std::string_view what, int err) {
  return withPlatformText(ErrorKind::kFileSystem, what, err);
}

Error SystemError(std::string_view what, int err) {
  return withPlatformText(ErrorKind::kSystem, what, err);
}

}  // namespace quirelle
