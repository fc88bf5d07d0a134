// Block rendering: the block loop over a note's lines (fenced code, math
// blocks, headings, thematic breaks, quotes, lists, tables, paragraphs), lists
// and tables, anchors and escaping. Inline text is markdown_inline.cc's.
//
// Lines are matched by small hand-written matchers that accept exactly what
// the block patterns accept (the tests compare them on generated lines):
// they run on every line of every note rendered, and they see an invalid
// UTF-8 byte as one character that is neither a letter, a digit nor a
// space, without copying the line.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <system_error>
#include <thread>

#include "markdown.h"
#include "markdown_fences.h"
#include "markdown_index.h"
#include "markdown_math.h"
#include "text.h"

namespace quirelle {

namespace {

constexpr size_t npos = std::string_view::npos;
using Lines = std::span<const std::string_view>;

// The first position at or after `i` that does not hold a blank. Nested
// quotes and list items hand their lines down without the indentation they
// strip, so a line indented by hundreds of blanks is skipped once per level:
// eight bytes at a time keeps that cheap.
size_t skipBlanks(std::string_view s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kBlanks = 0x2020202020202020ull;
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      w ^= kBlanks;
      if (w != 0) return i + std::countr_zero(w) / 8;
      i += 8;
    }
  }
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

bool isBlank(std::string_view line) {
  size_t k = skipBlanks(line, 0);
  while (k < line.size() &&
         (line[k] == ' ' || (line[k] >= '\t' && line[k] <= '\r')))
    ++k;
  if (k == line.size()) return true;
  if (static_cast<unsigned char>(line[k]) < 0x80) return false;
  return TrimSpace(line.substr(k)).empty();
}

std::string_view trimLeadingSpaces(std::string_view s) {
  return s.substr(skipBlanks(s, 0));
}

// The block patterns run on a copy in which each invalid UTF-8 byte is one
// byte that is not a letter, digit or space; offsets stay the same.
struct Masked {
  std::string masked;
  explicit Masked(std::string_view line) : masked(MaskInvalidUtf8(line)) {}
  std::string_view in(std::string_view line, re2::StringPiece group) const {
    return line.substr(group.data() - masked.data(), group.size());
  }
};

bool matchFenceRE(std::string_view line, std::string_view* marker,
                  std::string_view* info) {
  Masked m(line);
  re2::StringPiece g[3];
  if (!fencePattern().Match(m.masked, 0, m.masked.size(), RE2::UNANCHORED, g,
                            3)) {
    return false;
  }
  if (marker) *marker = m.in(line, g[1]);
  if (info) *info = m.in(line, g[2]);
  return true;
}

bool matchHeadingRE(std::string_view line, int* level, std::string_view* text) {
  Masked m(line);
  re2::StringPiece g[3];
  if (!headingPattern().Match(m.masked, 0, m.masked.size(), RE2::UNANCHORED, g,
                              3)) {
    return false;
  }
  if (level) *level = static_cast<int>(g[1].size());
  if (text) *text = m.in(line, g[2]);
  return true;
}

// ^ {0,3}(```+|~~~+)[ \t]*([^`\s]*)
bool matchFence(std::string_view line, std::string_view* marker,
                std::string_view* info) {
  if (gSearchMode == MarkdownSearch::kPlain)
    return matchFenceRE(line, marker, info);
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return false;
  char c = line[i];
  size_t start = i;
  while (i < line.size() && line[i] == c) ++i;
  if (i - start < 3) return false;
  if (marker) *marker = line.substr(start, i - start);
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t info_start = i;
  while (i < line.size()) {
    char b = line[i];
    if (b == '`' || b == ' ' || b == '\t' || b == '\n' || b == '\f' ||
        b == '\r') {
      break;
    }
    ++i;
  }
  if (info) *info = line.substr(info_start, i - info_start);
  return true;
}

// ^(#{1,6})[ \t]+(.*?)[ \t#]*$
bool matchHeading(std::string_view line, int* level, std::string_view* text) {
  if (gSearchMode == MarkdownSearch::kPlain)
    return matchHeadingRE(line, level, text);
  size_t n = 0;
  while (n < line.size() && n < 7 && line[n] == '#') ++n;
  if (n == 0 || n > 6) return false;
  size_t i = n;
  if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t end = line.size();
  while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t' ||
                     line[end - 1] == '#')) {
    --end;
  }
  if (level) *level = static_cast<int>(n);
  if (text) *text = line.substr(i, end - i);
  return true;
}

