// Small helpers shared by the tests: a fresh temporary folder per test and
// whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quirelle::testing {

// A new empty folder below the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / rel
  std::filesystem::path operator/(std::string_view rel) const {
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

// Writes `data` to `path`, creating missing folders.
void WriteFile(const std::filesystem::path& path, std::string_view data);

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace quirelle::testing
