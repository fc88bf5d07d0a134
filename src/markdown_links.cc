// Links and tags in note text: the three shared patterns, the split of a
// wiki link, the hiding of code, the extraction of link targets and tags and
// the rewriting of links after a rename.
//
// Text with invalid UTF-8 is analysed as if every invalid byte were U+FFFD:
// patterns run over a masked copy with the same byte offsets, and whatever
// is returned is cut from the text as given.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "markdown.h"
#include "text.h"

namespace quirelle {

namespace {

const RE2& compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // Leaked on purpose: the patterns live as long as the process and are
  // only read, from any thread, after their first use.
  return *new RE2(pattern, options);
}

// Whether a line could open or close a fence: at most three blanks, then a
// backtick or a tilde. Lines that cannot are never given to fencePattern.
bool mayBeFence(std::string_view line) {
  size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  return i < line.size() && (line[i] == '`' || line[i] == '~');
}

// Follows fenced code blocks line by line with the analysis's own closing
// rule: a fence closes on a line that matches fencePattern and, trimmed,
// begins with three of the opening fence's characters.
class FenceTracker {
 public:
  // True when `line` is a fence line or lies inside a fence; such a line
  // holds no links and no tags.
  bool hides(std::string_view line) {
    if (mayBeFence(line) && RE2::PartialMatch(line, fencePattern())) {
      if (!inside_) {
        inside_ = true;
        fence_ = line[line.find_first_of("`~")];
        return true;
      }
      std::string_view trimmed = TrimSpace(line);
      if (trimmed.size() >= 3 && trimmed[0] == fence_ && trimmed[1] == fence_ &&
          trimmed[2] == fence_) {
        inside_ = false;
      }
      return true;
    }
    return inside_;
  }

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

// `s` itself when it is valid UTF-8, otherwise a masked copy in `storage`
// with the same byte offsets.
std::string_view masked(std::string_view s, std::string& storage) {
  if (IsValidUtf8(s)) return s;
  storage = MaskInvalidUtf8(s);
  return storage;
}

// `tag` without every "/" and "-" at its end.
std::string_view trimTagEnd(std::string_view tag) {
  while (!tag.empty() && (tag.back() == '/' || tag.back() == '-')) {
    tag.remove_suffix(1);
  }
  return tag;
}

}  // namespace

const RE2& fencePattern() {
  static const RE2& re = compile("^ {0,3}(```+|~~~+)[ \t]*([^`\\s]*)");
  return re;
}

const RE2& tagPattern() {
  static const RE2& re =
      compile("(^|[\\s(,;])#([\\p{L}\\p{N}_][\\p{L}\\p{N}_/-]*)");
  return re;
}

const RE2& wikiLinkPattern() {
  static const RE2& re = compile("\\[\\[([^\\[\\]\\n]+?)\\]\\]");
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

bool hasLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (IsLetter(DecodeUtf8(s, i, len))) return true;
    i += len;
  }
  return false;
}

std::string blankInlineCode(std::string_view line) {
  std::string out(line);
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
    std::fill(out.begin() + i, out.begin() + end, ' ');
    i = end;
  }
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
  const std::string text = stripCode(body);
  std::string mask_storage;
  const std::string_view search = masked(text, mask_storage);

  // Links: the wiki-link pattern cannot cross a line feed, so one pass over
  // the whole text finds them.
  if (search.find("[[") != std::string_view::npos) {
    std::unordered_set<std::string> seen;
    const RE2& re = wikiLinkPattern();
    re2::StringPiece groups[2];
    size_t pos = 0;
    while (pos < search.size() &&
           re.Match(search, pos, search.size(), RE2::UNANCHORED, groups, 2)) {
      size_t start = groups[1].data() - search.data();
      pos = groups[0].data() - search.data() + groups[0].size();
      WikiParts parts =
          splitWiki(std::string_view(text).substr(start, groups[1].size()));
      if (parts.target.empty()) continue;
      if (!seen.insert(fold(parts.target)).second) continue;
      result.links.push_back(std::move(parts.target));
    }
  }

  // Tags: "^" means the start of a line, so the pattern runs line by line,
  // and only on lines that hold a number sign.
  if (search.find('#') != std::string_view::npos) {
    std::unordered_set<std::string> seen;
    const RE2& re = tagPattern();
    forEachLine(search, [&](std::string_view line) {
      if (line.find('#') == std::string_view::npos) return;
      re2::StringPiece groups[3];
      size_t pos = 0;
      while (pos < line.size() &&
             re.Match(line, pos, line.size(), RE2::UNANCHORED, groups, 3)) {
        pos = groups[0].data() - line.data() + groups[0].size();
        // Group 2 holds only letters, numbers, "_", "/" and "-", never a
        // masked byte, so it reads the same in the text as given.
        std::string_view tag =
            trimTagEnd(std::string_view(groups[2].data(), groups[2].size()));
        if (!hasLetter(tag)) continue;
        std::string lower = ToLower(tag);
        if (!seen.insert(lower).second) continue;
        result.tags.push_back(std::move(lower));
      }
    });
  }
  return result;
}

std::string RewriteLinks(std::string_view body, std::string_view old_title,
                         std::string_view old_path,
                         std::string_view new_name) {
  const std::string title_key = fold(old_title);
  const std::string path_key = fold(old_path);
  std::string out;
  bool changed = false;
  FenceTracker fences;
  bool first = true;
  forEachLine(body, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    if (fences.hides(line) || line.find("[[") == std::string_view::npos) {
      out.append(line);
      return;
    }
    const std::string blanked = blankInlineCode(line);
    std::string mask_storage;
    const std::string_view search = masked(blanked, mask_storage);
    const RE2& re = wikiLinkPattern();
    re2::StringPiece groups[2];
    size_t pos = 0;
    size_t copied = 0;  // bytes of `line` already in `out`
    while (pos < search.size() &&
           re.Match(search, pos, search.size(), RE2::UNANCHORED, groups, 2)) {
      size_t start = groups[0].data() - search.data();
      size_t end = start + groups[0].size();
      pos = end;
      WikiParts parts = splitWiki(line.substr(
          groups[1].data() - search.data(), groups[1].size()));
      if (parts.target.empty()) continue;  // a link inside this note
      std::string key = fold(parts.target);
      if (key != title_key && key != path_key) continue;
      out.append(line.substr(copied, start - copied));
      out.append("[[");
      out.append(new_name);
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
      changed = true;
    }
    out.append(line.substr(copied));
  });
  if (!changed) return std::string(body);
  return out;
}

}  // namespace quirelle
