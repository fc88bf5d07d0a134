// Links and tags in note text: the three shared patterns, the split of a
// wiki link, the hiding of code, the extraction of link targets and tags and
// the rewriting of links after a rename.
//
// Every note read or saved passes through the extraction, so it does not
// run the patterns over the text: it finds each "[[" and "#" with memchr
// and checks the rest of what the pattern requires by hand, which gives the
// same matches (tests compare both ways on many inputs). Text with invalid
// UTF-8 is analysed as if every invalid byte were U+FFFD, a character that
// is no letter, digit or space; results are cut from the text as given.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "markdown.h"
#include "markdown_fences.h"
#include "markdown_math.h"
#include "text.h"

namespace quirelle {

namespace {

// Follows fenced code blocks line by line with the analysis's own closing
// rule (markdown_fences.h).
class FenceTracker {
 public:
  // True when `line` is a fence line or lies inside a fence; such a line
  // holds no links and no tags.
  bool hides(std::string_view line) {
    if (!inside_) {
      if (!IsFenceLine(line)) return false;
      inside_ = true;
      fence_ = line[line.find_first_of("`~")];
      return true;
    }
    if (fences::ClosesForLinks(line, fence_)) inside_ = false;
    return true;
  }
  bool inside() const { return inside_; }

 private:
  bool inside_ = false;
  char fence_ = '`';
};

// Calls `fn(line)` for every line of `text` split at line feeds; the last
// line may be empty.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

// Finds the leftmost wiki link in `text` at or after `pos`, as
// wikiLinkPattern would: "[[", one or more characters none of which is
// "[", "]" or a line feed, then "]]". The inside can hold no "]", so the
// first "]]" after it closes the link. An invalid UTF-8 byte is just another
// character here, as U+FFFD would be. Sets the link's bounds and its
// inside's bounds.
bool nextWikiLink(std::string_view text, size_t pos, size_t& begin, size_t& end,
                  size_t& inside_begin, size_t& inside_end) {
  while (true) {
    size_t at = text.find("[[", pos);
    if (at == std::string_view::npos) return false;
    size_t q = at + 2;
    while (q < text.size() && text[q] != '[' && text[q] != ']' &&
           text[q] != '\n') {
      ++q;
    }
    if (q > at + 2 && q + 1 < text.size() && text[q] == ']' &&
        text[q + 1] == ']') {
      begin = at;
      end = q + 2;
      inside_begin = at + 2;
      inside_end = q;
      return true;
    }
    pos = at + 1;
  }
}

// Whether `c` may stand right before the "#" of a tag: the characters of
// tagPattern's group 1 ([\s(,;]) and a line feed, which ends the previous
// line (the pattern's "^").
bool opensTag(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ||
         c == '(' || c == ',' || c == ';';
}

// The length of the run of tag characters at `pos` ([\p{L}\p{N}_/-], the
// first not "/" or "-"), as tagPattern's group 2 matches it.
size_t tagRun(std::string_view text, size_t pos) {
  size_t i = pos;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    bool ok;
    if (b < 0x80) {
      ok = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           (b >= '0' && b <= '9') || b == '_' ||
           (i > pos && (b == '/' || b == '-'));
    } else {
      char32_t c = DecodeUtf8(text, i, len);
      ok = IsLetter(c) || IsNumber(c);
    }
    if (!ok) break;
    i += len;
  }
  return i - pos;
}

// `body` with its code hidden as stripCode hides it, and its math too (math
// blocks and formulas, as the renderer finds them: markdown_math.h), but
// with the hidden bytes turned into blanks (a fenced block with its line
// feeds), so offsets stay those of `body`. No link or tag can reach across
// such a block.
std::string hideCode(std::string_view body);

// Whether `body` holds a byte that may begin code or math.
bool mayHideCode(std::string_view body) {
  return body.find_first_of("`~$") != std::string_view::npos;
}

// Whether the "#" at `h` begins a Markdown link's destination: it stands
// right after "](".
bool isLinkDestination(std::string_view text, size_t h) {
  return h >= 2 && text[h - 1] == '(' && text[h - 2] == ']';
}

// `tag` without every "/" and "-" at its end.
std::string_view trimTagEnd(std::string_view tag) {
  while (!tag.empty() && (tag.back() == '/' || tag.back() == '-')) {
    tag.remove_suffix(1);
  }
  return tag;
}

}  // namespace

