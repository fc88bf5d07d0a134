#include "json_io.h"

// RapidJSON is used without its SSE2 string scan (RAPIDJSON_SSE2): in 1.1.0
// that scan lets the raw control bytes 0x1A..0x1F through inside strings,
// which JSON forbids; the plain scan is nearly as fast here.
#include <rapidjson/reader.h>

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text.h"

namespace quirelle {
namespace {

// ---- Reading ----------------------------------------------------------------

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The request's members as RapidJSON reports the parts of one value. Only
// the members of the top-level object are kept; of a member given twice
// the last one counts, as in a JSON object read into a map.
class MemberHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberHandler> {
 public:
  enum class Kind { kMissing, kNull, kString, kOther };
  struct Slot {
    const char* name;
    Kind kind = Kind::kMissing;
    std::string_view value;  // decoded in place, inside the text
  };

  explicit MemberHandler(std::initializer_list<JSONMember> members) {
    slots_.reserve(members.size());
    for (const auto& m : members)
      slots_.push_back({m.first, Kind::kMissing, {}});
  }

  const std::vector<Slot>& slots() const { return slots_; }
  // What the value at the top was: an object, null, or something else.
  bool topIsObject() const { return topObject_; }
  bool topIsNull() const { return top_ == Kind::kNull; }

  bool Null() { return value(Kind::kNull, {}); }
  bool Bool(bool) { return value(Kind::kOther, {}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // Numbers come as text (kParseNumbersAsStringsFlag): a value too large
    // for a double fails the body, as it did when numbers were converted.
    // Only a long number or one with an exponent can be (9e308 is short).
    const std::string_view text(s, n);
    if ((n > 15 || text.find_first_of("eE") != std::string_view::npos) &&
        std::isinf(std::strtod(std::string(text).c_str(), nullptr))) {
      return false;
    }
    return value(Kind::kOther, {});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!validSurrogates(s, n)) return false;
    return value(Kind::kString, std::string_view(s, n));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!validSurrogates(s, n)) return false;
    current_ = nullptr;
    if (depth_ != 1) return true;
    std::string_view key(s, n);
    for (Slot& slot : slots_) {
      if (key == slot.name) current_ = &slot;
    }
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) topObject_ = true;
    value(Kind::kOther, {});
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    value(Kind::kOther, {});
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  bool value(Kind kind, std::string_view v) {
    if (depth_ == 0) top_ = kind;
    if (current_ != nullptr) {
      current_->kind = kind;
      current_->value = v;
      current_ = nullptr;
    }
    return true;
  }

  // RapidJSON turns a lone \udc00..\udfff escape into the bytes of that
  // surrogate (ED B0..BF xx), which no valid text holds; the body is refused
  // then, as other lone surrogates are. The text was made valid UTF-8
  // before, so such bytes come only from escapes.
  static bool validSurrogates(const char* s, size_t n) {
    const char* end = s + n;
    while (const void* p = std::memchr(s, 0xED, static_cast<size_t>(end - s))) {
      s = static_cast<const char*>(p) + 1;
      if (s < end && static_cast<unsigned char>(*s) >= 0xA0) return false;
    }
    return true;
  }

  std::vector<Slot> slots_;
  Slot* current_ = nullptr;
  int depth_ = 0;
  Kind top_ = Kind::kMissing;
  bool topObject_ = false;
};

// The request body as RapidJSON reads it in place, knowing where the text
// ends so that runs of plain string bytes can be found a word at a time
// (see ScanCopyUnescapedString below).
struct InsituText : rapidjson::InsituStringStream {
  InsituText(char* begin, char* end)
      : rapidjson::InsituStringStream(begin), end_(end) {}
  char* end_;  // the NUL after the text
};

// Whether byte `c` ends a run of plain string bytes: a quote, a backslash
// or a control character (the NUL after the text among them).
bool endsRun(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The first byte in [p, end) that ends a run of plain string bytes, or end.
const char* plainRunEnd(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  for (;;) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A control byte, a quote or a backslash may be among these eight;
      // bytes >= 0x80 pass, the text being valid UTF-8 already.
      uint64_t control = (w - kOnes * 0x20) & ~w & kHighBits;
      if ((control | has_zero(w ^ (kOnes * '"')) |
           has_zero(w ^ (kOnes * '\\'))) == 0) {
        p += 8;
        continue;
      }
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; ++p) {
      if (endsRun(*p)) return p;
    }
    if (p == end) return p;
  }
}

