// Renders arbitrary bytes and checks that the HTML holds only the
// renderer's own markup: every "<" opens one of its tags, every attribute
// value is quoted and holds no quote or angle bracket, and no ">", quote or
// apostrophe of the note stands outside a tag unescaped, no formula holds
// markup, and the HTML stays within a fixed multiple of the text. Short
// inputs are also rendered with the plain forward searches and must give
// the same HTML.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "markdown.h"
#include "text.h"

namespace {

using quirelle::Renderer;

const std::set<std::string_view>& ownTags() {
  static const std::set<std::string_view> tags = {
      "p",     "br",    "h1",    "h2",         "h3", "h4", "h5", "h6",
      "hr",    "pre",   "code",  "blockquote", "ul", "ol", "li", "input",
      "table", "thead", "tbody", "tr",         "th", "td", "em", "strong",
      "del",   "a",     "img",   "span",       "div"};
  return tags;
}

[[noreturn]] void fail(const char* why, std::string_view html, size_t at) {
  std::fprintf(stderr, "%s at %zu: %.*s\n", why, at,
               static_cast<int>(std::min<size_t>(80, html.size() - at)),
               html.data() + at);
  std::abort();
}

void checkMarkup(std::string_view html) {
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>' || c == '"' || c == '\'') fail("unescaped character", html, i);
    if (c != '<') {
      ++i;
      continue;
    }
    size_t start = i++;
    if (i < html.size() && html[i] == '/') ++i;
    size_t name = i;
    while (i < html.size() && std::isalnum(static_cast<unsigned char>(html[i])))
      ++i;
    if (!ownTags().contains(html.substr(name, i - name)))
      fail("foreign tag", html, start);
    // Attributes: name="value" or a bare name, separated by one space.
    while (i < html.size() && html[i] == ' ') {
      ++i;
      size_t attr = i;
      while (i < html.size() &&
             (std::isalpha(static_cast<unsigned char>(html[i])) ||
              html[i] == '-')) {
        ++i;
      }
      if (i == attr) fail("empty attribute name", html, start);
      if (i < html.size() && html[i] == '=') {
        if (++i >= html.size() || html[i] != '"')
          fail("unquoted value", html, start);
        size_t close = html.find('"', i + 1);
        if (close == std::string_view::npos) fail("open value", html, start);
        std::string_view value = html.substr(i + 1, close - i - 1);
        if (value.find_first_of("<>'") != std::string_view::npos) {
          fail("markup in value", html, start);
        }
        i = close + 1;
      }
    }
    if (i >= html.size() || html[i] != '>')
      fail("unterminated tag", html, start);
    ++i;
  }
}

// A formula is text for the page to typeset: nothing inside it is markup.
void checkMath(std::string_view html) {
  for (std::string_view open : {"<span class=\"math", "<div class=\"math\">"}) {
    for (size_t at = html.find(open); at != std::string_view::npos;
         at = html.find(open, at + 1)) {
      size_t body = html.find('>', at) + 1;
      size_t next = html.find('<', body);
      std::string_view close = open[1] == 's' ? "</span>" : "</div>";
      if (html.substr(next, close.size()) != close) {
        fail("markup inside a formula", html, at);
      }
    }
  }
}

// Link targets reach the callbacks percent-decoded, so they may hold any
// byte; like the program's own callbacks, these escape what is not ASCII.
std::string escapeHigh(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    out += hex;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Renderer r;
  // Callbacks that hand note text back, so their results must be escaped.
  r.Resolve = [](const std::string& t) {
    return std::pair<std::string, bool>(t, t.size() % 2 == 0);
  };
  r.NoteHref = [](const std::string& id, const std::string& h) {
    return escapeHigh(id) + "#" + h;
  };
  r.MissingHref = [](const std::string& t) { return "new:" + t; };
  r.TagHref = [](const std::string& t) { return "tag:" + t; };
  r.FileSrc = [](const std::string& p) { return "file:" + escapeHigh(p); };
  r.Dir = size % 3 == 0 ? "" : "a/b";
  std::string html = r.Render(text);
  checkMarkup(html);
  checkMath(html);
  // The largest expansion per byte is a row of one "|" padded under a wide
  // centered header, about 60 bytes; anything far beyond is a blow-up.
  if (html.size() > 100 * size + 256) {
    std::fprintf(stderr, "HTML of %zu bytes for %zu bytes of text\n",
                 html.size(), size);
    std::abort();
  }
  if (quirelle::IsValidUtf8(text) && !quirelle::IsValidUtf8(html)) {
    std::fprintf(stderr, "invalid UTF-8 output\n");
    std::abort();
  }
  using quirelle::MarkdownSearch;
  quirelle::SetMarkdownSearchMode(MarkdownSearch::kIndexed);
  std::string indexed = r.Render(text);
  quirelle::SetMarkdownSearchMode(MarkdownSearch::kAuto);
  if (indexed != html) {
    std::fprintf(stderr, "indexed and automatic searches differ\n");
    std::abort();
  }
  if (size <= 512) {
    quirelle::SetMarkdownSearchMode(MarkdownSearch::kPlain);
    std::string plain = r.Render(text);
    quirelle::SetMarkdownSearchMode(MarkdownSearch::kAuto);
    if (plain != html) {
      std::fprintf(stderr, "indexed and plain searches differ\n");
      std::abort();
    }
  }
  return 0;
}
