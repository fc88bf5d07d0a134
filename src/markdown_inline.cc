// Inline rendering: one left-to-right scan over a line that recognises
// backslash escapes, code spans, wiki links, images, links, emphasis, tags
// and bare web addresses, and writes every other character escaped. Also
// links, wiki links, images and the address check.
//
// The scan searches forward for closing delimiters, backtick runs, "]]",
// brackets and parentheses. Done naively each search may run to the end of
// the line, which makes adversarial lines quadratic; LineIndex answers the
// same questions from indexes built once per line, with results identical
// to the plain searches (the tests compare both).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "markdown.h"
#include "text.h"

namespace quirelle {

extern thread_local int g_search_mode;  // markdown_block.cc

namespace {

constexpr size_t npos = std::string_view::npos;

bool isEscapable(char c) {
  return std::strchr("\\`*_{}[]()#+-.!|~<>", c) != nullptr && c != '\0';
}

// A byte that can never be the start of any rule, copied as it is.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = true;
  for (unsigned char c : std::string_view("\\`[!*_~#h&'<>\"")) t[c] = false;
  return t;
}();

// ---- Address check ------------------------------------------------------

// A byte that makes any address with a scheme malformed: ASCII control
// characters and backslashes (which browsers read as "/"). A "%" is checked
// with the two bytes after it.
bool badURLByte(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F || c == '\\') return true;
  if (c == '%')
    return i + 2 >= s.size() || HexValue(s[i + 1]) < 0 ||
           HexValue(s[i + 2]) < 0;
  return false;
}

bool isUnreservedOrSubDelim(unsigned char c) {
  if (c >= 0x80) return true;  // international names pass to the browser
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("-._~!$&'()*+,;=%", c) != nullptr && c != 0;
}