const RE2& CompilePattern(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // Leaked on purpose: the patterns live as long as the process and are
  // only read, from any thread, after their first use.
  return *new RE2(pattern, options);
}

const RE2& fencePattern() {
  static const RE2& re = CompilePattern("^ {0,3}(```+|~~~+)[ \t]*([^`\\s]*)");
  return re;
}

const RE2& tagPattern() {
  static const RE2& re =
      CompilePattern("(^|[\\s(,;])#([\\p{L}\\p{N}_][\\p{L}\\p{N}_/-]*)");
  return re;
}

const RE2& wikiLinkPattern() {
  static const RE2& re = CompilePattern("\\[\\[([^\\[\\]\\n]+?)\\]\\]");
  return re;
}

WikiParts splitWiki(std::string_view inside) {
  WikiParts parts;
  std::string_view before = inside;
  size_t pipe = inside.find('|');
  if (pipe != std::string_view::npos) {
    before = inside.substr(0, pipe);
    parts.alias = TrimSpace(inside.substr(pipe + 1));
  }
  size_t hash = before.find('#');
  if (hash != std::string_view::npos) {
    parts.heading = TrimSpace(before.substr(hash + 1));
    before = before.substr(0, hash);
  }
  parts.target = TrimSpace(before);
  return parts;
}

bool IsFenceLine(std::string_view line) {
  size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return false;
  return RE2::PartialMatch(line, fencePattern());
}

bool hasLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (IsLetter(DecodeUtf8(s, i, len))) return true;
    i += len;
  }
  return false;
}

namespace {

// Blanks the inline code spans of `line` in `dest`, which holds a copy of
// it (same length).
void blankInlineCodeIn(std::string_view line, char* dest) {
  size_t i = line.find('`');
  while (i < line.size()) {
    if (line[i] != '`') {
      ++i;
      continue;
    }
    size_t n = 0;
    while (i + n < line.size() && line[i + n] == '`') ++n;
    size_t content = i + n;
    std::string_view run = line.substr(i, n);
    size_t close = line.find(run, content);
    if (close == std::string_view::npos) {
      i = content;  // an unclosed run stays as written
      continue;
    }
    size_t end = close + n;
    std::fill(dest + i, dest + end, ' ');
    i = end;
  }
}

// The next occurrence of a fixed text at or after a position that only
// grows: searched for again only once the previous find has been passed.
class NextFind {
 public:
  NextFind(std::string_view s, std::string_view needle)
      : s_(s), needle_(needle), at_(s.find(needle)) {}
  size_t next(size_t pos) {
    if (at_ != std::string_view::npos && at_ < pos) at_ = s_.find(needle_, pos);
    return at_;
  }

 private:
  std::string_view s_, needle_;
  size_t at_;
};

// Finds the backticks, tildes and dollars of a text in order.
class CodeMarks {
 public:
  explicit CodeMarks(std::string_view s)
      : tick_(s, "`"), tilde_(s, "~"), dollar_(s, "$") {}
  // The first backtick, tilde or dollar at or after `pos`, or npos.
  size_t next(size_t pos) {
    return std::min({tick_.next(pos), tilde_.next(pos), dollar_.next(pos)});
  }