// ^ {0,3}(?:(?:- *){3,}|(?:\* *){3,}|(?:_ *){3,})$
bool matchRule(std::string_view line) {
  if (gSearchMode == MarkdownSearch::kPlain) {
    return RE2::PartialMatch(MaskInvalidUtf8(line), rulePattern());
  }
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size()) return false;
  char c = line[i];
  if (c != '-' && c != '*' && c != '_') return false;
  int count = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == c) {
      ++count;
    } else if (line[i] != ' ') {
      return false;
    }
  }
  return count >= 3;
}

struct ListItem {
  bool ok = false;
  size_t indent = 0;        // group 1
  std::string_view marker;  // group 2
  std::string_view text;    // group 4
  bool ordered = false;
};

// ^( *)([-*+]|\d{1,9}[.)])( +|$)(.*)$
ListItem matchListItemRE(std::string_view line) {
  ListItem m;
  Masked mk(line);
  re2::StringPiece g[5];
  if (!listItemPattern().Match(mk.masked, 0, mk.masked.size(), RE2::UNANCHORED,
                               g, 5)) {
    return m;
  }
  m.ok = true;
  m.indent = g[1].size();
  m.marker = mk.in(line, g[2]);
  m.text = mk.in(line, g[4]);
  m.ordered = m.marker.find_first_of("-*+") == npos;
  return m;
}

ListItem matchListItem(std::string_view line) {
  if (gSearchMode == MarkdownSearch::kPlain) return matchListItemRE(line);
  ListItem m;
  size_t i = skipBlanks(line, 0);
  if (i >= line.size()) return m;
  size_t start = i;
  char c = line[i];
  if (c == '-' || c == '*' || c == '+') {
    ++i;
  } else {
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' &&
           i - start < 10) {
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 9 || i >= line.size() ||
        (line[i] != '.' && line[i] != ')')) {
      return m;
    }
    ++i;
    m.ordered = true;
  }
  if (i < line.size() && line[i] != ' ') return m;
  m.marker = line.substr(start, i - start);
  while (i < line.size() && line[i] == ' ') ++i;
  m.ok = true;
  m.indent = start;
  m.text = line.substr(i);
  return m;
}

// ^ *\|? *:?-{2,}:? *(\| *:?-{2,}:? *)*\|? *$
bool matchTableSeparator(std::string_view line) {
  if (gSearchMode == MarkdownSearch::kPlain) {
    return RE2::PartialMatch(MaskInvalidUtf8(line), tableSeparatorPattern());
  }
  size_t i = 0, n = line.size();
  auto spaces = [&] {
    while (i < n && line[i] == ' ') ++i;
  };
  auto cell = [&] {
    if (i < n && line[i] == ':') ++i;
    size_t dashes = 0;
    while (i < n && line[i] == '-') ++i, ++dashes;
    if (dashes < 2) return false;
    if (i < n && line[i] == ':') ++i;
    spaces();
    return true;
  };
  spaces();
  if (i < n && line[i] == '|') ++i;
  spaces();
  if (!cell()) return false;
  while (i < n) {
    if (line[i] != '|') return false;
    ++i;
    spaces();
    if (i == n) return true;
    if (!cell()) return false;
  }
  return true;
}

bool opensQuote(std::string_view line) {
  std::string_view t = trimLeadingSpaces(line);
  return !t.empty() && t.front() == '>';
}

// The line that closes the math block opened by the "$$" line lines[k]:
// the next "$$" line, whatever lies between; npos when none follows, and
// the "$$" is then text.
size_t mathBlockClose(Lines lines, size_t k) {
  for (size_t j = k + 1; j < lines.size(); ++j) {
    if (math::IsFenceLine(lines[j])) return j;
  }
  return npos;
}

// Whether a table begins at lines[k]: a line with a bar over a separator
// row.
bool opensTable(Lines lines, size_t k) {
  return k + 1 < lines.size() && lines[k].find('|') != npos &&
         matchTableSeparator(lines[k + 1]);
}

