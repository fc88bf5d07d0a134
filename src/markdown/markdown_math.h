// Math in note text, for the passes that look for it: the renderer, which
// keeps formulas verbatim for the page to typeset (markdown_inline.cc through
// MathIndex, markdown_block.cc), and the analysis of links and tags
// (markdown_links.cc), which ignores math as it ignores code. Internal to the
// markdown module.
//
// Inline, within one line of inline text:
//
// - "$" opens a formula when the next character is no white space; the
//   formula ends at the next "$" that no backslash escapes, which must
//   follow a character that is no white space and must not be followed by
//   an ASCII digit. Otherwise the "$" is text: "$5 and $10" holds no math.
// - "$$" opens a displayed formula that ends at the next unescaped "$$";
//   what lies between must not be blank. Otherwise both are text.
// - A formula holds no backtick, so a code span never lies inside one: code
//   wins over math wherever both could start. A "\$" outside math is a
//   literal dollar (the scanner's escape); inside, "\$" belongs to the
//   formula and does not close it.
//
// As a block: a line that is "$$" alone (white space around it allowed)
// opens a math block when a later line of the same block list is "$$" alone
// too; the lines between are the formula. An unclosed "$$" line is text.
#pragma once

#include <cstddef>
#include <string_view>

#include "text.h"

namespace quirelle::math {

// Whether `line` is "$$" with only white space around it.
inline bool IsFenceLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '$') return false;
  return TrimSpace(line) == "$$";
}

// Whether the character at `i` of `s` is white space (an invalid byte is
// not).
inline bool SpaceAt(std::string_view s, size_t i) {
  size_t len;
  return IsSpace(DecodeUtf8(s, i, len));
}

// The rule above as a plain walk: the end (just past the closing delimiter)
// of the formula whose "$" stands at `open`, within s[open, end); npos when
// the "$" opens none. The renderer answers the same from an index
// (MathIndex, markdown_index.h); the tests compare both.
inline size_t SpanEnd(std::string_view s, size_t open, size_t end) {
  constexpr size_t npos = std::string_view::npos;
  const bool display = open + 1 < end && s[open + 1] == '$';
  const size_t start = open + (display ? 2 : 1);
  if (start >= end) return npos;
  if (!display && SpaceAt(s, start)) return npos;
  size_t q = start;
  while (q < end && s[q] != '$') {
    if (s[q] == '`') return npos;
    if (s[q] == '\\' && q + 1 < end && s[q + 1] == '`') return npos;
    q += s[q] == '\\' ? 2 : 1;
  }
  if (q >= end) return npos;
  if (display) {
    if (q + 1 >= end || s[q + 1] != '$') return npos;
    if (TrimSpace(s.substr(start, q - start)).empty()) return npos;
    return q + 2;
  }
  if (IsSpace(PrevChar(s, start, q))) return npos;
  // The character after the line's "$", also beyond `end`: where a range
  // ends right after a formula, a delimiter or "]" follows, never a digit.
  if (q + 1 < s.size() && s[q + 1] >= '0' && s[q + 1] <= '9') return npos;
  return q + 1;
}

}  // namespace quirelle::math
