#include "search.h"

#include <re2/re2.h>
#include <string.h>  // memmem

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "markdown.h"
#include "text.h"

namespace quirelle {

namespace {

constexpr size_t npos = std::string_view::npos;

// Points found by a text term: 50 when the folded title is the term, 20 when
// it contains it, plus one per occurrence in the folded text, at most 10.
constexpr int kTitleEqualScore = 50;
constexpr int kTitleContainsScore = 20;
constexpr int kMaxOccurrenceScore = 10;
constexpr int kTagScore = 5;

// The scans below return where a needle of 2 to 64 bytes first occurs in
// h[0, n), or n when it does not.
//
// Where the processor has AVX2, the vector scan below tests 32 positions at
// a time: a position is a candidate only when the needle's first, second
// and last bytes sit there, so ordinary text is ruled out with a few
// instructions per block and only candidates are compared in full. Text built
// against the needle (a run of "aaaa…" searched for "aaa…ab") would make every
// position a candidate; after more false candidates than one per 8 bytes the
// rest of the search goes to memmem, which glibc keeps linear in the text.
//
// Each scan comes in two kinds. The plain kind (Fold false) compares bytes.
// The other (Fold true) reads the text of a note that keeps no folded copy
// (Note::inPlaceFold) as InPlaceFold writes it: the needle is folded, so its
// letters are small; a text byte matches a needle letter when it is that
// letter in either case, and a byte of a character outside ASCII matches the
// byte its folded form has in that place (each half of a ß an "s", Ä's 84
// an A4).
constexpr size_t kFreeMisses = 64;

// `c` with A to Z lower-cased.
inline char asciiSmall(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The whole text a Fold scan reads, also the bytes before where it starts:
// how a byte folds depends on the character it is part of.
struct FoldSpan {
  const char* begin;
  const char* end;
  bool other = true;  // false: no character outside ASCII folds to other bytes
};

// The byte at p (not ASCII) as InPlaceFold writes it: the byte in the same
// place of its character's folded form. The character starts at most three
// bytes before p; a byte that no character holds stays as it is.
char foldedOtherAt(const char* p, const FoldSpan& span) {
  const char* q = p;
  while (q > span.begin && p - q < 3 &&
         (static_cast<unsigned char>(*q) & 0xC0) == 0x80) {
    --q;
  }
  const std::string_view text(span.begin,
                              static_cast<size_t>(span.end - span.begin));
  const auto at = static_cast<size_t>(q - span.begin);
  const size_t len = Utf8SequenceAt(text, at);
  if (q + len <= p) return *p;
  char folded[4];
  FoldCharInPlace(text, at, folded);
  return folded[p - q];
}

// The byte at p as InPlaceFold writes it.
inline char foldedAt(const char* p, const FoldSpan& span) {
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x80) return asciiSmall(*p);
  return span.other ? foldedOtherAt(p, span) : *p;
}

template <bool Fold>
bool equalBytes(const char* text, const char* needle, size_t k,
                const FoldSpan& span) {
  if (!Fold) return memcmp(text, needle, k) == 0;
  for (size_t j = 0; j < k; ++j) {
    if (foldedAt(text + j, span) != needle[j]) return false;
  }
  return true;
}

template <bool Fold>
size_t memmemAt(const char* h, size_t n, const char* needle, size_t k, size_t i,
                const FoldSpan& span) {
  if (n < k || n - i < k) return n;
  if (!Fold) {
    const void* p = memmem(h + i, n - i, needle, k);
    return p == nullptr ? n : static_cast<const char*>(p) - h;
  }
  // The rest of the text, folded in place, then searched like any other:
  // the positions stay the same because that folding keeps every byte in
  // place.
  std::string small(n - i, '\0');
  for (size_t j = 0; j < small.size(); ++j)
    small[j] = foldedAt(h + i + j, span);
  const void* p = memmem(small.data(), small.size(), needle, k);
  return p == nullptr ? n : i + (static_cast<const char*>(p) - small.data());
}

#if defined(__x86_64__)
// For each byte, the bytes outside ASCII that InPlaceFold turns into it in
// the same place of their character (ß's C3 and 9F into "s", Ä's 84 into
// ä's A4, ё's D1 into е's D0), as a set over 0x80 to 0xFF in the form the
// vector compare tests: bit h - 8 of low[l] is set when the byte h * 16 + l
// is in the set. Characters from U+20000 on have no letter case.
struct FoldSources {
  uint8_t low[16];
  bool any;
};
const std::array<FoldSources, 256>& foldSources() {
  static const auto table = [] {
    std::array<FoldSources, 256> t{};
    for (char32_t c = 0x80; c < 0x20000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // not characters
      std::string bytes;
      AppendUtf8(bytes, c);
      char folded[4];
      FoldCharInPlace(bytes, 0, folded);
      for (size_t j = 0; j < bytes.size(); ++j) {
        const auto from = static_cast<unsigned char>(bytes[j]);
        const auto to = static_cast<unsigned char>(folded[j]);
        if (from == to) continue;
        t[to].low[from & 0x0F] |= static_cast<uint8_t>(1u << ((from >> 4) - 8));
        t[to].any = true;
      }
    }
    return t;
  }();
  return table;
}

// The last positions, fewer than one vector block.
template <bool Fold>
size_t scanTail(const char* h, size_t n, const char* needle, size_t k, size_t i,
                const FoldSpan& span) {
  for (; i + k <= n; ++i) {
    if (equalBytes<Fold>(h + i, needle, k, span)) return i;
  }
  return n;
}

// One needle byte for the vector compare: the byte, and the bits a text
// byte gets before the compare (0x20 for a letter when folding, so that
// both cases meet the small one). When folding, the bytes outside ASCII that
// fold into it (foldSources) are candidates too, which the full compare then
// settles.
struct VectorByte {
  __m256i byte;
  __m256i add;
  __m256i low;  // foldSources' low table, in both halves; zero if not folding
};

template <bool Fold>
__attribute__((target("avx2"))) VectorByte vectorByte(char c) {
  const bool letter = Fold && c >= 'a' && c <= 'z';
  __m128i low = _mm_setzero_si128();
  if (Fold) {
    low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
        foldSources()[static_cast<unsigned char>(c)].low));
  }
  return {_mm256_set1_epi8(c), _mm256_set1_epi8(letter ? 0x20 : 0),
          _mm256_broadcastsi128_si256(low)};
}

