#include "text.h"

#include <utf8proc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

namespace quirelle {

namespace {

// Lower-case ASCII by table: most note text is ASCII, and folding the whole
// index must stay cheap.
constexpr std::array<char, 128> kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int i = 0; i < 128; ++i) {
    t[i] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  }
  return t;
}();

}  // namespace

char32_t DecodeUtf8(std::string_view s, size_t pos, size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  utf8proc_int32_t c = 0;
  utf8proc_ssize_t n = utf8proc_iterate(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
      static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
  if (n <= 0 || c < 0) {
    len = 1;
    return kReplacementChar;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(c);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) {
    return i + k < s.size() && (b(k) & 0xC0) == 0x80;
  };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  while (i < s.size()) {
#if defined(__SSE2__)
    if (i + 16 <= s.size()) {
      auto high = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))));
      if (high == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(high));  // the first byte >= 0x80
    }
#endif
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeUtf8(s, i, len);
    if (c == kReplacementChar && len == 1) {
      AppendUtf8(out, kReplacementChar);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string MaskInvalidUtf8(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t c = DecodeUtf8(s, i, len);
    if (c == kReplacementChar && len == 1) out[i] = '\x01';
    i += len;
  }
  return out;
}

char32_t ToLower(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(kAsciiLower[c]);
  return static_cast<char32_t>(
      utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(kAsciiLower[b]);
      ++i;
      continue;
    }
    size_t len;
    char32_t c = DecodeUtf8(s, i, len);
    if (c == kReplacementChar && len == 1) {
      out.push_back(s[i]);  // keep the invalid byte as it is
    } else {
      AppendUtf8(out, ToLower(c));
    }
    i += len;
  }
  return out;
}

namespace {

// Appends the folded form of the non-ASCII character at byte `i` of `s` and
// moves `i` past it: the rule itself, one character at a time.
void foldCharTo(std::string& out, std::string_view s, size_t& i) {
  size_t len;
  char32_t c = DecodeUtf8(s, i, len);
  if (c == kReplacementChar && len == 1) {
    out.push_back(s[i]);  // an invalid byte stays as it is
    ++i;
    return;
  }
  i += len;
  c = ToLower(c);
  if (c == 0x0451) {
    c = 0x0435;  // ё -> е
  } else if (c == 0x00DF) {
    out.append("ss");
    return;
  }
  AppendUtf8(out, c);
}

// The folded bytes of every two-byte character (U+0080 to U+07FF, where
// Latin, Greek and Cyrillic letters live), worked out once: at most three
// bytes, with their count.
struct FoldedChar {
  uint8_t len;
  char bytes[3];
};
const std::array<FoldedChar, 0x800>& twoByteFolds() {
  static const auto table = [] {
    std::array<FoldedChar, 0x800> t{};
    for (char32_t c = 0x80; c < 0x800; ++c) {
      std::string encoded, folded;
      AppendUtf8(encoded, c);
      size_t i = 0;
      foldCharTo(folded, encoded, i);
      t[c].len = static_cast<uint8_t>(folded.size());
      std::memcpy(t[c].bytes, folded.data(), folded.size());
    }
    return t;
  }();
  return table;
}

// Whether the three-byte character at `p` lies in a block without letter
// case (CJK ideographs, kana and their symbols from U+3000 to U+9FFF,
// Hangul syllables from U+AC00 to U+D7FF): it folds to itself.
bool caselessThreeBytes(const unsigned char* p) {
  if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
  return (p[0] >= 0xE3 && p[0] <= 0xE9) || (p[0] == 0xEA && p[1] >= 0xB0) ||
         (p[0] >= 0xEB && p[0] <= 0xEC) || (p[0] == 0xED && p[1] < 0xA0);
}

}  // namespace

namespace {

// The end of the run of ASCII bytes of `s` that starts at byte `i`, read
// eight bytes at a time (most note text).
size_t asciiRunEnd(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Folds the character at byte `i` of `s` (not ASCII), as fold does, and moves
// `i` past it: `take(folded)` receives its folded bytes. The common
// characters come from tables, the rest through the rule's own steps.
template <typename Take>
void foldOther(std::string_view s, size_t& i, Take&& take) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b = u[i];
  if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size() && (u[i + 1] & 0xC0) == 0x80) {
    const FoldedChar& f = twoByteFolds()[((b & 0x1F) << 6) | (u[i + 1] & 0x3F)];
    i += 2;
    take(std::string_view(f.bytes, f.len));
  } else if (b >= 0xE3 && b <= 0xED && i + 2 < s.size() &&
             caselessThreeBytes(u + i)) {
    i += 3;
    take(s.substr(i - 3, 3));
  } else {
    std::string one;  // at most four bytes: no allocation
    foldCharTo(one, s, i);
    take(std::string_view(one));
  }
}

}  // namespace

