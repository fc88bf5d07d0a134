// The line indexes of the inline scanner. Each query either runs the plain
// forward search (charging the line's budget) or answers from its index,
// which it builds on first use.
#include "markdown_index.h"

#include <algorithm>

#include "markdown_math.h"

namespace quirelle {

namespace {

constexpr size_t npos = std::string_view::npos;

int delimiterKind(std::string_view d) {
  if (d == "*") return 0;
  if (d == "**") return 1;
  if (d == "_") return 2;
  if (d == "__") return 3;
  return 4;  // "~~"
}

// Whether the delimiter (one or two bytes) stands at `j`; the callers have
// checked that it fits before the end.
bool isDelimiterAt(std::string_view s, size_t j, std::string_view delim) {
  return s[j] == delim[0] && (delim.size() == 1 || s[j + 1] == delim[1]);
}

}  // namespace

thread_local constinit MarkdownSearch gSearchMode = MarkdownSearch::kAuto;

void SetMarkdownSearchMode(MarkdownSearch mode) { gSearchMode = mode; }

size_t SeekSorted(const std::vector<uint32_t>& v, size_t& cursor, size_t x) {
  size_t k = cursor;
  if (k > v.size() || (k > 0 && v[k - 1] >= x)) {
    k = std::lower_bound(v.begin(), v.end(), x) - v.begin();
  } else {
    for (int steps = 0; k < v.size() && v[k] < x; ++k) {
      if (++steps == 16) {
        k = std::lower_bound(v.begin() + k, v.end(), x) - v.begin();
        break;
      }
    }
  }
  cursor = k;
  return k;
}

// ---- Needles ----------------------------------------------------------------

size_t NeedleIndex::next(size_t from, size_t end) {
  if (budget_.plain()) {
    size_t q = s_.substr(0, end).find(needle_, from);
    budget_.charge((q == npos ? end : q) - std::min(from, end));
    return q;
  }
  if (at_.empty()) {
    // Its first byte bounds the count from above: one cheap pass saves
    // growing the list.
    at_.reserve(
        static_cast<size_t>(std::count(s_.begin(), s_.end(), needle_[0])) + 1);
    for (size_t q = s_.find(needle_); q != npos; q = s_.find(needle_, q + 1)) {
      at_.push_back(static_cast<uint32_t>(q));
    }
    at_.push_back(UINT32_MAX);  // marks the list as built
  }
  uint32_t q = at_[SeekSorted(at_, cursor_, from)];
  if (q == UINT32_MAX || q + needle_.size() > end) return npos;
  return q;
}

// ---- Backtick runs
// ------------------------------------------------------------

size_t BacktickIndex::find(size_t from, size_t n, size_t end) {
  if (budget_.plain()) {
    size_t q = from;
    for (; q + n <= end; ++q) {
      size_t k = 0;
      while (k < n && s_[q + k] == '`') ++k;
      if (k == n) break;
    }
    budget_.charge(q - from);
    return q + n <= end ? q : npos;
  }
  build();
  // Runs are maximal in the line; the first that starts at or after `from`
  // and is long enough holds the first n backticks.
  size_t lo = SeekSorted(start_, cursor_, from);
  if (lo == start_.size()) return npos;
  size_t k = len_[lo] >= n ? lo : firstLongRun(1, 0, start_.size(), lo, n);
  if (k == npos) return npos;
  size_t q = start_[k];
  return q + n <= end ? q : npos;
}

void BacktickIndex::build() {
  if (built_) return;
  built_ = true;
  size_t runs = 0;
  for (size_t i = s_.find('`'); i != npos;
       i = s_.find('`', i + runLength(i, s_.size()))) {
    ++runs;
  }
  start_.reserve(runs);
  len_.reserve(runs);
  for (size_t i = s_.find('`'); i != npos; i = s_.find('`', i)) {
    size_t n = runLength(i, s_.size());
    start_.push_back(static_cast<uint32_t>(i));
    len_.push_back(static_cast<uint32_t>(n));
    i += n;
  }
  tree_.assign(4 * std::max<size_t>(runs, 1), 0);
  if (runs > 0) buildTree(1, 0, runs);
}

uint32_t BacktickIndex::buildTree(size_t node, size_t l, size_t r) {
  if (r - l == 1) return tree_[node] = len_[l];
  size_t m = (l + r) / 2;
  return tree_[node] =
             std::max(buildTree(2 * node, l, m), buildTree(2 * node + 1, m, r));
}

// The index of the first run at index >= lo whose length is >= n.
size_t BacktickIndex::firstLongRun(size_t node, size_t l, size_t r, size_t lo,
                                   size_t n) {
  if (r <= lo || l >= r || tree_[node] < n) return npos;
  if (r - l == 1) return l;
  size_t m = (l + r) / 2;
  size_t k = firstLongRun(2 * node, l, m, lo, n);
  if (k != npos) return k;
  return firstLongRun(2 * node + 1, m, r, lo, n);
}

// ---- Brackets
// -----------------------------------------------------------------

size_t BracketIndex::close(size_t open, size_t end) {
  if (budget_.plain()) return closePlain(open, end);
  build();
  size_t k = SeekSorted(open_, cursor_, open);
  if (k == open_.size() || open_[k] != open) return closePlain(open, end);
  uint32_t c = close_[k];
  return c == UINT32_MAX || c >= end ? npos : c;
}

size_t BracketIndex::closePlain(size_t open, size_t end) {
  int depth = 0;
  for (size_t j = open; j < end; ++j) {
    if (s_[j] == '\\') {
      ++j;
    } else if (s_[j] == '[') {
      ++depth;
    } else if (s_[j] == ']' && --depth == 0) {
      budget_.charge(j - open);
      return j;
    }
  }
  budget_.charge(end - open);
  return npos;
}

void BracketIndex::build() {
  if (built_) return;
  built_ = true;
  // One walk from the line start pairs the brackets with a stack: a walk
  // from any "[" it meets visits the same bytes after it, so the "]" that
  // pops that "[" is its close. The stack lives in close_ itself: an open
  // entry holds the entry below it until its "]" comes.
  //
  // A "[" the walk skips (escaped) is still asked about when a scan starts
  // inside the escape; its walk closes where the depth first drops below
  // the depth before it: at the close of the innermost "[" still open
  // there, or, with none open, at the next "]" that finds the stack empty.
  const size_t opens =
      static_cast<size_t>(std::count(s_.begin(), s_.end(), '['));
  open_.reserve(opens);
  close_.reserve(opens);
  struct Escaped {
    uint32_t entry, under;  // the skipped "[" and the open entry below it
  };
  std::vector<Escaped> escaped;
  std::vector<uint32_t> waiting;  // skipped "[" with nothing open below
  uint32_t top = UINT32_MAX;
  for (size_t j = 0; j < s_.size(); ++j) {
    char c = s_[j];
    if (c == '\\') {
      if (++j < s_.size() && s_[j] == '[') {
        uint32_t e = static_cast<uint32_t>(open_.size());
        open_.push_back(static_cast<uint32_t>(j));
        close_.push_back(UINT32_MAX);
        if (top == UINT32_MAX) {
          waiting.push_back(e);
        } else {
          escaped.push_back({e, top});
        }
      }
    } else if (c == '[') {
      open_.push_back(static_cast<uint32_t>(j));
      close_.push_back(top);
      top = static_cast<uint32_t>(open_.size() - 1);
    } else if (c == ']') {
      if (top != UINT32_MAX) {
        uint32_t below = close_[top];
        close_[top] = static_cast<uint32_t>(j);
        top = below;
      } else {
        for (uint32_t e : waiting) close_[e] = static_cast<uint32_t>(j);
        waiting.clear();
      }
    }
  }
  while (top != UINT32_MAX) {
    uint32_t below = close_[top];
    close_[top] = UINT32_MAX;
    top = below;
  }
  for (const Escaped& e : escaped) close_[e.entry] = close_[e.under];
}

// ---- Formulas
// -----------------------------------------------------------------

size_t MathIndex::close(size_t open, size_t end) {
  if (budget_.plain()) {
    size_t e = math::SpanEnd(s_, open, end);
    // A walk that found no formula may have run to the range end.
    budget_.charge((e == npos ? end : e) - std::min(open, end));
    return e;
  }
  build();
  size_t k = SeekSorted(dollars_, cursor_, open);
  // An escaped "$" opens nothing for the scanner, which never asks; the
  // rule says what it would open.
  if (k == dollars_.size() || dollars_[k] != open) {
    return math::SpanEnd(s_, open, end);
  }
  uint32_t e = ends_[k];
  return e == UINT32_MAX || e > end ? npos : e;
}

void MathIndex::build() {
  if (built_) return;
  built_ = true;
  const size_t n = s_.size();
  // A "$" is escaped when an odd run of backslashes stands before it: any
  // walk that reaches the run from its left reads it in pairs.
  size_t backslashes = 0;
  for (size_t j = 0; j < n; ++j) {
    char c = s_[j];
    if (c == '$' && backslashes % 2 == 0) {
      dollars_.push_back(static_cast<uint32_t>(j));
    } else if (c == '`') {
      ticks_.push_back(static_cast<uint32_t>(j));
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // The formula each "$" opens within the whole line: the closing "$" is
  // the next unescaped one after the opening delimiter. A range that ends
  // before a formula's end cuts it off; nothing else of the rule depends on
  // where the range ends.
  ends_.assign(dollars_.size(), UINT32_MAX);
  for (size_t k = 0; k < dollars_.size(); ++k) {
    const size_t open = dollars_[k];
    const bool display = open + 1 < n && s_[open + 1] == '$';
    const size_t start = open + (display ? 2 : 1);
    const size_t next = k + (display ? 2 : 1);
    if (start >= n || next >= dollars_.size()) continue;
    const size_t q = dollars_[next];
    if (!display && math::SpaceAt(s_, start)) continue;
    size_t t = SeekSorted(ticks_, tick_cursor_, start);
    if (t < ticks_.size() && ticks_[t] < q) continue;
    if (display) {
      if (q + 1 >= n || s_[q + 1] != '$') continue;
      if (TrimSpace(s_.substr(start, q - start)).empty()) continue;
      ends_[k] = static_cast<uint32_t>(q + 2);
    } else {
      if (IsSpace(PrevChar(s_, start, q))) continue;
      if (q + 1 < n && s_[q + 1] >= '0' && s_[q + 1] <= '9') continue;
      ends_[k] = static_cast<uint32_t>(q + 1);
    }
  }
}

// ---- Emphasis
// -----------------------------------------------------------------

size_t EmphasisIndex::close(size_t from, size_t end, std::string_view delim) {
  if (budget_.plain()) {
    size_t f = closePlain(from, end, delim);
    budget_.charge((f == npos ? end : f) - from);
    return f;
  }
  const char d0 = delim[0];
  Stops& stops = stopsFor(d0);
  const std::vector<uint32_t>& at = stops.at;
  std::vector<Memo>& memo = memo_[delimiterKind(delim)];
  if (memo.empty()) memo.resize(at.size() + 1);
  // The walk only ever stops at a backslash, a backtick or the delimiter's
  // character, so it steps from one such stop to the next. Walks from
  // different starts merge once they reach a common stop, and the result
  // from a stop depends only on the range end: remember it for every stop a
  // walk passes, so no stop is walked twice.
  const uint32_t tag = static_cast<uint32_t>(end) + 1;
  const size_t dlen = delim.size();
  path_.clear();
  size_t result = npos;
  size_t k = SeekSorted(at, stops.cursor, from);
  while (k < at.size()) {
    const size_t j = at[k];
    if (j + dlen > end) break;
    const char c = s_[j];
    if (j != from) {
      if (memo[k].tag == tag) {
        result = memo[k].result == UINT32_MAX ? npos : memo[k].result;
        break;
      }
      path_.push_back(static_cast<uint32_t>(k));
    }
    if (c == '\\') {  // the escaped byte is passed over, whatever it is
      ++k;
      if (k < at.size() && at[k] == j + 1) ++k;
      continue;
    }
    if (c == '`') {
      size_t n = backticks_.runLength(j, end);
      size_t q = n < end - j ? backticks_.find(j + n, n, end) : npos;
      if (q == npos) {
        ++k;
      } else {
        k = std::lower_bound(at.begin() + static_cast<long>(k) + 1, at.end(),
                             static_cast<uint32_t>(q + n)) -
            at.begin();
      }
      continue;
    }
    if (c == '$') {
      k = std::lower_bound(at.begin() + static_cast<long>(k) + 1, at.end(),
                           static_cast<uint32_t>(pastMath(j, end))) -
          at.begin();
      continue;
    }
    if (j != from && isDelimiterAt(s_, j, delim) && s_[j - 1] != ' ') {
      result = j;
      break;
    }
    ++k;
  }
  uint32_t stored = result == npos ? UINT32_MAX : static_cast<uint32_t>(result);
  for (uint32_t p : path_) memo[p] = {tag, stored};
  return result;
}

EmphasisIndex::Stops& EmphasisIndex::stopsFor(char d0) {
  Stops& stops = stops_[d0 == '*' ? 0 : d0 == '_' ? 1 : 2];
  if (!stops.built) {
    stops.built = true;
    auto stop = [d0](char c) {
      return c == '\\' || c == '`' || c == '$' || c == d0;
    };
    stops.at.reserve(
        static_cast<size_t>(std::count_if(s_.begin(), s_.end(), stop)));
    for (size_t j = 0; j < s_.size(); ++j) {
      if (stop(s_[j])) stops.at.push_back(static_cast<uint32_t>(j));
    }
  }
  return stops;
}

// Where a walk goes on after the "$" at `j`: past the formula it opens, or
// past the "$" or "$$" that opens none, as the scanner writes them.
size_t EmphasisIndex::pastMath(size_t j, size_t end) {
  size_t e = math_.close(j, end);
  if (e != npos) return e;
  return j + (j + 1 < end && s_[j + 1] == '$' ? 2 : 1);
}

// The same walk without memory, as the rule reads.
size_t EmphasisIndex::closePlain(size_t from, size_t end,
                                 std::string_view delim) {
  size_t j = from;
  while (j + delim.size() <= end) {
    if (s_[j] == '\\') {
      j += 2;
      continue;
    }
    if (s_[j] == '`') {
      size_t n = backticks_.runLength(j, end);
      size_t q = n < end - j ? backticks_.find(j + n, n, end) : npos;
      if (q != npos) {
        j = q + n;
        continue;
      }
    }
    if (s_[j] == '$') {
      j = pastMath(j, end);
      continue;
    }
    if (j > from && isDelimiterAt(s_, j, delim) && s_[j - 1] != ' ') {
      return j;
    }
    ++j;
  }
  return npos;
}

}  // namespace quirelle
