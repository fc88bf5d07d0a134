// Writes a synthetic notes folder for benchmarks: make_vault DIR [N].
// N notes (default 10,000) of about 5 KB each in nested folders, with wiki
// links between them, tags, headings, lists, task boxes, tables, quotes and
// some fenced code. The same arguments always give the same files.
// g++ 12 warns wrongly about `"text" + std::string` at -O2 (GCC bug
// 105651); this generator builds many strings that way.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A small deterministic generator, so the folder is the same on every
// machine and library version.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

 private:
  uint64_t s_;
};

const char* const kSyllables[] = {
    "ka", "lo", "mi", "ne", "ra", "to", "su", "vi", "de", "an", "or", "el",
    "ba", "ti", "mo", "pe", "qu", "ri", "sa", "un", "ve", "xo", "ya", "ze"};

const char* const kCommon[] = {
    "the",    "and",    "note",   "plan",    "meeting", "project", "idea",
    "review", "draft",  "week",   "goal",    "budget",  "team",    "design",
    "search", "server", "client", "release", "test",    "data",    "report",
    "with",   "for",    "from",   "about",   "into",    "after",   "before",
    "café",   "Straße", "ёлка",   "naïve",   "über",    "résumé",  "日本語"};

const char* const kTopTags[] = {"project", "area",    "idea",   "todo",
                                "ref",     "meeting", "person", "book"};

std::string word(Rng& rng) {
  if (rng.chance(45)) return kCommon[rng.below(std::size(kCommon))];
  std::string w;
  size_t n = 1 + rng.below(3);
  for (size_t i = 0; i < n; ++i)
    w += kSyllables[rng.below(std::size(kSyllables))];
  return w;
}

std::string capitalised(std::string w) {
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z')
    w[0] = static_cast<char>(w[0] - 32);
  return w;
}

std::string tag(Rng& rng) {
  std::string t = kTopTags[rng.below(std::size(kTopTags))];
  if (rng.chance(50)) t += "/" + word(rng);
  return t;
}

struct NoteName {
  std::string folder;  // "" or "A/B"
  std::string title;
};

std::string sentence(Rng& rng, const std::vector<NoteName>& notes) {
  std::string s = capitalised(word(rng));
  size_t n = 6 + rng.below(12);
  for (size_t i = 0; i < n; ++i) {
    s += ' ';
    if (rng.below(1000) < 15) {  // about ten links in a note of 5 KB
      const NoteName& target = notes[rng.below(notes.size())];
      if (rng.chance(15) && !target.folder.empty()) {
        s += "[[" + target.folder + "/" + target.title + "]]";
      } else if (rng.chance(20)) {
        s += "[[" + target.title + "#Summary|" + word(rng) + "]]";
      } else {
        s += "[[" + target.title + "]]";
      }
    } else if (rng.below(1000) < 6) {
      s += "#" + tag(rng);
    } else if (rng.chance(3)) {
      s += "**" + word(rng) + "**";
    } else if (rng.chance(2)) {
      s += "`" + word(rng) + "`";
    } else {
      s += word(rng);
    }
  }
  return s + ".";
}

std::string body(Rng& rng, const std::vector<NoteName>& notes,
                 const NoteName& self, size_t target_size) {
  std::string b = "# " + self.title + "\n\n";
  b += "#" + tag(rng) + " #" + tag(rng) + "\n\n";
  b += "## Summary\n\n";
  while (b.size() < target_size) {
    switch (rng.below(10)) {
      case 0: {  // list with task boxes
        size_t n = 3 + rng.below(5);
        for (size_t i = 0; i < n; ++i) {
          b += rng.chance(40) ? (rng.chance(50) ? "- [ ] " : "- [x] ") : "- ";
          b += sentence(rng, notes) + "\n";
        }
        b += "\n";
        break;
      }
      case 1: {  // table
        b += "| Item | Owner | Status |\n|---|:---:|---:|\n";
        size_t n = 2 + rng.below(4);
        for (size_t i = 0; i < n; ++i) {
          b += "| " + word(rng) + " | " + capitalised(word(rng)) + " | " +
               std::to_string(rng.below(100)) + "% |\n";
        }
        b += "\n";
        break;
      }
      case 2:  // fenced code with things that look like links and tags
        if (rng.chance(50)) {
          b += "```cpp\n// [[Not a link]] #not-a-tag\nint main() { return " +
               std::to_string(rng.below(10)) + "; }\n```\n\n";
          break;
        }
        [[fallthrough]];
      case 3:
        b += "## " + capitalised(word(rng)) + " " + word(rng) + "\n\n";
        break;
      case 4:
        b += "> " + sentence(rng, notes) + "\n\n";
        break;
      default: {
        size_t n = 2 + rng.below(4);
        for (size_t i = 0; i < n; ++i) {
          if (i) b += ' ';
          b += sentence(rng, notes);
        }
        b += "\n\n";
      }
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_vault DIR [N]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 10000;
  if (count <= 0) {
    std::fprintf(stderr, "make_vault: N must be positive\n");
    return 2;
  }

  Rng rng(20260307);
  // Folders: a quarter of the notes at the top, the rest up to three deep.
  std::vector<std::string> folders = {""};
  for (int a = 0; a < 8; ++a) {
    std::string top = capitalised(word(rng)) + " " + std::to_string(a);
    folders.push_back(top);
    for (int b = 0; b < 4; ++b) {
      std::string mid = top + "/" + capitalised(word(rng));
      folders.push_back(mid);
      if (b < 2) folders.push_back(mid + "/" + std::to_string(2020 + b));
    }
  }
  std::vector<NoteName> notes;
  notes.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    NoteName n;
    n.folder = rng.chance(25) ? "" : folders[1 + rng.below(folders.size() - 1)];
    // The number keeps titles unique; some titles repeat across folders to
    // exercise the resolution preference.
    long number = rng.chance(5) ? i % 50 : i;
    n.title =
        capitalised(word(rng)) + " " + word(rng) + " " + std::to_string(number);
    notes.push_back(std::move(n));
  }

  std::error_code ec;
  int64_t total = 0;
  long written = 0;
  for (const NoteName& n : notes) {
    std::filesystem::path folder = n.folder.empty() ? dir : dir / n.folder;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      std::fprintf(stderr, "make_vault: %s: %s\n", folder.c_str(),
                   ec.message().c_str());
      return 1;
    }
    std::filesystem::path file = folder / (n.title + ".md");
    if (std::filesystem::exists(file, ec)) continue;  // a repeated title
    size_t size = 3000 + rng.below(4000);             // 5 KB on average
    std::string text = body(rng, notes, n, size);
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr ||
        std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "make_vault: %s: %s\n", file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    total += static_cast<int64_t>(text.size());
    ++written;
  }
  std::printf("%ld notes, %lld bytes in %s\n", written,
              static_cast<long long>(total), dir.c_str());
  return 0;
}