// Whether a needle byte has bytes outside ASCII that fold into it.
inline bool foldsFromOthers(char c) {
  return foldSources()[static_cast<unsigned char>(c)].any;
}

// Other: some needle byte compared has bytes outside ASCII that fold into
// it, so those bytes count too: looked up by their two halves, the low half
// in the needle byte's table and the high half (8 to 15) as a bit.
template <bool Fold, bool Other>
__attribute__((target("avx2"))) inline __m256i equal32(const char* p,
                                                       const VectorByte& v) {
  const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if (!Fold) return _mm256_cmpeq_epi8(v.byte, text);
  const __m256i eq = _mm256_cmpeq_epi8(v.byte, _mm256_or_si256(text, v.add));
  if (!Other) return eq;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // Bit h - 8 for a high half h of 8 or more; a high half under 8 (ASCII)
  // finds no bit.
  const __m256i high_bit =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128, 0,
                       0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i low =
      _mm256_shuffle_epi8(v.low, _mm256_and_si256(text, nibble));
  const __m256i high = _mm256_shuffle_epi8(
      high_bit, _mm256_and_si256(_mm256_srli_epi16(text, 4), nibble));
  const __m256i none =
      _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
  return _mm256_or_si256(eq, _mm256_xor_si256(none, _mm256_set1_epi8(-1)));
}

// The candidates among the 32 positions from p: bit j is set when the
// needle's first, second and last bytes sit at p + j.
template <bool Fold, bool Other>
__attribute__((target("avx2"))) inline unsigned candidates32(
    const char* p, size_t k, const VectorByte& first, const VectorByte& second,
    const VectorByte& last) {
  const __m256i hit =
      _mm256_and_si256(_mm256_and_si256(equal32<Fold, Other>(p, first),
                                        equal32<Fold, Other>(p + 1, second)),
                       equal32<Fold, Other>(p + k - 1, last));
  return static_cast<unsigned>(_mm256_movemask_epi8(hit));
}

// A needle of one byte.
template <bool Fold, bool Other>
__attribute__((target("avx2"))) size_t scanAvx2One(const char* h, size_t n,
                                                   char c,
                                                   const FoldSpan& span) {
  const VectorByte v = vectorByte<Fold>(c);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(equal32<Fold, Other>(h + i, v)));
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<unsigned>(__builtin_ctz(mask));
      if (!Fold || foldedAt(h + at, span) == c) return at;
    }
  }
  return scanTail<Fold>(h, n, &c, 1, i, span);
}