// RFC 3986 authority: [userinfo "@"] host [":" port], host a name or an
// IP literal in brackets. The host must not be empty.
bool validAuthority(std::string_view auth) {
  size_t at = auth.rfind('@');
  if (at != npos) {
    for (unsigned char c : auth.substr(0, at)) {
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
    }
    auth.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == npos || close == 1) return false;
    for (unsigned char c : auth.substr(1, close - 1)) {
      if (HexValue(c) < 0 && c != ':' && c != '.' && c != 'v' && c != 'V') {
        return false;
      }
    }
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = auth.rfind(':');
    std::string_view host = auth.substr(0, colon);
    if (colon != npos) port = auth.substr(colon + 1);
    if (host.empty()) return false;
    for (unsigned char c : host) {
      if (!isUnreservedOrSubDelim(c)) return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The part of safeURL that looks at the scheme and authority, for an
// address already trimmed and free of bad bytes.
SafeURL checkStructure(std::string_view a) {
  SafeURL refused;
  size_t colon = a.find(':');
  bool has_scheme = false;
  if (colon != npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(a[0]))) {
    has_scheme = true;
    for (size_t k = 1; k < colon; ++k) {
      unsigned char c = static_cast<unsigned char>(a[k]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
        has_scheme = false;
        break;
      }
    }
  }
  if (!has_scheme) {
    if (a.starts_with("//") || a.starts_with("\\")) return refused;
    size_t seg_end = a.find_first_of("/?#");
    if (colon != npos && colon < seg_end) return refused;
    return {std::string(a), false, true};
  }
  std::string scheme = ToLower(a.substr(0, colon));
  if (scheme != "mailto") {
    if (scheme != "http" && scheme != "https") return refused;
    std::string_view rest = a.substr(colon + 1);
    if (!rest.starts_with("//")) return refused;
    rest.remove_prefix(2);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    if (!validAuthority(auth)) return refused;
  }
  // Browsers read a backslash as "/" in these schemes.
  if (a.find('\\') != npos) return refused;
  return {std::string(a), true, true};
}

// ---- Line index -----------------------------------------------------------

// Answers the scanner's forward searches on one line in logarithmic or
// amortised constant time. Positions are offsets in the whole line; every
// query names the end of the range the scan is confined to.
class LineIndex {
 public:
  explicit LineIndex(std::string_view s) : s_(s) {}

  std::string_view text() const { return s_; }

  // First position q >= from where n backticks follow one another, with
  // q + n <= end; npos when there is none. s_[from] is not a backtick.
  size_t backticks(size_t from, size_t n, size_t end) {
    if (plain()) {
      size_t q = from;
      for (; q + n <= end; ++q) {
        size_t k = 0;
        while (k < n && s_[q + k] == '`') ++k;
        if (k == n) break;
      }
      charge(q - from);
      return q + n <= end ? q : npos;
    }
    buildRuns();
    // Runs are maximal in the line; the first that starts at or after
    // `from` and is long enough holds the first n backticks.
    size_t lo = seek(run_start_, run_cursor_, from);
    if (lo == run_start_.size()) return npos;
    size_t k = run_len_[lo] >= n ? lo : firstLongRun(1, 0, tree_size_, lo, n);
    if (k == npos) return npos;
    size_t q = run_start_[k];
    return q + n <= end ? q : npos;
  }

  // The closing bracket of the "[" at `open`: depth counting with escapes,
  // before `end`; npos when the range ends first.
  size_t closeBracket(size_t open, size_t end) {
    if (plain()) {
      int depth = 0;
      for (size_t j = open; j < end; ++j) {
        if (s_[j] == '\\') {
          ++j;
        } else if (s_[j] == '[') {
          ++depth;
        } else if (s_[j] == ']' && --depth == 0) {
          charge(j - open);
          return j;
        }
      }
      charge(end - open);
      return npos;
    }
    buildBrackets();
    // Every walk from a "[" visits the same bytes after it as the walk
    // from the line start, so one prefix sum serves all of them: the close
    // is the first bracket after `open` whose sum drops below the sum at
    // `open`.
    size_t k = seek(tok_pos_, tok_cursor_, open + 1) - 1;
    uint32_t r = tok_next_smaller_[k];
    if (r == UINT32_MAX || tok_pos_[r] >= end) return npos;
    return tok_pos_[r];
  }

  // First occurrence at or after `from` of ")" / "[" / "]]" wholly before
  // `end`; npos when none.
  size_t nextParen(size_t from, size_t end) {
    return nextIn(paren_, ")", from, end);
  }
  size_t nextOpenBracket(size_t from, size_t end) {
    return nextIn(open_, "[", from, end);
  }
  size_t nextDoubleClose(size_t from, size_t end) {
    return nextIn(dclose_, "]]", from, end);
  }

  // Position of the delimiter that closes emphasis whose content starts at
  // `from`, in the range ending at `end`; npos when none.
  size_t findClose(size_t from, size_t end, std::string_view delim) {
    if (plain()) {
      size_t f = findCloseSlow(from, end, delim);
      charge((f == npos ? end : f) - from);
      return f;
    }
    int kind = delimKind(delim);
    std::vector<Memo>& memo = memo_[kind];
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
        size_t n = runLength(j, end);
        size_t q = n < end - j ? backticks(j + n, n, end) : npos;
        j = q != npos ? q + n : j + 1;
        continue;
      }
      if (j != from && s_.compare(j, dlen, delim) == 0 && s_[j - 1] != ' ') {
        result = j;
        break;
      }
      ++j;
    }
    uint32_t stored =
        result == npos ? UINT32_MAX : static_cast<uint32_t>(result);
    for (uint32_t p : path_) memo[p] = {tag, stored};
    return result;
  }

  // The same walk without memory, as the rule reads.
  size_t findCloseSlow(size_t from, size_t end, std::string_view delim) {
    size_t j = from;
    while (j + delim.size() <= end) {
      if (s_[j] == '\\') {
        j += 2;
        continue;
      }
      if (s_[j] == '`') {
        size_t n = runLength(j, end);
        size_t q = n < end - j ? backticks(j + n, n, end) : npos;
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

  size_t runLength(size_t j, size_t end) const {
    size_t k = j;
    while (k < end && s_[k] == '`') ++k;
    return k - j;
  }

  // First whitespace character or "<" at or after `from`, or the line end.
  size_t urlStop(size_t from) {
    if (g_search_mode != 1 && from >= stop_from_ && from <= stop_at_) {
      return stop_at_;
    }
    size_t i = from;
    while (i < s_.size()) {
      unsigned char b = static_cast<unsigned char>(s_[i]);
      if (b < 0x80) {
        if (b == '<' || b == ' ' || (b >= '\t' && b <= '\r')) break;
        ++i;
        continue;
      }
      size_t len;
      if (IsSpace(DecodeUtf8(s_, i, len))) break;
      i += len;
    }
    stop_from_ = from;
    stop_at_ = i;
    return i;
  }

  // First byte at or after `from` that no address with a scheme may hold.
  size_t nextBadURLByte(size_t from) {
    if (g_search_mode != 1 && from >= bad_from_ && from <= bad_at_) {
      return bad_at_;
    }
    size_t i = from;
    while (i < s_.size() && !badURLByte(s_, i)) ++i;
    bad_from_ = from;
    bad_at_ = i;
    return i;
  }

 private:
  // Plain searches cost nothing to set up and win on ordinary lines; once
  // they have scanned a few times the line's length, the indexes take over,
  // so no line costs more than linear time in plain searches.
  bool plain() const {
    return g_search_mode == 1 || (g_search_mode == 0 && budget_ > 0);
  }
  void charge(size_t work) { budget_ -= static_cast<long>(work) + 1; }

  struct Memo {
    uint32_t tag = 0;  // range end + 1 the result belongs to; 0 = none
    uint32_t result = 0;
  };

  static int delimKind(std::string_view d) {
    if (d == "*") return 0;
    if (d == "**") return 1;
    if (d == "_") return 2;
    if (d == "__") return 3;
    return 4;  // "~~"
  }

  size_t nextIn(std::vector<uint32_t>& v, std::string_view needle, size_t from,
                size_t end) {
    if (plain()) {
      size_t q = s_.substr(0, end).find(needle, from);
      charge((q == npos ? end : q) - std::min(from, end));
      return q;
    }
    if (v.empty()) {
      for (size_t q = s_.find(needle); q != npos; q = s_.find(needle, q + 1)) {
        v.push_back(static_cast<uint32_t>(q));
      }
      v.push_back(UINT32_MAX);  // marks the list as built
    }
    size_t& cursor = needle == ")"   ? paren_cursor_
                     : needle == "[" ? open_cursor_
                                     : dclose_cursor_;
    uint32_t q = v[seek(v, cursor, from)];
    if (q == UINT32_MAX || q + needle.size() > end) return npos;
    return q;
  }

  // Index of the first element of sorted `v` that is >= `x`. The scan asks
  // mostly in increasing order, so it steps from the last answer and falls
  // back to a binary search for long or backward moves.
  static size_t seek(const std::vector<uint32_t>& v, size_t& cursor, size_t x) {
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

  void buildRuns() {
    if (runs_built_) return;
    runs_built_ = true;
    size_t runs = 0;
    for (size_t i = s_.find('`'); i != npos;
         i = s_.find('`', i + runLength(i, s_.size()))) {
      ++runs;
    }
    run_start_.reserve(runs);
    run_len_.reserve(runs);
    for (size_t i = s_.find('`'); i != npos; i = s_.find('`', i)) {
      size_t n = runLength(i, s_.size());
      run_start_.push_back(static_cast<uint32_t>(i));
      run_len_.push_back(static_cast<uint32_t>(n));
      i += n;
    }
    tree_size_ = run_len_.size();
    tree_.assign(4 * std::max<size_t>(tree_size_, 1), 0);
    if (tree_size_ > 0) buildTree(1, 0, tree_size_);
  }

  uint32_t buildTree(size_t node, size_t l, size_t r) {
    if (r - l == 1) return tree_[node] = run_len_[l];
    size_t m = (l + r) / 2;
    return tree_[node] = std::max(buildTree(2 * node, l, m),
                                  buildTree(2 * node + 1, m, r));
  }

  // Index of the first run at index >= lo whose length is >= n.
  size_t firstLongRun(size_t node, size_t l, size_t r, size_t lo, size_t n) {
    if (r <= lo || l >= r || tree_[node] < n) return npos;
    if (r - l == 1) return l;
    size_t m = (l + r) / 2;
    size_t k = firstLongRun(2 * node, l, m, lo, n);
    if (k != npos) return k;
    return firstLongRun(2 * node + 1, m, r, lo, n);
  }

  void buildBrackets() {
    if (!tok_pos_.empty()) return;
    // Index 0 stands for the line start with sum 0.
    size_t count = 1;
    for (char c : s_) count += c == '[' || c == ']';
    tok_pos_.reserve(count);
    tok_pos_.push_back(0);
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
        tok_pos_.push_back(static_cast<uint32_t>(j));
        sum.push_back(q);
      }
    }
    tok_next_smaller_.assign(tok_pos_.size(), UINT32_MAX);
    std::vector<uint32_t> stack;
    for (uint32_t k = 0; k < tok_pos_.size(); ++k) {
      while (!stack.empty() && sum[k] < sum[stack.back()]) {
        tok_next_smaller_[stack.back()] = k;
        stack.pop_back();
      }
      stack.push_back(k);
    }
  }

  std::string_view s_;
  long budget_ = 4 * static_cast<long>(s_.size()) + 256;
  std::vector<uint32_t> paren_, open_, dclose_;
  size_t paren_cursor_ = 0, open_cursor_ = 0, dclose_cursor_ = 0;
  size_t run_cursor_ = 0, tok_cursor_ = 0;
  bool runs_built_ = false;
  std::vector<uint32_t> run_start_, run_len_, tree_;
  size_t tree_size_ = 0;
  std::vector<uint32_t> tok_pos_, tok_next_smaller_;
  std::vector<Memo> memo_[5];
  std::vector<uint32_t> path_;
  size_t stop_from_ = 1, stop_at_ = 0;
  size_t bad_from_ = 1, bad_at_ = 0;
};

ParsedLink parseLinkAt(LineIndex& idx, size_t s, size_t end) {
  std::string_view t = idx.text();
  ParsedLink r;
  if (s >= end || t[s] != '[') return r;
  size_t close = idx.closeBracket(s, end);
  if (close == npos) return r;
  if (close + 1 >= end || t[close + 1] != '(') return r;
  size_t paren = idx.nextParen(close + 2, end);
  if (paren == npos) return r;
  std::string_view dest = TrimSpace(t.substr(close + 2, paren - close - 2));
  if (dest.size() >= 2 && dest.front() == '<' && dest.back() == '>') {
    dest = dest.substr(1, dest.size() - 2);
  }
  size_t title = dest.find(" \"");
  if (title != npos) dest = dest.substr(0, title);
  r.text = t.substr(s + 1, close - s - 1);
  r.dest = dest;
  r.consumed = paren + 1 - s;
  r.found = true;
  return r;
}

std::string decodedPath(std::string_view path) {
  std::optional<std::string> out = PercentDecode(path, /*plus_space=*/false);
  return out ? std::move(*out) : std::string(path);
}

}  // namespace