void FoldAppend(std::string& out, std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII: a byte from "A" to "Z" gets 0x20. The run is copied with its
    // length known, so `out` grows once per run.
    const size_t run = asciiRunEnd(s, i);
    if (run > i) {
      const size_t o = out.size();
      out.resize(o + (run - i));
      char* dst = out.data() + o;
      size_t k = 0;
      for (; k + 8 <= run - i; k += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i + k, 8);
        uint64_t upper =
            ((w + 0x3F3F3F3F3F3F3F3Full) ^ (w + 0x2525252525252525ull)) &
            0x8080808080808080ull;
        w |= upper >> 2;
        std::memcpy(dst + k, &w, 8);
      }
      for (; k < run - i; ++k) dst[k] = kAsciiLower[u[i + k]];
      i = run;
    }
    while (i < s.size() && u[i] >= 0x80) {
      foldOther(s, i, [&](std::string_view folded) { out += folded; });
    }
  }
}

InPlaceFolding FoldingInPlace(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  InPlaceFolding result;
  size_t i = asciiRunEnd(s, 0);
  while (i < s.size()) {
    // Each character outside ASCII must fold to as many bytes as it has.
    const size_t from = i;
    foldOther(s, i, [&](std::string_view folded) {
      const std::string_view was = s.substr(from, i - from);
      if (folded.size() != was.size()) {
        result.inPlace = false;
      } else if (folded != was) {
        result.changesOther = true;
      }
    });
    if (!result.inPlace) return {false, false};
    if (i < s.size() && u[i] < 0x80) i = asciiRunEnd(s, i);
  }
  return result;
}

bool FoldsInPlace(std::string_view s) { return FoldingInPlace(s).inPlace; }

size_t FoldCharInPlace(std::string_view s, size_t i, char out[4]) {
  const size_t from = i;
  foldOther(s, i, [&](std::string_view folded) {
    const std::string_view was = s.substr(from, i - from);
    const std::string_view put = folded.size() == was.size() ? folded : was;
    std::memcpy(out, put.data(), put.size());
  });
  return i - from;
}

std::string fold(std::string_view s) {
  // Reserved once: ASCII folds byte for byte, and the index keeps every
  // note's folded text, so no slack from growing.
  std::string out;
  out.reserve(s.size());
  FoldAppend(out, s);
  return out;
}

std::string normalizeNewlines(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t i = s.find('\r'); i != std::string_view::npos;
       i = s.find('\r', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') {
      out.append(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.append(s.substr(start));
  return out;
}

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (c == kReplacementChar) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsNumber(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isWordRune(char32_t c) {
  if (c < 0x80) {
    return c == '_' || (c >= '0' && c <= '9') ||
           ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  return IsLetter(c) || utf8proc_category(static_cast<utf8proc_int32_t>(c)) ==
                            UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  if (c == 0x85 || c == 0xA0) return true;
  if (c == kReplacementChar) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!IsSpace(DecodeUtf8(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    size_t begin;
    if (!IsSpace(PrevChar(s, start, end, &begin))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

char32_t PrevChar(std::string_view s, size_t start, size_t end, size_t* begin) {
  // Step back over continuation bytes to the start of the last character.
  size_t p = end - 1;
  while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 &&
         end - p < 4) {
    --p;
  }
  size_t len;
  char32_t c = DecodeUtf8(s, p, len);
  if (p + len != end) {  // not one whole character: the last byte alone
    p = end - 1;
    c = kReplacementChar;
  }
  if (begin != nullptr) *begin = p;
  return c;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x < 0x80) x = static_cast<unsigned char>(kAsciiLower[x]);
    if (y < 0x80) y = static_cast<unsigned char>(kAsciiLower[y]);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanksAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string InPlaceFold(std::string_view s) {
  std::string out = AsciiLower(s);
  for (size_t i = 0; i < out.size();) {
    if (static_cast<unsigned char>(out[i]) < 0x80) {
      ++i;
      continue;
    }
    char folded[4];
    const size_t len = FoldCharInPlace(s, i, folded);
    std::memcpy(out.data() + i, folded, len);
    i += len;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, unsigned char byte, HexCase letter_case) {
  const char* digits =
      letter_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeUtf8(s, i, len);
    i += len;
  }
  return n;
}

}  // namespace quirelle