template <bool Fold, bool Other>
__attribute__((target("avx2"))) size_t scanAvx2Blocks(const char* h, size_t n,
                                                      const char* needle,
                                                      size_t k,
                                                      const FoldSpan& span) {
  const VectorByte first = vectorByte<Fold>(needle[0]);
  const VectorByte second = vectorByte<Fold>(needle[1]);
  const VectorByte last = vectorByte<Fold>(needle[k - 1]);
  size_t misses = 0;
  // Tests the candidates of `mask` (bit j: position at + j); the position
  // of the first real occurrence, or n. Sets `give_up` when false
  // candidates have become too many.
  auto verify = [&](size_t at, uint64_t mask, bool& give_up) -> size_t {
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctzll(mask));
      // Folding, the first and last bytes may be part of a character that
      // folds: all compared.
      if (Fold ? equalBytes<Fold>(h + at + bit, needle, k, span)
               : equalBytes<Fold>(h + at + bit + 1, needle + 1, k - 2, span)) {
        return at + bit;
      }
      if (++misses > kFreeMisses + at / 8) {
        give_up = true;
        return memmemAt<Fold>(h, n, needle, k, at + bit + 1, span);
      }
      mask &= mask - 1;
    }
    return n;
  };
  bool give_up = false;
  size_t i = 0;
  // Every load stays inside the text: a block of 32 from p reads up to
  // p + k + 30. Rounds of 64 positions, then of 32.
  for (; i + k + 63 <= n; i += 64) {
    const uint64_t mask =
        candidates32<Fold, Other>(h + i, k, first, second, last) |
        static_cast<uint64_t>(
            candidates32<Fold, Other>(h + i + 32, k, first, second, last))
            << 32;
    if (mask == 0) continue;
    const size_t found = verify(i, mask, give_up);
    if (found != n || give_up) return found;
  }
  for (; i + k + 31 <= n; i += 32) {
    const size_t found = verify(
        i, candidates32<Fold, Other>(h + i, k, first, second, last), give_up);
    if (found != n || give_up) return found;
  }
  if (i + k > n) return n;
  // The last positions: one block that ends at the end of the text; the
  // positions it shares with the previous block fail again.
  const size_t at = n - k - 31;
  return verify(at, candidates32<Fold, Other>(h + at, k, first, second, last),
                give_up);
}

template <bool Fold>
__attribute__((target("avx2"))) size_t scanAvx2(const char* h, size_t n,
                                                const char* needle, size_t k,
                                                const FoldSpan& span) {
  // Only a needle with a byte that others fold into among the bytes the
  // blocks compare needs those others as candidates; the rest scan without.
  if (k == 1) {
    return Fold && span.other && foldsFromOthers(needle[0])
               ? scanAvx2One<Fold, true>(h, n, needle[0], span)
               : scanAvx2One<Fold, false>(h, n, needle[0], span);
  }
  if (n < k + 31) {
    return scanTail<Fold>(h, n, needle, k, 0, span);  // under a block
  }
  if (Fold && span.other &&
      (foldsFromOthers(needle[0]) || foldsFromOthers(needle[1]) ||
       foldsFromOthers(needle[k - 1]))) {
    return scanAvx2Blocks<Fold, true>(h, n, needle, k, span);
  }
  return scanAvx2Blocks<Fold, false>(h, n, needle, k, span);
}

bool haveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#else
bool haveAvx2() { return false; }
#endif

// Where `needle` (1 to 64 bytes) first occurs in h[0, n), or n.
template <bool Fold>
size_t scanShort(const char* h, size_t n, const char* needle, size_t k,
                 const FoldSpan& span) {
#if defined(__x86_64__)
  if (haveAvx2()) return scanAvx2<Fold>(h, n, needle, k, span);
#endif
  if (!Fold && k == 1) {
    const void* p = memchr(h, needle[0], n);
    return p == nullptr ? n : static_cast<const char*>(p) - h;
  }
  return memmemAt<Fold>(h, n, needle, k, 0, span);
}

// The first occurrence of `needle` in `hay` at or after byte `from`; with
// Fold, in InPlaceFold(hay). Matching runs over the
// text of every note for every term, so this is the hot loop of a search.
// Needles of more than 64 bytes (a pasted paragraph) go to memmem, which
// glibc runs with the two-way algorithm: linear in the text whatever the
// needle.
template <bool Fold = false>
size_t findFrom(std::string_view hay, std::string_view needle, size_t from,
                bool other = true) {
  if (from > hay.size()) return npos;
  if (needle.empty()) return from;
  const char* h = hay.data() + from;
  const size_t n = hay.size() - from;
  const size_t k = needle.size();
  if (n < k) return npos;
  const FoldSpan span{hay.data(), hay.data() + hay.size(), other};
  const size_t at = k <= 64 ? scanShort<Fold>(h, n, needle.data(), k, span)
                            : memmemAt<Fold>(h, n, needle.data(), k, 0, span);
  return at == n ? npos : from + at;
}

bool contains(std::string_view hay, std::string_view needle) {
  return findFrom(hay, needle, 0) != npos;
}