// What the list rules found on one line of a list, kept so that the list's
// lines are matched once and not again when its items are cut out.
struct ListLine {
  uint32_t text = 0;  // where an item's text begins
  bool item = false;  // an item of this list, not of a nested one
  bool blank = false;
};

// The end of the list whose first item, `first`, stands at lines[k]: the
// index of the first line after it. `seen` receives each of its lines.
size_t listEnd(Lines lines, size_t k, const ListItem& first,
               std::vector<ListLine>& seen) {
  const size_t n = lines.size();
  auto add = [&](std::string_view l, const ListItem& m, bool blank) {
    if (m.ok && m.indent <= first.indent + 1) {
      seen.push_back(
          {static_cast<uint32_t>(m.text.data() - l.data()), true, blank});
    } else {
      seen.push_back({0, false, blank});
    }
  };
  add(lines[k], first, false);
  size_t j = k + 1;
  bool last_blank = false;
  for (; j < n; ++j) {
    std::string_view l = lines[j];
    ListItem m = matchListItem(l);
    if (m.ok && m.indent <= first.indent + 1 && m.ordered != first.ordered) {
      break;
    }
    if (isBlank(l)) {
      if (j + 1 < n &&
          (matchListItem(lines[j + 1]).ok || lines[j + 1].starts_with("  "))) {
        last_blank = true;
        add(l, m, true);
        continue;
      }
      break;
    }
    if (!m.ok && l.front() != ' ') {
      if (last_blank || startsBlock(l)) break;
    }
    last_blank = false;
    add(l, m, false);
  }
  return j;
}

// Writes the blocks of a note's lines. The main loop tells the kind of the
// block at each line; one method per kind writes it.
class BlockWriter {
 public:
  explicit BlockWriter(const Renderer& r) : r_(r) {}

  // Appends the HTML of `lines`, which stand `depth` quotes and list items
  // deep.
  void blocks(std::string& out, Lines lines, int depth);