 private:
  NextFind tick_, tilde_, dollar_;
};

// Hides the formulas of `line` in `dest`, which holds a copy of it with its
// code spans already blanked, walking the line as the renderer's scan
// meets "$": a backslash escapes the byte after it, a "$" in code opens
// nothing, and a wiki link is taken whole before any "$" inside it.
void hideInlineMathIn(std::string_view line, char* dest) {
  NextFind wiki_close(line, "]]"), open_bracket(line, "[");
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t q = wiki_close.next(i + 2);
      i = q != std::string_view::npos && open_bracket.next(i + 2) >= q ? q + 2
                                                                       : i + 1;
    } else if (c == '$' && dest[i] == '$') {
      size_t e = math::SpanEnd(line, i, line.size());
      if (e != std::string_view::npos) {
        // Line feeds, so that no wiki link reaches across a formula (the
        // renderer's cannot: it would have been taken first), and the
        // closing "$" stays: a "#" right after a formula follows a
        // character that opens no tag, for the renderer too.
        std::fill(dest + i, dest + e - 1, '\n');
        i = e;
      } else {
        i += i + 1 < line.size() && line[i + 1] == '$' ? 2 : 1;
      }
    } else {
      ++i;
    }
  }
}

// The end of the line that closes the math block whose "$$" line ends at
// `from` (a line feed or the end): the next "$$" line, or npos.
size_t mathBlockEnd(std::string_view body, size_t from) {
  for (size_t p = body.find("$$", from); p != std::string_view::npos;) {
    size_t begin = body.rfind('\n', p);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = body.find('\n', p);
    if (end == std::string_view::npos) end = body.size();
    if (begin > from && math::IsFenceLine(body.substr(begin, end - begin))) {
      return end;
    }
    p = body.find("$$", end);
  }
  return std::string_view::npos;
}

std::string hideCode(std::string_view body) {
  // Only lines with a backtick, a tilde or a dollar can open, close or hold
  // code or math; the lines between them are visited only when a fence
  // hides them.
  std::string out(body);
  FenceTracker fences;
  size_t fence_begin = 0;  // start of the line that opened the fence
  bool inside = false;
  CodeMarks marks(body);
  size_t mark = marks.next(0);
  while (mark != std::string_view::npos) {
    size_t line_begin = body.rfind('\n', mark);
    line_begin = line_begin == std::string_view::npos ? 0 : line_begin + 1;
    size_t line_end = body.find('\n', mark);
    if (line_end == std::string_view::npos) line_end = body.size();
    std::string_view line = body.substr(line_begin, line_end - line_begin);
    bool hidden = fences.hides(line);
    if (hidden && !inside) {
      inside = true;
      fence_begin = line_begin;
    } else if (inside && !fences.inside()) {
      // This line closed the fence: blank from its opening line to here.
      std::fill(out.begin() + fence_begin, out.begin() + line_end, ' ');
      inside = false;
    } else if (!hidden) {
      // A math block, like a fence, hides what its lines hold; inside it a
      // fence line is math.
      if (math::IsFenceLine(line)) {
        size_t close = mathBlockEnd(body, line_end);
        if (close != std::string_view::npos) {
          std::fill(out.begin() + line_begin, out.begin() + close, ' ');
          mark = marks.next(close);
          continue;
        }
      }
      blankInlineCodeIn(line, out.data() + line_begin);
      if (line.find('$') != std::string_view::npos) {
        hideInlineMathIn(line, out.data() + line_begin);
      }
    }
    mark = marks.next(line_end);
  }
  if (inside) std::fill(out.begin() + fence_begin, out.end(), ' ');
  return out;
}

// The keys met so far. A note holds a handful of links and tags, for which
// a list searched in order is cheaper than a hash set; a note with many
// moves on to one.
class SeenKeys {
 public:
  // False when `key` was met before; otherwise remembers it.
  bool insert(std::string key) {
    if (set_.empty()) {
      if (std::find(list_.begin(), list_.end(), key) != list_.end()) {
        return false;
      }
      list_.push_back(std::move(key));
      if (list_.size() > kMaxListed) {
        set_.insert(std::make_move_iterator(list_.begin()),
                    std::make_move_iterator(list_.end()));
        list_.clear();
      }
      return true;
    }
    return set_.insert(std::move(key)).second;
  }

 private:
  static constexpr size_t kMaxListed = 16;
  std::vector<std::string> list_;
  std::unordered_set<std::string> set_;
};

}  // namespace