// The number of non-overlapping occurrences of `needle` in `hay`, counted
// from the left starting with the one at `first`, but at most `cap`.
template <bool Fold = false>
int countFrom(std::string_view hay, std::string_view needle, size_t first,
              int cap, bool other = true) {
  if (needle.empty()) return 0;
  int count = 0;
  for (size_t pos = first; pos != npos && count < cap;
       pos = findFrom<Fold>(hay, needle, pos + needle.size(), other)) {
    ++count;
  }
  return count;
}

bool isAsciiSpace(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// The byte offset `count` characters after byte offset `from` (or the end).
// An invalid byte counts as one character, as everywhere else.
size_t advanceChars(std::string_view s, size_t from, size_t count) {
  size_t i = from;
  while (count > 0 && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t len;
      DecodeUtf8(s, i, len);
      i += len;
    }
    --count;
  }
  return i;
}

// Writes the folded form of the character at byte `i` of `s` into `buf` and
// moves `i` past it; returns the number of bytes written (at most 4). Gives
// exactly the bytes that fold() gives for that character, so a folded
// comparison needs no folded copy.
size_t foldCharAt(std::string_view s, size_t& i, char (&buf)[4]) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    buf[0] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    ++i;
    return 1;
  }
  size_t len;
  char32_t c = DecodeUtf8(s, i, len);
  if (c == kReplacementChar && len == 1) {
    buf[0] = s[i];  // fold keeps an invalid byte as it is
    ++i;
    return 1;
  }
  i += len;
  c = ToLower(c);
  if (c == 0x0451) c = 0x0435;  // ё -> е
  if (c == 0x00DF) {            // ß -> ss
    buf[0] = buf[1] = 's';
    return 2;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (c >> 18));
  buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The byte length of fold(s), computed without building it.
size_t foldedSize(std::string_view s) {
  size_t n = 0;
  char buf[4];
  for (size_t i = 0; i < s.size();) n += foldCharAt(s, i, buf);
  return n;
}

// True when fold(tag) equals `name` or begins with `name` followed by "/".
bool tagFoldMatches(std::string_view tag, std::string_view name) {
  size_t j = 0;  // bytes of `name` matched so far
  char buf[4];
  for (size_t i = 0; i < tag.size();) {
    size_t len = foldCharAt(tag, i, buf);
    for (size_t k = 0; k < len; ++k) {
      if (j == name.size()) return buf[k] == '/';
      if (buf[k] != name[j]) return false;
      ++j;
    }
  }
  return j == name.size();
}

// The folded text of a note as matching reads it. A note that keeps one
// is read from `lower`. A note that keeps none (Note::inPlaceFold) is read as
// its title, folded in place into a buffer here, then a line feed, then its
// body, read in place with each character as its folded form. Only a term that
// holds a line feed can occur across the line feed between the two; such a term
// reads a folded copy of the whole made for it.
class MatchText {
 public:
  explicit MatchText(const Note& n) : n_(n) {}
  MatchText(const MatchText&) = delete;
  MatchText& operator=(const MatchText&) = delete;

  // Where `t` first occurs in the folded text, or npos.
  size_t find(std::string_view t) {
    if (!n_.inPlaceFold) return findFrom(n_.lower, t, 0);
    if (spans(t)) return findFrom(whole(), t, 0);
    const std::string_view head = title();
    if (size_t at = findFrom(head, t, 0); at != npos) return at;
    const size_t at = findFrom<true>(n_.Body, t, 0, n_.foldsOther);
    return at == npos ? npos : head.size() + 1 + at;
  }

  // countFrom over the folded text, `first` being what find returned.
  int count(std::string_view t, size_t first, int cap) {
    if (!n_.inPlaceFold) return countFrom(n_.lower, t, first, cap);
    if (spans(t)) return countFrom(whole(), t, first, cap);
    const std::string_view head = title();
    int count = 0;
    size_t in_body = npos;
    if (first < head.size()) {
      count = countFrom(head, t, first, cap);
      if (count < cap) in_body = findFrom<true>(n_.Body, t, 0, n_.foldsOther);
    } else if (first != npos) {
      in_body = first - head.size() - 1;
    }
    return count +
           countFrom<true>(n_.Body, t, in_body, cap - count, n_.foldsOther);
  }