// ---- Scanner ---------------------------------------------------------------

// The inline scan of s[a, b) of one line. Declared here rather than in the
// header: it is the shared state of one line's recursion.
class InlineScan {
 public:
  InlineScan(const Renderer& r, std::string_view line)
      : r_(r), idx_(line), s_(line) {}

  void scan(std::string& out, size_t a, size_t b, int depth);
  void link(std::string& out, size_t ta, size_t tb, std::string_view dest,
            int depth);

 private:
  bool emphasis(std::string& out, size_t a, size_t b, size_t& i, int depth);
  bool tag(std::string& out, size_t a, size_t b, size_t& i);
  bool bareURL(std::string& out, size_t a, size_t b, size_t& i);

  const Renderer& r_;
  LineIndex idx_;
  std::string_view s_;
};

void InlineScan::scan(std::string& out, size_t a, size_t b, int depth) {
  if (depth >= kMaxInlineDepth) {
    EscapeHTMLTo(out, s_.substr(a, b - a));
    return;
  }
  size_t i = a;
  while (i < b) {
    unsigned char c = static_cast<unsigned char>(s_[i]);
    if (kPlain[c]) {
      size_t j = i + 1;
      while (j < b && kPlain[static_cast<unsigned char>(s_[j])]) ++j;
      out.append(s_.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '\\':
        if (i + 1 < b && isEscapable(s_[i + 1])) {
          EscapeHTMLTo(out, s_.substr(i + 1, 1));
          i += 2;
          continue;
        }
        break;
      case '`': {
        size_t n = idx_.runLength(i, b);
        size_t e = i + n;
        size_t q = e < b ? idx_.backticks(e, n, b) : npos;
        if (q == npos) {
          out.append(n, '`');
          i = e;
          continue;
        }
        size_t ca = e, cb = q;
        if (cb - ca >= 2 && s_[ca] == ' ' && s_[cb - 1] == ' ') ++ca, --cb;
        out += "<code>";
        EscapeHTMLTo(out, s_.substr(ca, cb - ca));
        out += "</code>";
        i = q + n;
        continue;
      }
      case '[':
        if (i + 1 < b && s_[i + 1] == '[') {
          size_t q = idx_.nextDoubleClose(i + 2, b);
          if (q != npos && idx_.nextOpenBracket(i + 2, b) >= q) {
            r_.wiki(out, s_.substr(i + 2, q - i - 2));
            i = q + 2;
          } else {
            out += '[';
            ++i;
          }
          continue;
        } else {
          ParsedLink p = parseLinkAt(idx_, i, b);
          if (p.found) {
            size_t ta = i + 1;
            link(out, ta, ta + p.text.size(), p.dest, depth);
            i += p.consumed;
            continue;
          }
        }
        break;
      case '!':
        if (i + 1 < b && s_[i + 1] == '[') {
          ParsedLink p = parseLinkAt(idx_, i + 1, b);
          if (p.found) {
            r_.image(out, p.text, p.dest);
            i += 1 + p.consumed;
            continue;
          }
        }
        break;
      case '*':
      case '_':
      case '~':
        if (emphasis(out, a, b, i, depth)) continue;
        break;
      case '#':
        if (tag(out, a, b, i)) continue;
        break;
      case 'h':
        if (bareURL(out, a, b, i)) continue;
        break;
      default:
        break;
    }
    // The character itself: every rule byte is ASCII.
    EscapeHTMLTo(out, s_.substr(i, 1));
    ++i;
  }
}

bool InlineScan::emphasis(std::string& out, size_t a, size_t b, size_t& i,
                          int depth) {
  char c = s_[i];
  size_t dlen = i + 1 < b && s_[i + 1] == c ? 2 : 1;
  if (c == '~' && dlen == 1) return false;
  if (c == '_' && i > a && isWordRune(PrevChar(s_, a, i))) return false;
  size_t after = i + dlen;
  if (after >= b || s_[after] == ' ') return false;
  std::string_view delim = s_.substr(i, dlen);
  size_t f = idx_.findClose(after, b, delim);
  if (f == npos) return false;
  size_t end = f + dlen;
  if (c == '_' && end < b) {
    size_t len;
    if (isWordRune(DecodeUtf8(s_, end, len))) return false;
  }
  const char* el = c == '~' ? "del" : dlen == 2 ? "strong" : "em";
  out += '<';
  out += el;
  out += '>';
  scan(out, after, f, depth + 1);
  out += "</";
  out += el;
  out += '>';
  i = end;
  return true;
}

bool InlineScan::tag(std::string& out, size_t a, size_t b, size_t& i) {
  if (i > a) {
    char32_t p = PrevChar(s_, a, i);
    if (!IsSpace(p) && p != '(' && p != ',' && p != ';') return false;
  }
  size_t j = i + 1;
  bool first = true;
  while (j < b) {
    unsigned char u = static_cast<unsigned char>(s_[j]);
    size_t len = 1;
    char32_t ch = u < 0x80 ? u : DecodeUtf8(s_, j, len);
    bool ok = ch == '_' || IsLetter(ch) || IsNumber(ch) ||
              (!first && (ch == '/' || ch == '-'));
    if (!ok) break;
    first = false;
    j += len;
  }
  if (first) return false;
  std::string_view name = s_.substr(i + 1, j - i - 1);
  while (!name.empty() && (name.back() == '/' || name.back() == '-')) {
    name.remove_suffix(1);
  }
  if (!hasLetter(name)) return false;
  std::string href = r_.TagHref ? r_.TagHref(ToLower(name)) : "#";
  out += "<a class=\"tag\" href=\"";
  EscapeHTMLTo(out, href);
  out += "\">#";
  EscapeHTMLTo(out, name);
  out += "</a>";
  i += 1 + name.size();
  return true;
}

bool InlineScan::bareURL(std::string& out, size_t a, size_t b, size_t& i) {
  std::string_view rest = s_.substr(i, b - i);
  if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
    return false;
  }
  if (i > a) {
    char32_t p = PrevChar(s_, a, i);
    if (!IsSpace(p) && p != '(') return false;
  }
  size_t e = std::min(idx_.urlStop(i), b);
  while (e > i && s_[e - 1] != '\0' &&
         std::strchr(".,;:!?)", s_[e - 1]) != nullptr) {
    --e;
  }
  std::string_view cand = s_.substr(i, e - i);
  // Bytes no address may hold are found from a shared index, so a line of
  // many refused candidates stays linear; a "%" near the end is checked
  // within the candidate.
  if (idx_.nextBadURLByte(i) < e) return false;
  for (size_t k = cand.size() >= 2 ? cand.size() - 2 : 0; k < cand.size();
       ++k) {
    if (badURLByte(cand, k)) return false;
  }
  if (!checkStructure(cand).accepted) return false;
  out += "<a href=\"";
  EscapeHTMLTo(out, cand);
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
  EscapeHTMLTo(out, cand);
  out += "</a>";
  i = e;
  return true;
}

