// Imports arbitrary bytes as a ZIP archive into a fresh notes folder and
// checks what the import promises: no file outside the notes folder, no
// link created, no temporary file left, every report line accounted for.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "notes_archive.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;

// parent/notes, made once and removed at exit; emptied before every input.
// Never destroyed, so the exit handler can still use it.
const fs::path& parentDir() {
  static const fs::path* dir = [] {
    std::string tmpl =
        (fs::temp_directory_path() / "quirelle-archive-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return new fs::path(tmpl);
  }();
  static const bool cleanup = [] {
    atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& parent = parentDir();
  fs::path root = parent / "notes";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  auto store = quirelle::OpenStore(root);
  if (!store) abort();

  quirelle::ImportLimits limits;
  limits.maxEntries = 64;
  limits.maxBytes = 1 << 20;
  limits.maxEntrySize = 256 * 1024;
  quirelle::ImportReport report;
  quirelle::importZip(
      **store, "fuzz.zip",
      std::string_view(reinterpret_cast<const char*>(data), size), report,
      limits);

  // Only the notes folder beside nothing else.
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (e.path().filename() != "notes") abort();
  }
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) abort();
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) abort();  // no hidden or temporary file
    if (it->is_regular_file(ec)) ++files;
  }
  if (files != report.imported.size()) abort();
  if (static_cast<int64_t>(report.imported.size()) > limits.maxEntries) abort();
  return 0;
}
