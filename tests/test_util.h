// Small helpers shared by the tests: a fresh temporary folder per test,
// whole-file reads and writes, and repeated text.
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

// `s` written `n` times one after the other.
inline std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace quirelle::testing