void InlineScan::link(std::string& out, size_t ta, size_t tb,
                      std::string_view dest, int depth) {
  auto text = [&] { scan(out, ta, tb, depth + 1); };
  SafeURL u = safeURL(dest);
  if (!u.accepted) {
    text();
    return;
  }
  if (u.external) {
    out += "<a href=\"";
    EscapeHTMLTo(out, u.address);
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
    text();
    out += "</a>";
    return;
  }
  std::string_view addr = u.address;
  size_t hash = addr.find('#');
  std::string_view fragment = hash == npos ? "" : addr.substr(hash + 1);
  std::string path = decodedPath(addr.substr(0, hash));
  std::string lower = ToLower(path);
  if (lower.ends_with(".md") && r_.Resolve) {
    std::string target = joinRel(r_.Dir, path);
    if (target.ends_with(".md")) target.resize(target.size() - 3);
    auto [id, found] = r_.Resolve(target);
    if (found && r_.NoteHref) {
      out += "<a class=\"wikilink\" href=\"";
      EscapeHTMLTo(out, r_.NoteHref(id, std::string(fragment)));
      out += "\">";
      text();
      out += "</a>";
      return;
    }
  }
  if (path.empty() && !fragment.empty()) {
    out += "<a href=\"#";
    EscapeHTMLTo(out, Slug(fragment));
    out += "\">";
    text();
    out += "</a>";
    return;
  }
  text();
}

