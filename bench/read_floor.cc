// The floor of start-up: what any program that answers from memory must do
// before it can answer. Walks a notes folder (hidden folders and files left
// out, as the scan leaves them) and reads every Markdown file into a fresh
// buffer of its own on two threads, keeping them all, then prints the
// number of files, their bytes and the seconds it took. bench/startup_bench.sh
// reports the program's start-up beside it.
//
// Usage: read_floor DIR
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void walk(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = dir + "/" + name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : 0;
    }
    if (type == DT_DIR) {
      walk(path, files);
    } else if (type == DT_REG && name.size() > 3 &&
               name.compare(name.size() - 3, 3, ".md") == 0) {
      files.push_back(path);
    }
  }
  closedir(d);
}

// One file's bytes in a buffer of its own, or an empty one.
std::unique_ptr<char[]> readFile(const std::string& path, size_t& size) {
  size = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  std::unique_ptr<char[]> bytes;
  if (fstat(fd, &st) == 0) {
    bytes = std::make_unique_for_overwrite<char[]>(
        static_cast<size_t>(st.st_size) + 1);
    while (size < static_cast<size_t>(st.st_size)) {
      const ssize_t n =
          read(fd, bytes.get() + size, static_cast<size_t>(st.st_size) - size);
      if (n <= 0) break;
      size += static_cast<size_t>(n);
    }
  }
  close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> files;
  walk(argv[1], files);
  std::vector<std::unique_ptr<char[]>> kept(files.size());
  std::vector<size_t> sizes(files.size());
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      kept[i] = readFile(files[i], sizes[i]);
    }
  };
  std::thread other(reader);
  reader();
  other.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  size_t bytes = 0;
  for (size_t s : sizes) bytes += s;
  std::printf("%zu files, %zu bytes, %.3f s\n", files.size(), bytes, seconds);
  return 0;
}
