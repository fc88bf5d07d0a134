// The browser client's files (web/), compiled into the program at build time.
#pragma once

#include <span>
#include <string_view>

namespace quirelle {

struct WebFile {
  std::string_view name;  // file name inside web/, e.g. "app.js"
  std::string_view data;  // the file's bytes
};

// Every embedded client file; the data lives for the whole process.
std::span<const WebFile> WebFiles();

}  // namespace quirelle