  // The folded title.
  std::string_view title() {
    if (have_title_) return title_;
    have_title_ = true;
    if (!n_.inPlaceFold) {
      // `lower` begins with the folded title and a line feed, so this is a
      // view into it; only a hand-made note whose `lower` does not fit
      // gets a folded copy.
      // An ASCII title folds to as many bytes as it has.
      const bool ascii = std::all_of(
          n_.Title.begin(), n_.Title.end(),
          [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      const size_t k = ascii ? n_.Title.size() : foldedSize(n_.Title);
      if (k < n_.lower.size() && n_.lower[k] == '\n') {
        title_ = std::string_view(n_.lower).substr(0, k);
      } else {
        spare_ = fold(n_.Title);
        title_ = spare_;
      }
      return title_;
    }
    const std::string_view from = n_.Title;
    char* out = buffer_;
    if (from.size() > sizeof buffer_) {
      spare_.resize(from.size());
      out = spare_.data();
    }
    const FoldSpan span{from.data(), from.data() + from.size()};
    for (size_t i = 0; i < from.size(); ++i) {
      out[i] = foldedAt(from.data() + i, span);
    }
    title_ = std::string_view(out, from.size());
    return title_;
  }

 private:
  static bool spans(std::string_view t) { return t.find('\n') != npos; }
  std::string_view whole() {
    if (whole_.empty()) whole_ = FoldedText(n_);
    return whole_;
  }

  const Note& n_;
  bool have_title_ = false;
  std::string_view title_;
  char buffer_[256];   // the lower-cased title, when it fits
  std::string spare_;  // the folded title, when the buffer does not serve
  std::string whole_;  // the whole folded text, for a term with a line feed
};

// ---- Flattening ---------------------------------------------------------

bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80;
  });
}

// True when every byte of `s` is one of `allowed`.
bool onlyBytes(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == npos;
}

// Whether a trimmed, non-empty line is a table separator row, a fence line
// or a thematic break, by the renderer's own patterns. A cheap test of the
// bytes comes first, so ordinary lines never reach the regular-expression
// engine. These patterns hold only ASCII, so an invalid byte cannot change
// their result.
bool droppedLine(std::string_view line) {
  if (IsFenceLine(line)) return true;
  char c = line.front();
  if ((c == '-' || c == '*' || c == '_') && onlyBytes(line, "-*_ ") &&
      RE2::PartialMatch(line, rulePattern())) {
    return true;
  }
  if ((c == '|' || c == ':' || c == '-') && onlyBytes(line, "|:- ") &&
      RE2::PartialMatch(line, tableSeparatorPattern())) {
    return true;
  }
  return false;
}

bool isHeading(std::string_view line) {
  if (line.front() != '#') return false;
  // "." never matches an invalid byte in RE2; mask such bytes so that they
  // count as one ordinary character, like everywhere else.
  if (hasNonAscii(line) && !IsValidUtf8(line)) {
    return RE2::PartialMatch(MaskInvalidUtf8(line), headingPattern());
  }
  return RE2::PartialMatch(line, headingPattern());
}

// Appends `line` with each " | " turned into " · " and every run of white
// space collapsed to one blank, without blanks at either end. Runs of
// ordinary ASCII are copied whole: this runs over every result's body.
void appendCollapsed(std::string& out, std::string_view line) {
  bool pending_space = false;
  bool wrote = false;
  auto put = [&](std::string_view bytes) {
    if (pending_space && wrote) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
    wrote = true;
  };
  for (size_t i = 0; i < line.size();) {
    unsigned char b = static_cast<unsigned char>(line[i]);
    if (b == ' ' && line.substr(i, 3) == " | ") {
      pending_space = true;
      put("\u00B7");
      pending_space = true;
      i += 3;
      continue;
    }
    if (b < 0x80) {
      if (isAsciiSpace(b)) {
        pending_space = true;
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < line.size() && static_cast<unsigned char>(line[j]) < 0x80 &&
             !isAsciiSpace(static_cast<unsigned char>(line[j]))) {
        ++j;
      }
      put(line.substr(i, j - i));
      i = j;
      continue;
    }
    size_t len;
    char32_t c = DecodeUtf8(line, i, len);
    if (IsSpace(c)) {  // false for an invalid byte (U+FFFD)
      pending_space = true;
    } else {
      put(line.substr(i, len));
    }
    i += len;
  }
}

// Produces the flattened text of a body one piece (kept line) at a time, so
// that a snippet flattens only as much of a long note as its window needs.
class Flattener {
 public:
  explicit Flattener(std::string_view body) : body_(body) {}