std::string blankInlineCode(std::string_view line) {
  std::string out(line);
  blankInlineCodeIn(line, out.data());
  return out;
}

std::string stripCode(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  FenceTracker fences;
  bool first = true;
  forEachLine(body, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    if (fences.hides(line)) return;
    if (line.find('`') == std::string_view::npos) {
      out.append(line);
    } else {
      out.append(blankInlineCode(line));
    }
  });
  return out;
}

LinksAndTags ExtractLinksAndTags(std::string_view body) {
  LinksAndTags result;
  // Only a backtick or a tilde can start code; most notes have neither,
  // and their text is searched as it is.
  std::string hidden;
  std::string_view text = body;
  if (mayHideCode(body)) {
    hidden = hideCode(body);
    text = hidden;
  }

  // Links: one pass over the whole text, since no link crosses a line.
  size_t begin, end, inside_begin, inside_end;
  if (nextWikiLink(text, 0, begin, end, inside_begin, inside_end)) {
    SeenKeys seen;
    do {
      WikiParts parts =
          splitWiki(text.substr(inside_begin, inside_end - inside_begin));
      if (parts.target.empty()) continue;
      if (!seen.insert(fold(parts.target))) continue;
      result.links.push_back(std::move(parts.target));
    } while (nextWikiLink(text, end, begin, end, inside_begin, inside_end));
  }

  // Tags: every "#" after the start of a line or an opening character not
  // taken by the previous tag (tagPattern's matches do not overlap).
  size_t taken = 0;  // end of the previous tag's match
  SeenKeys seen_tags;
  for (size_t h = text.find('#'); h != std::string_view::npos;
       h = text.find('#', h + 1)) {
    if (h > 0 && (h - 1 < taken || !opensTag(text[h - 1]))) continue;
    size_t run = tagRun(text, h + 1);
    if (run == 0) continue;
    taken = h + 1 + run;
    // "[the goals](#goals)" links to a heading: a "#" that begins a link's
    // destination is no tag.
    if (isLinkDestination(text, h)) continue;
    std::string_view tag = trimTagEnd(text.substr(h + 1, run));
    if (!hasLetter(tag)) continue;
    std::string lower = ToLower(tag);
    if (!seen_tags.insert(lower)) continue;
    result.tags.push_back(std::move(lower));
  }
  return result;
}

std::string RewriteWikiTargets(std::string_view body,
                               const TargetReplacer& replace) {
  // Links are found where the extraction finds them, in the text with code
  // and math hidden, and cut from `body` at the same offsets.
  std::string hidden;
  std::string_view text = body;
  if (mayHideCode(body)) {
    hidden = hideCode(body);
    text = hidden;
  }
  std::string out;
  size_t copied = 0;  // bytes of `body` already in `out`
  size_t begin, end = 0, inside_begin, inside_end;
  while (nextWikiLink(text, end, begin, end, inside_begin, inside_end)) {
    WikiParts parts =
        splitWiki(body.substr(inside_begin, inside_end - inside_begin));
    if (parts.target.empty()) continue;  // a link inside this note
    std::optional<std::string> target = replace(parts.target);
    if (!target) continue;
    out.append(body.substr(copied, begin - copied));
    out.append("[[");
    out.append(*target);
    if (!parts.heading.empty()) {
      out.push_back('#');
      out.append(parts.heading);
    }
    if (!parts.alias.empty()) {
      out.push_back('|');
      out.append(parts.alias);
    }
    out.append("]]");
    copied = end;
  }
  if (copied == 0) return std::string(body);
  out.append(body.substr(copied));
  return out;
}

std::string RewriteLinks(std::string_view body, std::string_view old_title,
                         std::string_view old_path, std::string_view new_name) {
  const std::string title_key = fold(old_title);
  const std::string path_key = fold(old_path);
  return RewriteWikiTargets(
      body, [&](const std::string& target) -> std::optional<std::string> {
        std::string key = fold(target);
        if (key != title_key && key != path_key) return std::nullopt;
        return std::string(new_name);
      });
}

}  // namespace quirelle
