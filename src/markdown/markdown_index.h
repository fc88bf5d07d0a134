// The inline scanner's forward searches on one line (markdown_inline.cc),
// each answered by a small index of its own: backtick runs, closing
// brackets, the places of ")", "[" and "]]", emphasis closers, and the
// stops of bare web addresses. Internal to the markdown module.
//
// Done naively each search may run to the end of the line, which makes
// adversarial lines quadratic. Every index gives exactly the answer of the
// plain search it stands for (the tests compare both), in logarithmic or
// amortised constant time. Positions are offsets in the whole line; a query
// names the end of the range the scan is confined to. An index keeps views
// of the line and of the indexes it is given: they must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "markdown.h"

namespace quirelle {

// The five replacements of everything put into HTML, by byte: what
// EscapeHTMLTo writes for that byte, or null where the byte stays as it
// is. The renderer's one table of them.
inline constexpr std::array<const char*, 256> kHTMLEscapes = [] {
  std::array<const char*, 256> t{};
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  return t;
}();

// The search strategy of this thread: kAuto unless a test changes it with
// SetMarkdownSearchMode. The block matchers follow it too
// (markdown_block.cc).
extern thread_local constinit MarkdownSearch gSearchMode;

// Decides, for the searches of one line, whether the next one runs plainly
// or from an index. Plain searches cost nothing to set up and win on
// ordinary lines; once they have scanned a few times the line's length, the
// index takes over, so no line costs more than linear time in plain
// searches. Each index of a line (a few) has a budget of its own.
class SearchBudget {
 public:
  explicit SearchBudget(size_t line_size)
      : left_(4 * static_cast<long>(line_size) + 256) {}

  bool plain() const {
    return gSearchMode == MarkdownSearch::kPlain ||
           (gSearchMode == MarkdownSearch::kAuto && left_ > 0);
  }
  // Counts a plain search that looked at `work` bytes.
  void charge(size_t work) { left_ -= static_cast<long>(work) + 1; }

 private:
  long left_;
};

// The index of the first element of the sorted `v` that is >= `x`. Scans
// ask mostly in increasing order, so it steps on from `cursor` (its last
// answer, which it updates) and falls back to a binary search for long or
// backward moves.
size_t SeekSorted(const std::vector<uint32_t>& v, size_t& cursor, size_t x);

// The places of one short text (")", "[" or "]]") in a line.
class NeedleIndex {
 public:
  NeedleIndex(std::string_view line, std::string_view needle,
              SearchBudget& budget)
      : s_(line), needle_(needle), budget_(budget) {}

  // The first occurrence at or after `from` that ends at or before `end`;
  // npos when none.
  size_t next(size_t from, size_t end);

 private:
  std::string_view s_, needle_;
  SearchBudget& budget_;
  std::vector<uint32_t> at_;  // built on first use, ends with UINT32_MAX
  size_t cursor_ = 0;
};

// The runs of backticks in a line.
class BacktickIndex {
 public:
  BacktickIndex(std::string_view line, SearchBudget& budget)
      : s_(line), budget_(budget) {}

  // The length of the run of backticks at `j`, counting none at or after
  // `end`.
  size_t runLength(size_t j, size_t end) const {
    size_t k = j;
    while (k < end && s_[k] == '`') ++k;
    return k - j;
  }

  // The first position q >= from where n backticks follow one another, with
  // q + n <= end; npos when there is none. s[from] is not a backtick.
  size_t find(size_t from, size_t n, size_t end);

 private:
  void build();
  uint32_t buildTree(size_t node, size_t l, size_t r);
  size_t firstLongRun(size_t node, size_t l, size_t r, size_t lo, size_t n);

  std::string_view s_;
  SearchBudget& budget_;
  bool built_ = false;
  std::vector<uint32_t> start_, len_;  // the maximal runs, in order
  std::vector<uint32_t> tree_;         // segment tree of the longest run
  size_t cursor_ = 0;
};

// The "]" that closes each "[" of a line.
class BracketIndex {
 public:
  BracketIndex(std::string_view line, SearchBudget& budget)
      : s_(line), budget_(budget) {}