// The byte a one-letter escape stands for ("\\n" and the like), or 0 for a
// letter that is no such escape ('u' among them).
char simpleEscape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

#if defined(__SSE2__)
// Which of the sixteen bytes at p end a run of plain string bytes: a bit
// for each quote, backslash or control byte.
unsigned stopsIn16(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  __m128i control =
      _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))),
                     _mm_setzero_si128());
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
}
#endif

// Decodes, in place, the string bytes from src up to the first one that
// needs RapidJSON: the closing quote, a \u escape, a control byte or a bad
// escape. Plain runs move down to dst (dst <= src: each escape shortens the
// text), and one-letter escapes are decoded on the way, so that a text with
// an escape on every line does not go back to the library for each of them.
// Returns the new src and dst.
std::pair<char*, char*> decodePlain(char* src, char* dst, const char* end) {
  for (;;) {
#if defined(__SSE2__)
    while (end - src >= 16) {
      unsigned stops = stopsIn16(src);
      size_t n = stops == 0 ? 16 : static_cast<size_t>(__builtin_ctz(stops));
      if (src != dst) {
        if (src - dst >= 16) {
          // Whole sixteen bytes: they land below src, over bytes already
          // read.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                           _mm_loadu_si128(reinterpret_cast<__m128i*>(src)));
        } else {
          std::memmove(dst, src, n);
        }
      }
      src += n;
      dst += n;
      if (n < 16) break;
    }
#endif
    char* stop = const_cast<char*>(plainRunEnd(src, end));
    size_t n = static_cast<size_t>(stop - src);
    if (src != dst) std::memmove(dst, src, n);
    src += n;
    dst += n;
    // The NUL after the text stops the run at the latest, so src[1] exists.
    if (*src != '\\') break;
    char decoded = simpleEscape(src[1]);
    if (decoded == 0) break;
    *dst++ = decoded;
    src += 2;
  }
  return {src, dst};
}

// ---- Writing ----------------------------------------------------------------

// How many bytes at s[i] (a byte >= 0x80 that starts no valid sequence) make
// one maximal invalid sequence: a lead byte and the continuation bytes that
// could still have completed it. Each such sequence is written as one
// U+FFFD, the same replacement the JSON library of the tests makes.
size_t invalidSequenceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  while (k <= need && i + k < s.size()) {
    auto b = static_cast<unsigned char>(s[i + k]);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) break;
    ++k;
  }
  return k;
}

// Whether the eight bytes of `w` hold a byte that needs attention: a control
// character, '"', '\\' or a byte >= 0x80.
bool needsAttention(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  uint64_t control = (w - kOnes * 0x20) & ~w & kHighBits;
  return ((w & kHighBits) | control | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

#if defined(__SSE2__)
// needsAttention for sixteen bytes: a bit for each byte that needs it.
unsigned attentionIn16(const char* p) {
  return stopsIn16(p) | static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(
                            reinterpret_cast<const __m128i*>(p))));
}
#endif

}  // namespace
}  // namespace quirelle

RAPIDJSON_NAMESPACE_BEGIN

template <>
struct StreamTraits<quirelle::InsituText> {
  enum { copyOptimization = 1 };
};

// RapidJSON decodes a string byte by byte unless the stream gives it a
// faster way to pass the bytes that need no decoding: here, whole runs of
// them found sixteen bytes at a time and moved down at once, with the
// one-letter escapes between them (see decodePlain).
template <>
template <>
inline void
Reader::ScanCopyUnescapedString<quirelle::InsituText, quirelle::InsituText>(
    quirelle::InsituText& is, quirelle::InsituText& os) {
  (void)os;  // the same stream: decoded in place
  auto [src, dst] = quirelle::decodePlain(is.src_, is.dst_, is.end_);
  is.src_ = src;
  is.dst_ = dst;
}

