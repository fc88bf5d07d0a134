// The line indexes of the inline scanner. Each query either runs the plain
// forward search (charging the line's budget) or answers from its index,
// which it builds on first use.
#include "markdown_index.h"

#include <algorithm>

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

}  // namespace

thread_local constinit MarkdownSearch gSearchMode = MarkdownSearch::kAuto;

void SetMarkdownSearchMode(MarkdownSearch mode) { gSearchMode = mode; }

size_t seekSorted(const std::vector<uint32_t>& v, size_t& cursor, size_t x) {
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
    for (size_t q = s_.find(needle_); q != npos; q = s_.find(needle_, q + 1)) {
      at_.push_back(static_cast<uint32_t>(q));
    }
    at_.push_back(UINT32_MAX);  // marks the list as built
  }
  uint32_t q = at_[seekSorted(at_, cursor_, from)];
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
  size_t lo = seekSorted(start_, cursor_, from);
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
  if (budget_.plain()) {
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
  build();
  // Every walk from a "[" visits the same bytes after it as the walk from
  // the line start, so one prefix sum serves all of them: the close is the
  // first bracket after `open` whose sum drops below the sum at `open`.
  size_t k = seekSorted(pos_, cursor_, open + 1) - 1;
  uint32_t r = next_smaller_[k];
  if (r == UINT32_MAX || pos_[r] >= end) return npos;
  return pos_[r];
}

void BracketIndex::build() {
  if (!pos_.empty()) return;
  // Index 0 stands for the line start with sum 0.
  size_t count = 1;
  for (char c : s_) count += c == '[' || c == ']';
  pos_.reserve(count);
  pos_.push_back(0);
  std::vector<int32_t> sum;
  sum.reserve(count);
  sum.push_back(0);
  int32_t q = 0;
  for (size_t j = 0; j < s_.size(); ++j) {
    char c = s_[j];
    if (c == '\\') {
      ++j;
    } else if (c == '[' || c == ']') {
      q += c == '[' ? 1 : -1;
      pos_.push_back(static_cast<uint32_t>(j));
      sum.push_back(q);
    }
  }
  next_smaller_.assign(pos_.size(), UINT32_MAX);
  std::vector<uint32_t> stack;
  for (uint32_t k = 0; k < pos_.size(); ++k) {
    while (!stack.empty() && sum[k] < sum[stack.back()]) {
      next_smaller_[stack.back()] = k;
      stack.pop_back();
    }
    stack.push_back(k);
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
  std::vector<Memo>& memo = memo_[delimiterKind(delim)];
  if (memo.empty()) memo.resize(s_.size() + 1);
  // Walks from different starts merge once they reach a common byte, and
  // the result from a byte depends only on the range end: remember it for
  // every byte a walk stops at, so no byte is walked twice.
  const uint32_t tag = static_cast<uint32_t>(end) + 1;
  const char d0 = delim[0];
  const size_t dlen = delim.size();
  path_.clear();
  size_t result = npos;
  size_t j = from;
  while (j + dlen <= end) {
    char c = s_[j];
    if (c != '\\' && c != '`' && c != d0) {
      ++j;
      while (j < end && s_[j] != '\\' && s_[j] != '`' && s_[j] != d0) ++j;
      continue;
    }
    if (j != from) {
      if (memo[j].tag == tag) {
        result = memo[j].result == UINT32_MAX ? npos : memo[j].result;
        break;
      }
      path_.push_back(static_cast<uint32_t>(j));
    }
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '`') {
      size_t n = backticks_.runLength(j, end);
      size_t q = n < end - j ? backticks_.find(j + n, n, end) : npos;
      j = q != npos ? q + n : j + 1;
      continue;
    }
    if (j != from && s_.compare(j, dlen, delim) == 0 && s_[j - 1] != ' ') {
      result = j;
      break;
    }
    ++j;
  }
  uint32_t stored = result == npos ? UINT32_MAX : static_cast<uint32_t>(result);
  for (uint32_t p : path_) memo[p] = {tag, stored};
  return result;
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
    if (j > from && s_.compare(j, delim.size(), delim) == 0 &&
        s_[j - 1] != ' ') {
      return j;
    }
    ++j;
  }
  return npos;
}

}  // namespace quirelle