// ---- Renderer methods ------------------------------------------------------

void Renderer::inlineTo(std::string& out, std::string_view text) const {
  InlineScan scan(*this, text);
  scan.scan(out, 0, text.size(), 0);
}

std::string Renderer::inlineHTML(std::string_view text) const {
  std::string out;
  inlineTo(out, text);
  return out;
}

void Renderer::wiki(std::string& out, std::string_view inside) const {
  WikiParts w = splitWiki(inside);
  std::string shown;
  if (!w.alias.empty()) {
    shown = w.alias;
  } else if (!w.heading.empty()) {
    shown = w.target.empty() ? w.heading : w.target + " \u203A " + w.heading;
  } else {
    shown = w.target;
  }
  if (w.target.empty()) {
    out += "<a class=\"wikilink\" href=\"#";
    EscapeHTMLTo(out, Slug(w.heading));
    out += "\">";
    EscapeHTMLTo(out, shown);
    out += "</a>";
    return;
  }
  if (Resolve) {
    auto [id, found] = Resolve(w.target);
    if (found) {
      out += "<a class=\"wikilink\" href=\"";
      EscapeHTMLTo(out, NoteHref ? NoteHref(id, w.heading) : "#");
      out += "\">";
      EscapeHTMLTo(out, shown);
      out += "</a>";
      return;
    }
  }
  out += "<a class=\"wikilink missing\" href=\"";
  EscapeHTMLTo(out, MissingHref ? MissingHref(w.target) : "#");
  out += "\">";
  EscapeHTMLTo(out, shown);
  out += "</a>";
}