  // Appends the next piece to `out`, after the blank that joins it to the
  // one before; false when the body holds no more pieces.
  bool next(std::string& out) {
    while (pos_ <= body_.size()) {
      size_t nl = body_.find('\n', pos_);
      if (nl == npos) nl = body_.size();
      std::string_view line = TrimSpace(body_.substr(pos_, nl - pos_));
      pos_ = nl + 1;
      if (line.empty() || droppedLine(line)) continue;
      if (isHeading(line)) {
        while (!line.empty() && line.front() == '#') line.remove_prefix(1);
        line = TrimSpace(line);
      }
      while (!line.empty() && line.front() == '|') line.remove_prefix(1);
      while (!line.empty() && line.back() == '|') line.remove_suffix(1);
      // Every kept line is one piece, even one that has become empty.
      if (!first_) out.push_back(' ');
      first_ = false;
      appendCollapsed(out, line);
      return true;
    }
    return false;
  }

 private:
  std::string_view body_;
  size_t pos_ = 0;
  bool first_ = true;
};

// Whether the flattened text of `body` holds a character whose folded form
// is two characters: fold() keeps every other character one for one, and
// turns only ß and the capital ẞ into "ss". Flattening drops no character
// of a kept line except white space, "#" and "|", and the only dropped
// lines that can hold these letters are fence lines.
bool flatHasSharpS(std::string_view body) {
  for (std::string_view letter : {"\u00DF", "\u1E9E"}) {
    for (size_t at = findFrom(body, letter, 0); at != npos;) {
      size_t begin = body.rfind('\n', at);
      begin = begin == npos ? 0 : begin + 1;
      size_t end = body.find('\n', at);
      if (end == npos) end = body.size();
      if (!IsFenceLine(TrimSpace(body.substr(begin, end - begin)))) {
        return true;
      }
      at = findFrom(body, letter, end);
    }
  }
  return false;
}

// Appends fold(s) to `out`.
void foldAppend(std::string& out, std::string_view s) {
  char buf[4];
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t len = foldCharAt(s, i, buf);
    out.append(buf, len);
  }
}

// ---- Snippet output -------------------------------------------------------

// Appends the characters of `s` escaped for HTML, each invalid byte as
// U+FFFD, so the snippet is valid UTF-8 whatever the note holds.
void appendShown(std::string& out, std::string_view s) {
  if (!hasNonAscii(s) || IsValidUtf8(s)) {
    EscapeHTMLTo(out, s);
  } else {
    EscapeHTMLTo(out, ToValidUtf8(s));
  }
}

}  // namespace

// ---- Parsing --------------------------------------------------------------

Query ParseQuery(std::string_view q) {
  // Terms hold valid UTF-8 only: every match then falls on whole characters.
  std::string valid;
  if (!IsValidUtf8(q)) {
    valid = ToValidUtf8(q);
    q = valid;
  }
  auto is_sep = [](char c) { return c == ' ' || c == '\t'; };

  Query query;
  size_t i = 0;
  while (query.terms.size() < kMaxQueryTerms) {
    while (i < q.size() && is_sep(q[i])) ++i;
    if (i == q.size()) break;

    term t;
    if (q[i] == '-' && i + 1 < q.size() && !is_sep(q[i + 1])) {
      t.negate = true;
      ++i;
    }

    if (q[i] == '"') {
      size_t close = q.find('"', i + 1);
      std::string_view inside =
          close == npos ? q.substr(i + 1) : q.substr(i + 1, close - (i + 1));
      i = close == npos ? q.size() : close + 1;
      t.text = fold(TrimSpace(inside));
      if (!t.text.empty()) query.terms.push_back(std::move(t));
      continue;
    }

    size_t end = i;
    while (end < q.size() && !is_sep(q[end])) ++end;
    std::string word = fold(q.substr(i, end - i));
    i = end;
    std::string_view w = word;
    if (w.starts_with("tag:") && w.size() > 4) {
      w.remove_prefix(4);
      if (w.starts_with('#')) w.remove_prefix(1);
      t.tag = true;
      t.text = w;
    } else if (w.starts_with('#') && w.size() > 1) {
      t.tag = true;
      t.text = w.substr(1);
    } else {
      t.text = std::move(word);
    }
    query.terms.push_back(std::move(t));
  }
  return query;
}

// ---- Matching -------------------------------------------------------------

bool hasTag(const Note& n, std::string_view tag) {
  for (const std::string& t : n.Tags) {
    if (tagFoldMatches(t, tag)) return true;
  }
  return false;
}

std::pair<int, bool> Query::Match(const Note& n) const {
  MatchText text(n);
  int score = 0;
  bool positive = false;
  for (const term& t : terms) {
    size_t first = npos;
    bool found;
    if (t.tag) {
      found = hasTag(n, t.text);
    } else {
      first = text.find(t.text);
      found = first != npos;
    }
    if (t.negate) {
      if (found) return {0, false};
      continue;
    }
    if (!found) return {0, false};
    positive = true;
    if (t.tag) {
      score += kTagScore;
      continue;
    }
    const std::string_view title = text.title();
    if (title == t.text) {
      score += kTitleEqualScore;
    } else if (contains(title, t.text)) {
      score += kTitleContainsScore;
    }
    score += text.count(t.text, first, kMaxOccurrenceScore);
  }
  return {score, positive};
}