  // The closing bracket of the "[" at `open`, counting depth and skipping
  // backslash escapes, before `end`; npos when the range ends first.
  size_t close(size_t open, size_t end);

 private:
  void build();
  size_t closePlain(size_t open, size_t end);

  std::string_view s_;
  SearchBudget& budget_;
  bool built_ = false;
  std::vector<uint32_t> open_;   // every "[" of the line, escaped ones too
  std::vector<uint32_t> close_;  // the close of each, UINT32_MAX for none
  size_t cursor_ = 0;
};

// Where the formulas of a line end (the rule: markdown_math.h).
class MathIndex {
 public:
  MathIndex(std::string_view line, SearchBudget& budget)
      : s_(line), budget_(budget) {}

  // The end, just past its closing delimiter, of the formula whose "$" or
  // "$$" stands at `open` (a "$" no backslash escapes), within the range
  // ending at `end`; npos when that "$" opens none.
  size_t close(size_t open, size_t end);

 private:
  void build();

  std::string_view s_;
  SearchBudget& budget_;
  bool built_ = false;
  std::vector<uint32_t> dollars_;  // each "$" no backslash escapes
  std::vector<uint32_t> ends_;     // the formula each opens in the whole line
  std::vector<uint32_t> ticks_;    // each backtick
  size_t cursor_ = 0, tick_cursor_ = 0;
};

// Where the emphasis of a line closes.
class EmphasisIndex {
 public:
  EmphasisIndex(std::string_view line, BacktickIndex& backticks,
                MathIndex& math, SearchBudget& budget)
      : s_(line), backticks_(backticks), math_(math), budget_(budget) {}

  // The position of the delimiter `delim` ("*", "**", "_", "__" or "~~")
  // that closes emphasis whose content starts at `from`, in the range
  // ending at `end`: skips backslash escapes, code spans and formulas (a
  // "$$" that opens none is passed whole, as the scanner writes it), and takes
  // the first delimiter after `from` that does not follow a space. npos when
  // none.
  size_t close(size_t from, size_t end, std::string_view delim);

 private:
  size_t closePlain(size_t from, size_t end, std::string_view delim);
  size_t pastMath(size_t j, size_t end);

  struct Memo {
    uint32_t tag = 0;  // range end + 1 the result belongs to; 0 = none
    uint32_t result = 0;
  };
  // The places of the bytes a walk for one delimiter character stops at:
  // backslashes, backticks, dollars and that character.
  struct Stops {
    bool built = false;
    std::vector<uint32_t> at;
    size_t cursor = 0;
  };
  Stops& stopsFor(char d0);

  std::string_view s_;
  BacktickIndex& backticks_;
  MathIndex& math_;
  SearchBudget& budget_;
  Stops stops_[3];              // for "*", "_" and "~"
  std::vector<Memo> memo_[5];   // per delimiter, per stop of its character
  std::vector<uint32_t> path_;  // the stops one walk passed
};

// The first position at or after a given one where a character stops a
// scan, or the line end. `Pass(line, i)` is 0 when the character at `i`
// stops it, and otherwise the bytes to pass. The last answer is kept: asked
// again from inside the stretch it walked, it answers at once, so asking at
// every candidate address of a line stays linear.
template <typename Pass>
class StopIndex {
 public:
  explicit StopIndex(std::string_view line) : s_(line) {}

  size_t next(size_t from) {
    if (gSearchMode != MarkdownSearch::kPlain && from >= from_ && from <= at_) {
      return at_;
    }
    size_t i = from;
    while (i < s_.size()) {
      size_t len = Pass()(s_, i);
      if (len == 0) break;
      i += len;
    }
    from_ = from;
    at_ = i;
    return i;
  }

 private:
  std::string_view s_;
  size_t from_ = 1, at_ = 0;  // the stretch last walked; empty at first
};

}  // namespace quirelle