void Renderer::link(std::string& out, std::string_view text,
                    std::string_view dest) const {
  InlineScan scan(*this, text);
  scan.link(out, 0, text.size(), dest, 0);
}

void Renderer::image(std::string& out, std::string_view alt,
                     std::string_view dest) const {
  SafeURL u = safeURL(dest);
  if (!u.accepted || u.external) {
    out += "<span class=\"img-external\">[";
    EscapeHTMLTo(out, alt);
    out += " \u2014 ";
    EscapeHTMLTo(out, dest);
    out += "]</span>";
    return;
  }
  std::string_view addr = u.address;
  addr = addr.substr(0, addr.find('#'));
  addr = addr.substr(0, addr.find('?'));
  std::string path = joinRel(Dir, decodedPath(addr));
  size_t dot = path.rfind('.');
  std::string ext(1, '.');
  ext += ToLower(dot == npos ? std::string_view(path)
                             : std::string_view(path).substr(dot + 1));
  if (FileSrc && imageTypes().contains(ext)) {
    out += "<img src=\"";
    EscapeHTMLTo(out, FileSrc(path));
    out += "\" alt=\"";
    EscapeHTMLTo(out, alt);
    out += "\" loading=\"lazy\">";
    return;
  }
  EscapeHTMLTo(out, alt);
}