// ---- Ranking --------------------------------------------------------------

namespace {

// One note that matched: its score, and what the order of results needs.
struct Hit {
  int score;
  Time mod_time;  // copied: the sort then never follows a pointer
  size_t index;
};

// Matches notes[begin, end) against `q`, appending the hits in order.
void matchRange(const std::vector<NotePtr>& notes, const Query& q, size_t begin,
                size_t end, std::vector<Hit>& hits) {
  for (size_t i = begin; i < end; ++i) {
    // Each note lives elsewhere in memory: ask for the note after next and
    // for the start of the next note's text while this one is searched.
    if (i + 2 < end && notes[i + 2]) __builtin_prefetch(notes[i + 2].get());
    if (i + 1 < end && notes[i + 1]) {
      const Note& n = *notes[i + 1];
      const char* next = n.inPlaceFold ? n.Body.data() : n.lower.data();
      __builtin_prefetch(next);
      __builtin_prefetch(next + 64);
    }
    if (!notes[i]) continue;
    auto [score, ok] = q.Match(*notes[i]);
    if (ok) hits.push_back({score, notes[i]->ModTime, i});
  }
}

// A thread kept for the whole process that runs the jobs given to it in
// turn: searches hand it part of their notes, so a large folder is searched
// on two cores without starting a thread per request.
class Helper {
 public:
  static Helper& get() {
    // Never destroyed: the thread runs as long as the process.
    static Helper* helper = new Helper();
    return *helper;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Helper() {
    std::thread([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Below this many notes a search stays on the calling thread: handing
// work over costs more than it saves.
constexpr size_t kSplitNotes = 4096;
// The notes of one piece of a split search. Both threads take pieces until
// none are left, so a helper that starts late or runs slowly (busy with
// another search, or given less of the processor) only takes fewer pieces.
constexpr size_t kPieceNotes = 1024;

// The state of one split search, shared by the calling thread and the
// helper's job; the job may run after the search has returned, and then
// finds no piece left and touches nothing else.
struct SplitMatch {
  const std::vector<NotePtr>* notes;
  const Query* q;
  size_t pieces;
  std::vector<std::vector<Hit>> hits;  // one list per piece
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;  // pieces finished, guarded by mu

  void work() {
    for (size_t p = next++; p < pieces; p = next++) {
      const size_t begin = p * kPieceNotes;
      const size_t end = std::min(begin + kPieceNotes, notes->size());
      matchRange(*notes, *q, begin, end, hits[p]);
      std::lock_guard lock(mu);
      if (++done == pieces) cv.notify_all();
    }
  }
};

// The hits of every note, in the order of `notes`.
std::vector<Hit> matchAll(const std::vector<NotePtr>& notes, const Query& q) {
  std::vector<Hit> hits;
  static const bool two_cores = std::thread::hardware_concurrency() >= 2;
  if (notes.size() < kSplitNotes || !two_cores) {
    matchRange(notes, q, 0, notes.size(), hits);
    return hits;
  }
  auto split = std::make_shared<SplitMatch>();
  split->notes = &notes;
  split->q = &q;
  split->pieces = (notes.size() + kPieceNotes - 1) / kPieceNotes;
  split->hits.resize(split->pieces);
  Helper::get().post([split] { split->work(); });
  split->work();
  {
    std::unique_lock lock(split->mu);
    split->cv.wait(lock, [&] { return split->done == split->pieces; });
  }
  // Pieces joined in order give exactly the list one thread makes.
  size_t total = 0;
  for (const auto& piece : split->hits) total += piece.size();
  hits.reserve(total);
  for (const auto& piece : split->hits) {
    hits.insert(hits.end(), piece.begin(), piece.end());
  }
  return hits;
}

}  // namespace

std::vector<SearchResult> Search(const std::vector<NotePtr>& notes,
                                 const Query& q, size_t limit) {
  std::vector<Hit> hits = matchAll(notes, q);

  // Higher score, then later modification time, then the given order: the
  // index makes the order total, so a partial sort for the kept results
  // gives exactly what a stable sort and a cut would.
  auto before = [&](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
    return a.index < b.index;
  };
  size_t keep = hits.size();
  if (limit > 0 && limit < keep) keep = limit;
  std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(), before);
  hits.resize(keep);

  std::vector<SearchResult> results;
  results.reserve(keep);
  for (const Hit& h : hits) {
    const NotePtr& note = notes[h.index];
    results.push_back({note, h.score, q.Snippet(note->Body, kSnippetWidth)});
  }
  return results;
}

std::vector<NotePtr> Matching(const std::vector<NotePtr>& notes,
                              const Query& q) {
  std::vector<NotePtr> found;
  for (const Hit& h : matchAll(notes, q)) found.push_back(notes[h.index]);
  return found;
}

// ---- Snippets -------------------------------------------------------------

std::string snippetText(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  Flattener flattener(body);
  while (flattener.next(out)) {
  }
  return out;
}

std::string Query::Snippet(std::string_view text, int width) const {
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  std::vector<std::string_view> needles;
  for (const term& t : terms) {
    if (!t.negate && !t.tag && !t.text.empty()) needles.push_back(t.text);
  }

  // Positions in the folded text stand for positions in the shown text only
  // when folding keeps the number of characters (ß becomes two): otherwise
  // the excerpt starts at the beginning and highlights nothing.
  const bool highlight = !needles.empty() && !flatHasSharpS(text);

  // The flattened text (and, to find the needles, its folded form) is made
  // piece by piece, only as far as the window needs.
  Flattener flattener(text);
  std::string flat;
  std::string folded;
  size_t flat_chars = 0;
  auto more = [&] {
    const size_t before = flat.size();
    if (!flattener.next(flat)) return false;
    std::string_view piece = std::string_view(flat).substr(before);
    flat_chars += CountChars(piece);
    if (highlight) foldAppend(folded, piece);
    return true;
  };

  // Centre on the first occurrence of the first needle that occurs at all.
  size_t p = 0;
  if (highlight) {
    const std::string_view needle = needles.front();
    size_t at = npos;
    // Search again only when the new text is longer than the needle, so a
    // long needle costs no more than a pass, however many pieces come.
    size_t scan_from = 0;
    bool rest = true;
    while (true) {
      while (rest && folded.size() < scan_from + needle.size() + 256) {
        rest = more();
      }
      at = findFrom(folded, needle, scan_from);
      if (at != npos || !rest) break;
      // Occurrences that start before this point would be found already.
      scan_from = folded.size() - needle.size() + 1;
    }
    // Without the first needle the whole text is flattened by now.
    for (size_t i = 1; at == npos && i < needles.size(); ++i) {
      at = findFrom(folded, needles[i], 0);
    }
    if (at != npos) p = CountChars(std::string_view(folded).substr(0, at));
  }

  const size_t start = p > w / 3 ? p - w / 3 : 0;
  // Flatten until the window is whole and it is known whether text follows:
  // n is then either the whole length or more than start + w.
  while (flat_chars <= start + w && more()) {
  }
  const size_t n = flat_chars;
  const size_t end = std::min(start + w, n);
  const size_t count = end > start ? end - start : 0;
  const size_t shown_begin = advanceChars(flat, 0, start);
  const size_t shown_end = advanceChars(flat, shown_begin, count);

  // One flag per window character: inside a hit or not.
  std::vector<uint8_t> flags(count, 0);
  if (highlight && count > 0) {
    const size_t fold_begin = advanceChars(folded, 0, start);
    const size_t fold_end = advanceChars(folded, fold_begin, count);
    std::string_view window =
        std::string_view(folded).substr(fold_begin, fold_end - fold_begin);
    // char_at[b]: the index of the window character holding byte b.
    std::vector<uint32_t> char_at(window.size() + 1, 0);
    uint32_t k = 0;
    for (size_t b = 0; b < window.size(); ++k) {
      size_t next = advanceChars(window, b, 1);
      for (; b < next; ++b) char_at[b] = k;
    }
    char_at[window.size()] = k;
    for (std::string_view needle : needles) {
      for (size_t at = findFrom(window, needle, 0); at != npos;
           at = findFrom(window, needle, at + needle.size())) {
        for (uint32_t c = char_at[at]; c < char_at[at + needle.size()]; ++c) {
          flags[c] = 1;
        }
      }
    }
  }

  std::string out;
  out.reserve(shown_end - shown_begin + 64);
  if (start > 0) out += "\u2026";
  bool open = false;
  size_t run = shown_begin;  // start of the bytes not yet written
  size_t i = shown_begin;
  for (size_t c = 0; c < count; ++c) {
    if (static_cast<bool>(flags[c]) != open) {
      appendShown(out, std::string_view(flat).substr(run, i - run));
      run = i;
      open = !open;
      out += open ? "<mark>" : "</mark>";
    }
    i = advanceChars(flat, i, 1);
  }
  appendShown(out, std::string_view(flat).substr(run, shown_end - run));
  if (open) out += "</mark>";
  if (end < n) out += "\u2026";
  return out;
}

}  // namespace quirelle
