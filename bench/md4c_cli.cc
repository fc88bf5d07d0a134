// The reference for bench/http_bench.sh: a whole process that renders one
// Markdown file to HTML on standard output with md4c, in the dialect
// render_bench gives it. Usage: md4c_cli FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

// md4c's HTML renderer; its package ships the library without the header.
extern "C" int md_html(const char* input, unsigned size,
                       void (*output)(const char*, unsigned, void*),
                       void* userdata, unsigned parser_flags,
                       unsigned renderer_flags);
// Tables, strikethrough, task lists, autolinks, wiki links, no raw HTML.
constexpr unsigned kMd4cFlags = 0x0100 | 0x0200 | 0x0800 | 0x0004 | 0x0008 |
                                0x0400 | 0x2000 | 0x0020 | 0x0040;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: md4c_cli FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  int r = md_html(
      text.data(), static_cast<unsigned>(text.size()),
      [](const char* s, unsigned n, void*) { std::fwrite(s, 1, n, stdout); },
      nullptr, kMd4cFlags, 0);
  return r == 0 ? 0 : 1;
}