// ---- Free functions
// ----------------------------------------------------------

SafeURL safeURL(std::string_view address) {
  std::string_view a = TrimSpace(address);
  if (a.empty()) return {};
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c < 0x20 || c == 0x7F) return {};
    if (c == '%' && (i + 2 >= a.size() || HexValue(a[i + 1]) < 0 ||
                     HexValue(a[i + 2]) < 0)) {
      return {};
    }
  }
  return checkStructure(a);
}

std::string joinRel(std::string_view dir, std::string_view rel) {
  std::vector<std::string_view> segs;
  auto add = [&segs](std::string_view p, bool resolve) {
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == npos) slash = p.size();
      std::string_view seg = p.substr(start, slash - start);
      start = slash + 1;
      if (!resolve) {
        segs.push_back(seg);
      } else if (seg.empty() || seg == ".") {
        continue;
      } else if (seg == "..") {
        if (!segs.empty()) segs.pop_back();
      } else {
        segs.push_back(seg);
      }
    }
  };
  if (!dir.empty()) add(dir, false);
  add(rel, true);
  std::string out;
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out += '/';
    out += segs[k];
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& imageTypes() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
  };
  return types;
}

long findClose(std::string_view text, std::string_view delimiter) {
  LineIndex idx(text);
  size_t f = idx.findClose(0, text.size(), delimiter);
  return f == npos ? -1 : static_cast<long>(f);
}

ParsedLink parseLink(std::string_view text) {
  LineIndex idx(text);
  return parseLinkAt(idx, 0, text.size());
}

void SetMarkdownSearchMode(MarkdownSearch mode) {
  g_search_mode = static_cast<int>(mode);
}

}  // namespace quirelle