RAPIDJSON_NAMESPACE_END

namespace quirelle {

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
#if defined(__SSE2__)
    if (i + 16 <= s.size()) {
      unsigned attention = attentionIn16(s.data() + i);
      if (attention == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(attention));
    }
#endif
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!needsAttention(w)) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceAt(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += invalidSequenceAt(s, i);
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        AppendHex(out, c, HexCase::kLower);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// ---- JSONWriter -------------------------------------------------------------

void JSONWriter::separate() {
  if (comma_) out_ += ',';
  comma_ = true;
}

JSONWriter& JSONWriter::BeginObject() {
  separate();
  out_ += '{';
  comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_ += '}';
  comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  separate();
  out_ += '[';
  comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_ += ']';
  comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view name) {
  separate();
  AppendJSONString(out_, name);
  out_ += ':';
  comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  separate();
  AppendJSONString(out_, s);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Double(double d) {
  separate();
  // The library's own number writer: the answers' doubles (the search
  // time) keep the exact text they always had.
  out_ += nlohmann::json(d).dump();
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

JSONWriter BeginJSON(HttpResponse& res) {
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body.clear();
  return JSONWriter(res.body);
}

void EndJSON(HttpResponse& res) { res.body += '\n'; }

void AnswerSharedJSON(HttpResponse& res,
                      std::shared_ptr<const std::string> body) {
  BeginJSON(res);
  res.sharedBody = std::move(body);
}

void writeError(HttpResponse& res, int status, std::string_view text) {
  BeginJSON(res).BeginObject().Key("error").String(text).EndObject();
  EndJSON(res);
  res.status = status;
}

bool ReadJSONText(std::string& text,
                  std::initializer_list<JSONMember> members) {
  if (text.empty()) return false;
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing.
  if (!IsValidUtf8(text)) text = ToValidUtf8(text);
  // A byte order mark may open the body.
  size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  MemberHandler handler(members);
  rapidjson::Reader reader;
  // Decoded in place: the text must end in a NUL, which std::string keeps.
  InsituText in(text.data() + start, text.data() + text.size());
  // One value; whatever follows it is not examined. Nesting lives on the
  // heap (iterative), so depth has no limit but the size of the body.
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(in, handler).IsError()) return false;
  if (handler.topIsNull()) return true;
  if (!handler.topIsObject()) return false;
  const auto& slots = handler.slots();
  for (const auto& slot : slots) {
    if (slot.kind == MemberHandler::Kind::kOther) return false;
  }
  // The longest member (a note's text) takes over the body's own buffer
  // instead of being copied into a new one; it is moved last, since moving
  // it overwrites the decoded text of the others.
  size_t longest = slots.size();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].kind == MemberHandler::Kind::kString &&
        (longest == slots.size() ||
         slots[i].value.size() > slots[longest].value.size())) {
      longest = i;
    }
  }
  size_t i = 0;
  for (const auto& [name, target] : members) {
    if (slots[i].kind == MemberHandler::Kind::kString && i != longest) {
      target->assign(slots[i].value);
    }
    ++i;
  }
  if (longest < slots.size()) {
    std::string_view v = slots[longest].value;
    std::memmove(text.data(), v.data(), v.size());
    text.resize(v.size());
    *(members.begin() + longest)->second = std::move(text);
  }
  return true;
}

bool readJSON(HttpResponse& res, HttpRequest& req,
              std::initializer_list<JSONMember> members) {
  std::optional<std::string> body = req.ReadBody(kMaxJSONBody);
  if (!body || !ReadJSONText(*body, members)) {
    writeError(res, 400, "bad JSON");
    return false;
  }
  return true;
}

}  // namespace quirelle