  // At the top level, the block loop stops when it comes to line `line`
  // (Reached() then says so), and tells `passed` once it has gone beyond it
  // inside a block; it ends early once `cancel` is set.
  void StopAt(size_t line, std::atomic<bool>* passed) {
    stopAt_ = line;
    passed_ = passed;
  }
  void CancelWith(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  bool Reached() const { return reached_; }

 private:
  // Each writes the block that begins at lines[k] and returns the index of
  // the first line after it.
  size_t fencedCode(std::string& out, Lines lines, size_t k,
                    std::string_view marker, std::string_view info);
  // A math block from lines[k] to its closing line lines[close].
  size_t mathBlock(std::string& out, Lines lines, size_t k, size_t close);
  size_t quote(std::string& out, Lines lines, size_t k, int depth);
  size_t list(std::string& out, Lines lines, size_t k, const ListItem& first,
              int depth);
  size_t table(std::string& out, Lines lines, size_t k);
  size_t paragraph(std::string& out, Lines lines, size_t k);

  void heading(std::string& out, int level, std::string_view text);
  // One item of a list: `text` after its marker, `rest` its further lines
  // without the item's indentation.
  void listItem(std::string& out, std::string_view text,
                std::vector<std::string_view>& rest, int depth);
  void plainText(std::string& out, Lines lines);

  const Renderer& r_;
  size_t stopAt_ = npos;
  std::atomic<bool>* passed_ = nullptr;
  const std::atomic<bool>* cancel_ = nullptr;
  bool reached_ = false;
};

void BlockWriter::blocks(std::string& out, Lines lines, int depth) {
  if (depth >= kMaxBlockDepth) {
    plainText(out, lines);
    return;
  }
  size_t k = 0;
  while (k < lines.size()) {
    if (depth == 0 && stopAt_ != npos) {
      if (k == stopAt_) {
        reached_ = true;
        return;
      }
      if (k > stopAt_ && passed_ != nullptr) {
        passed_->store(true, std::memory_order_relaxed);
        passed_ = nullptr;
      }
    }
    if (depth == 0 && cancel_ != nullptr &&
        cancel_->load(std::memory_order_relaxed)) {
      return;
    }
    std::string_view line = lines[k];
    std::string_view marker, info, text;
    int level = 0;
    size_t math_close = npos;
    if (isBlank(line)) {
      ++k;
    } else if (matchFence(line, &marker, &info)) {
      k = fencedCode(out, lines, k, marker, info);
    } else if (math::IsFenceLine(line) &&
               (math_close = mathBlockClose(lines, k)) != npos) {
      k = mathBlock(out, lines, k, math_close);
    } else if (matchHeading(line, &level, &text)) {
      heading(out, level, text);
      ++k;
    } else if (matchRule(line)) {
      out += "<hr>\n";
      ++k;
    } else if (opensQuote(line)) {
      k = quote(out, lines, k, depth);
    } else if (ListItem first = matchListItem(line); first.ok) {
      k = list(out, lines, k, first, depth);
    } else if (opensTable(lines, k)) {
      k = table(out, lines, k);
    } else {
      k = paragraph(out, lines, k);
    }
  }
}

size_t BlockWriter::fencedCode(std::string& out, Lines lines, size_t k,
                               std::string_view marker, std::string_view info) {
  // Closed by the renderer's own rule (markdown_fences.h); without a closing
  // line the fence runs to the end.
  const size_t n = lines.size();
  size_t j = k + 1;
  while (j < n && !fences::ClosesForRender(lines[j], marker)) ++j;
  if (info.empty()) {
    out += "<pre><code>";
  } else {
    out += "<pre><code class=\"language-";
    EscapeHTMLTo(out, info);
    out += "\">";
  }
  for (size_t c = k + 1; c < j; ++c) {
    if (c > k + 1) out += '\n';
    EscapeHTMLTo(out, lines[c]);
  }
  out += "</code></pre>\n";
  return j < n ? j + 1 : n;
}

size_t BlockWriter::mathBlock(std::string& out, Lines lines, size_t k,
                              size_t close) {
  out += "<div class=\"math\">";
  for (size_t c = k + 1; c < close; ++c) {
    if (c > k + 1) out += '\n';
    EscapeHTMLTo(out, lines[c]);
  }
  out += "</div>\n";
  return close + 1;
}

void BlockWriter::heading(std::string& out, int level, std::string_view text) {
  char open[8] = {'<', 'h', static_cast<char>('0' + level), 0};
  out += open;
  out += " id=\"";
  out += Slug(text);
  out += "\">";
  r_.inlineTo(out, text);
  out += "</h";
  out += static_cast<char>('0' + level);
  out += ">\n";
}

size_t BlockWriter::quote(std::string& out, Lines lines, size_t k, int depth) {
  std::vector<std::string_view> inner;
  size_t j = k;
  for (; j < lines.size() && opensQuote(lines[j]); ++j) {
    std::string_view t = trimLeadingSpaces(lines[j]).substr(1);
    if (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    inner.push_back(t);
  }
  out += "<blockquote>\n";
  blocks(out, inner, depth + 1);
  out += "</blockquote>\n";
  return j;
}

size_t BlockWriter::paragraph(std::string& out, Lines lines, size_t k) {
  out += "<p>";
  size_t j = k;
  for (; j < lines.size(); ++j) {
    std::string_view l = lines[j];
    if (isBlank(l)) break;
    if (j > k) {
      if (startsBlock(l) || opensTable(lines, j)) break;
      out += "<br>\n";
    }
    r_.inlineTo(out, TrimSpace(l));
  }
  out += "</p>\n";
  return j;
}

// What lies beyond the nesting bound: each run of non-blank lines as one
// paragraph of escaped text.
void BlockWriter::plainText(std::string& out, Lines lines) {
  bool open = false;
  for (std::string_view l : lines) {
    if (isBlank(l)) {
      if (open) out += "</p>\n";
      open = false;
      continue;
    }
    out += open ? "<br>\n" : "<p>";
    open = true;
    EscapeHTMLTo(out, TrimSpace(l));
  }
  if (open) out += "</p>\n";
}

size_t BlockWriter::list(std::string& out, Lines lines, size_t k,
                         const ListItem& first, int depth) {
  std::vector<ListLine> seen;
  const size_t end = listEnd(lines, k, first, seen);
  const size_t indent = first.indent;
  if (first.ordered) {
    std::string_view number = first.marker.substr(0, first.marker.size() - 1);
    if (number == "1") {
      out += "<ol>\n";
    } else {
      out += "<ol start=\"";
      EscapeHTMLTo(out, number);
      out += "\">\n";
    }
  } else {
    out += "<ul>\n";
  }
  struct Item {
    std::string_view first;
    std::vector<std::string_view> rest;
  };
  std::vector<Item> items;
  for (size_t j = k; j < end; ++j) {
    std::string_view l = lines[j];
    const ListLine& seen_line = seen[j - k];
    if (seen_line.item) {
      items.push_back({l.substr(seen_line.text), {}});
    } else if (!items.empty()) {
      if (seen_line.blank) {
        items.back().rest.emplace_back();
      } else {
        size_t strip = 0;
        while (strip < l.size() && strip < indent + 2 && l[strip] == ' ')
          ++strip;
        items.back().rest.push_back(l.substr(strip));
      }
    }
  }
  for (Item& item : items) listItem(out, item.first, item.rest, depth);
  out += first.ordered ? "</ol>\n" : "</ul>\n";
  return end;
}

void BlockWriter::listItem(std::string& out, std::string_view text,
                           std::vector<std::string_view>& rest, int depth) {
  const char* cls = "";
  const char* box = "";
  if (text.size() >= 3 && text[0] == '[' && text[2] == ']' &&
      (text.size() == 3 || text[3] == ' ')) {
    if (text[1] == ' ') {
      cls = " class=\"task\"";
      box = "<input type=\"checkbox\" disabled> ";
    } else if (text[1] == 'x' || text[1] == 'X') {
      cls = " class=\"task done\"";
      box = "<input type=\"checkbox\" checked disabled> ";
    }
    if (*box) text = TrimSpace(text.substr(3));
  }
  out += "<li";
  out += cls;
  out += '>';
  out += box;
  r_.inlineTo(out, text);
  while (!rest.empty() && isBlank(rest.back())) rest.pop_back();
  size_t c = 0;
  for (; c < rest.size() && !isBlank(rest[c]) && !startsBlock(rest[c]); ++c) {
    out += "<br>\n";
    r_.inlineTo(out, TrimSpace(rest[c]));
  }
  if (c < rest.size()) {
    out += '\n';
    blocks(out, Lines(rest).subspan(c), depth + 1);
  }
  out += "</li>\n";
}

size_t BlockWriter::table(std::string& out, Lines lines, size_t k) {
  const std::string_view header_line = lines[k];
  const std::string_view separator = lines[k + 1];
  size_t end = k + 2;
  while (end < lines.size() && lines[end].find('|') != npos &&
         !isBlank(lines[end])) {
    ++end;
  }
  const Lines rows = lines.subspan(k + 2, end - k - 2);
  std::vector<std::string> align;
  for (const std::string& cell : splitRow(separator)) {
    if (cell.size() >= 2 && cell.front() == ':' && cell.back() == ':') {
      align.push_back(" style=\"text-align:center\"");
    } else if (!cell.empty() && cell.back() == ':') {
      align.push_back(" style=\"text-align:right\"");
    } else {
      align.emplace_back();
    }
  }
  auto attr = [&align](size_t col) -> std::string_view {
    return col < align.size() ? std::string_view(align[col]) : "";
  };
  out += "<table>\n<thead><tr>";
  std::vector<std::string> header = splitRow(header_line);
  for (size_t col = 0; col < header.size(); ++col) {
    out += "<th";
    out += attr(col);
    out += '>';
    r_.inlineTo(out, header[col]);
    out += "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  // Short rows are padded with empty cells up to the header's width, but a
  // table fills in at most one cell per byte of its own lines (spaces not
  // counted, since a tab became four; line ends counted): otherwise a wide
  // header over many lone "|" rows turns kilobytes into gigabytes. A row
  // whose padding no longer fits keeps only its own cells.
  auto weight = [](std::string_view line) {
    return static_cast<size_t>(std::count_if(line.begin(), line.end(),
                                             [](char c) { return c != ' '; })) +
           1;
  };
  size_t padding_left = weight(header_line) + weight(separator);
  for (std::string_view row : rows) padding_left += weight(row);
  for (std::string_view row : rows) {
    std::vector<std::string> cells = splitRow(row);
    size_t width = header.size();
    if (cells.size() < width) {
      size_t missing = width - cells.size();
      if (missing <= padding_left) {
        padding_left -= missing;
      } else {
        width = cells.size();
      }
    }
    out += "<tr>";
    for (size_t col = 0; col < width; ++col) {
      out += "<td";
      out += attr(col);
      out += '>';
      if (col < cells.size()) r_.inlineTo(out, cells[col]);
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";
  return end;
}

// What each byte adds, roughly, to the size of the HTML beyond itself: line
// ends become tags, escaped characters entities, and a "#", "[" or ":" may
// start a tag, a link or a web address written out with its attributes.
constexpr std::array<uint8_t, 256> kGrowth = [] {
  std::array<uint8_t, 256> t{};
  t['\n'] = 8;
  t['<'] = 3;
  t['>'] = 3;
  t['&'] = 4;
  t['"'] = 5;
  t['\''] = 4;
  t['#'] = 40;
  t['['] = 40;
  t['`'] = 6;
  t['*'] = 5;
  t['_'] = 5;
  t['~'] = 3;
  t['$'] = 13;
  t['|'] = 9;
  t[':'] = 72;
  t['-'] = 4;
  return t;
}();

// Texts at least this long are rendered in two halves at once, unless a
// test says otherwise for its thread.
constexpr size_t kSplitRender = 1 << 20;
thread_local constinit bool gSplitRender = true;

// Where to cut a long text's lines in two for rendering: the heading in the
// middle half of them nearest the middle that no code fence seems to hold,
// or npos. Only a guess: Render checks that the text's blocks part there.
size_t splitLine(Lines lines) {
  const size_t n = lines.size();
  bool fenced = false;
  std::string_view marker;
  size_t best = npos;
  for (size_t k = 0; k < n * 3 / 4; ++k) {
    std::string_view line = lines[k];
    size_t lead = skipBlanks(line, 0);
    if (lead == line.size()) continue;
    char c = line[lead];
    if (c == '`' || c == '~') {
      std::string_view m;
      if (!fenced && matchFence(line, &m, nullptr)) {
        fenced = true;
        marker = m;
      } else if (fenced && fences::ClosesForRender(line, marker)) {
        fenced = false;
      }
    } else if (k >= n / 4 && lead == 0 && !fenced && c == '#' &&
               matchHeading(line, nullptr, nullptr)) {
      // Below the middle each heading is nearer than the last.
      if (k < n / 2 || best == npos || n / 2 - best > k - n / 2) best = k;
      if (k >= n / 2) break;
    }
  }
  return best;
}

// The room to reserve for the HTML of `text`. Growing the answer copies all
// that was written so far and touches fresh memory twice over, while the
// pages of a reserved buffer are only touched as they are written: a guess
// somewhat too large costs little. Short texts get twice their size without
// a look; longer ones are guessed from one block in eight, at least twice
// and at most twelve times the text (a line of tags, each a link, comes
// near nine).
size_t htmlSizeGuess(std::string_view text) {
  constexpr size_t kBlock = 4096, kStride = 8 * kBlock;
  const size_t n = text.size();
  if (n <= 2 * kStride) return 2 * n + 256;
  size_t sampled = 0, growth = 0;
  for (size_t at = 0; at < n; at += kStride) {
    const size_t to = std::min(n, at + kBlock);
    for (size_t i = at; i < to; ++i) {
      growth += kGrowth[static_cast<unsigned char>(text[i])];
    }
    sampled += to - at;
  }
  const size_t guess = n + static_cast<size_t>(static_cast<double>(growth) *
                                               static_cast<double>(n) /
                                               static_cast<double>(sampled));
  return std::clamp(guess, 2 * n, 12 * n) + 256;
}

}  // namespace

void SetMarkdownSplitRender(bool split) { gSplitRender = split; }

const RE2& headingPattern() {
  static const RE2& re = CompilePattern(R"(^(#{1,6})[ \t]+(.*?)[ \t#]*$)");
  return re;
}

const RE2& rulePattern() {
  static const RE2& re =
      CompilePattern(R"(^ {0,3}(?:(?:- *){3,}|(?:\* *){3,}|(?:_ *){3,})$)");
  return re;
}

const RE2& listItemPattern() {
  static const RE2& re =
      CompilePattern(R"(^( *)([-*+]|\d{1,9}[.)])( +|$)(.*)$)");
  return re;
}

const RE2& tableSeparatorPattern() {
  static const RE2& re =
      CompilePattern(R"(^ *\|? *:?-{2,}:? *(\| *:?-{2,}:? *)*\|? *$)");
  return re;
}

std::string Renderer::Render(std::string_view text) const {
  // Most notes have neither CRLF line ends nor tabs: their text is read
  // where it lies, without a copy.
  std::string_view src = text;
  if (src.starts_with("\xEF\xBB\xBF")) src.remove_prefix(3);
  std::string norm;
  if (src.find("\r\n") != npos) {
    norm = normalizeNewlines(text);
    src = norm;
  }
  // A tab is four spaces wherever it stands, also inside code.
  if (src.find('\t') != npos) {
    const size_t tabs =
        static_cast<size_t>(std::count(src.begin(), src.end(), '\t'));
    std::string expanded;
    expanded.reserve(src.size() + 3 * tabs);
    size_t start = 0;
    for (size_t t = src.find('\t'); t != npos; t = src.find('\t', start)) {
      expanded.append(src.substr(start, t - start));
      expanded += "    ";
      start = t + 1;
    }
    expanded.append(src.substr(start));
    norm = std::move(expanded);
    src = norm;
  }
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(src.begin(), src.end(), '\n')) +
                1);
  std::string_view rest = src;
  for (;;) {
    size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == npos) break;
    rest.remove_prefix(lf + 1);
  }
  std::string out;
  const size_t room = htmlSizeGuess(src);
  out.reserve(room);
  const size_t split =
      gSplitRender && src.size() >= kSplitRender ? splitLine(lines) : npos;
  if (split != npos) {
    // The blocks from `split` on are written on a thread of their own, as a
    // document of their own. They are that document's blocks exactly when
    // the block loop over the whole text comes to `split` between two
    // blocks; when it comes there inside a block instead (a heading in a
    // code block, say), the loop goes on alone to the end and the other
    // half is dropped. Either way the HTML is the same as one loop's.
    const Lines second_half = Lines(lines).subspan(split);
    std::string second;
    std::exception_ptr failure;
    std::atomic<bool> passed{false};
    std::thread other;
    const MarkdownSearch mode = gSearchMode;
    try {
      other = std::thread([&] {
        try {
          gSearchMode = mode;
          second.reserve(room / 2);
          BlockWriter writer(*this);
          writer.CancelWith(&passed);
          writer.blocks(second, second_half, 0);
        } catch (...) {
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: one loop does it all.
    }
    if (other.joinable()) {
      BlockWriter first(*this);
      first.StopAt(split, &passed);
      try {
        first.blocks(out, lines, 0);
      } catch (...) {
        passed.store(true);
        other.join();
        throw;
      }
      other.join();
      if (first.Reached()) {
        if (failure) std::rethrow_exception(failure);
        out += second;
      }
      return out;
    }
  }
  BlockWriter(*this).blocks(out, lines, 0);
  return out;
}

bool startsBlock(std::string_view line) {
  return matchHeading(line, nullptr, nullptr) ||
         matchFence(line, nullptr, nullptr) || matchRule(line) ||
         opensQuote(line) || matchListItem(line).ok || math::IsFenceLine(line);
}

std::vector<std::string> splitRow(std::string_view row) {
  row = TrimSpace(row);
  if (row.starts_with('|')) row.remove_prefix(1);
  if (row.ends_with('|')) row.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  bool code = false;
  for (size_t i = 0; i < row.size(); ++i) {
    char c = row[i];
    if (c == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (c == '`') {
      cell += c;
      code = !code;
    } else if (c == '|' && !code) {
      cells.emplace_back(TrimSpace(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.emplace_back(TrimSpace(cell));
  return cells;
}

std::string Slug(std::string_view text) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = ToLower(DecodeUtf8(text, i, len));
    i += len;
    bool keep = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                         : (IsLetter(c) || (isWordRune(c) && c != '_'));
    if (!keep) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += '-';
    pending = false;
    AppendUtf8(out, c);
  }
  return out;
}

void EscapeHTMLTo(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* e = kHTMLEscapes[static_cast<unsigned char>(s[i])];
    if (e == nullptr) continue;
    out.append(s.data() + start, i - start);
    out += e;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace quirelle
