// The command line of the program, its default notes folder and the
// system's opener for the browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quirelle {

struct Options {
  std::string dir;
  int64_t port = 0;
  // Where earlier versions of notes are kept: "" for the default folder,
  // "off" for nowhere.
  std::string history;
  bool noBrowser = false;
  bool version = false;
};

// The outcome of parsing the command line. When `exitCode` is set the
// program prints `out` on standard output and `err` on standard error and
// ends with that code (0 after -h, 2 after a malformed command line).
struct ParsedArgs {
  Options options;
  std::optional<int> exitCode;
  std::string out;
  std::string err;
};

// The default notes folder: $QUIRELLE_DIR when set and not empty, else
// "<home>/Quirelle", else the relative folder "Quirelle".
std::string defaultDir();

// The usage listing, every option with its help text and default.
std::string Usage(std::string_view default_dir);

// Parses the arguments after the program name. Options take one or two
// dashes, a value after "=" or as the next argument; switches accept
// "=true" and "=false". Parsing stops at the first non-option or after "--".
ParsedArgs ParseArgs(const std::vector<std::string>& args,
                     std::string_view default_dir);

// Starts the system's opener for `url` without waiting for it; fails only
// when the opener cannot be started. Its outcome is never observed. The
// address ends up in the arguments of the opener and of the browser it
// starts, which every local user can read: it must carry no secret (see
// WriteOpenerPage).
Result<void> openBrowser(const std::string& url);

// Writes a small page that sends the browser on to `url`, and returns its
// path, for openBrowser: the address with its login code then stays out of
// every process's arguments. The page lies in a new folder that only this
// user may enter, in $XDG_RUNTIME_DIR when set, else in $TMPDIR or /tmp.
// `url` must need no escaping in HTML (letters, digits and ":/?=.-").
Result<std::string> WriteOpenerPage(std::string_view url);

// Removes the page of WriteOpenerPage and its folder; nothing when gone.
void RemoveOpenerPage(const std::string& path);

}  // namespace quirelle
