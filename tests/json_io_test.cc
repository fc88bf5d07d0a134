// The JSON reader and writer against the JSON library they replaced, kept
// here as the reference: the same bodies must give the same verdict and the
// same members, and the same values the same bytes, on hostile input too
// (deep nesting, huge numbers, lone surrogates, invalid UTF-8, duplicate
// members, a byte order mark, data after the value).
#include "json_io.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "http_parse.h"
#include "json_reference.h"
#include "server_routes.h"
#include "text.h"

namespace quirelle {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing::Members;
using testing::newRead;
using testing::referenceRead;

// Runs one body through both readers and compares the verdict first, then the three members. The
// ASSERT only leaves this helper, not the calling test, so a caller's loop goes on to its next
// body unless it checks for the failure itself.
void expectSameRead(const std::string& body) {
  std::optional<Members> want = referenceRead(body);
  std::optional<Members> got = newRead(body);
  ASSERT_EQ(got.has_value(), want.has_value())
      << "accepted by " << (want ? "the reference" : "the new reader");
  // Past the ASSERT both sides agree, so a value in the reference's result means the new reader's
  // has one too and both can be dereferenced. When both refuse there is nothing left to compare.
  if (want) {
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->title, want->title);
    EXPECT_EQ(got->body, want->body);
  }
}

// Repeats the opener, then the closer, with nothing in between: depth 2 with "[" and "]" gives
// "[[]]". An empty closer leaves every level open, and an opener that ends in a colon leaves the
// innermost member without a value, so both refusals and acceptances can be built from it.
std::string nested(size_t depth, std::string_view open,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ReadJSON, HostileBodiesReadAsTheReferenceReadsThem) {
  // Cases that hold a NUL byte pass an explicit length, because a string built from a bare literal
  // would end at the first NUL. The numbers sit on both sides of a type's limits:
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, and
  // 1.7976931348623157e308 is the largest finite double while the same digits ending in 9
  // overflow. The literal broken after \xff keeps the following "d" from being taken as another
  // hex digit.
  const std::string kCases[] = {
      // Plain bodies and the shapes that are not an object.
      R"({"id":"a.md","title":"T","body":"text"})",
      "null",
      " null ",
      "nullx",
      "{}",
      "[]",
      R"("s")",
      "1",
      "true",
      "",
      " ",
      "\t\r\n",
      "{",
      "}",
      R"({"id":"a"} )",
      R"(  {"id" : "a" , "title":"b"}  )",
      // Member types.
      R"({"id":null})",
      R"({"id":true})",
      R"({"id":1})",
      R"({"id":{}})",
      R"({"id":[]})",
      R"({"id":"a","other":[1,{"id":2}]})",
      R"({"other":{"id":1},"id":"x"})",
      // Duplicate members: the last one counts.
      R"({"id":"a","id":"b"})",
      R"({"id":"a","id":null})",
      R"({"id":1,"id":"x"})",
      R"({"id":"x","id":1})",
      R"({"id":"x","id":[],"id":"y"})",
      // Huge and odd numbers.
      R"({"n":1e400,"id":"a"})",
      R"({"n":-1e400,"id":"a"})",
      R"({"n":1e-400,"id":"a"})",
      R"({"n":18446744073709551616,"id":"a"})",
      R"({"n":-9223372036854775809,"id":"a"})",
      R"({"n":1.7976931348623157e308,"id":"a"})",
      R"({"n":1.7976931348623159e308,"id":"a"})",
      "{\"n\":" + std::string(400, '9') + ",\"id\":\"a\"}",
      "{\"n\":" + std::string(308, '9') + ",\"id\":\"a\"}",
      "{\"n\":17976931348623157" + std::string(292, '0') + ",\"id\":\"a\"}",
      "{\"n\":0." + std::string(500, '0') + "1,\"id\":\"a\"}",
      R"({"n":-0,"id":"a"})",
      R"({"n":01})",
      R"({"n":-})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":1e})",
      R"({"n":+1})",
      R"({"n":NaN})",
      R"({"n":Infinity})",
      R"({"n":1E+2,"id":"a"})",
      // Short numbers past a double's range, and zeros with large exponents.
      R"({"n":9e308,"id":"a"})",
      R"({"n":10e308,"id":"a"})",
      R"({"n":0.5e309,"id":"a"})",
      R"({"n":-9E+308,"id":"a"})",
      R"({"n":0e308,"id":"a"})",
      R"({"n":0e309,"id":"a"})",
      R"({"n":0.0e309,"id":"a"})",
      R"({"n":0.0e310,"id":"a"})",
      R"({"n":-0e4567,"id":"a"})",
      R"({"n":0e-4567,"id":"a"})",
      // Escapes and surrogates, in values, keys and nested strings.
      R"({"id":"\ud800"})",
      R"({"id":"\udc00"})",
      R"({"id":"\uDC00"})",
      R"({"id":"\ud800\u0041"})",
      R"({"id":"\ud800\udc00"})",
      R"({"id":"\udbff\udfff"})",
      R"({"id":"\ud83d\ude00x"})",
      R"({"x":["\udc00"],"id":"a"})",
      R"({"\udc00":1,"id":"a"})",
      R"({"id":"a"} "\udc00")",
      R"({"id":"\u0000"})",
      R"({"\u0069d":"k"})",
      R"({"id":"\/\b\f\n\r\t\"\\"})",
      R"({"id":"\x"})",
      R"({"id":"\u12"})",
      R"({"id":"\u00zz"})",
      R"({"id":"\ud800\"})",
      R"({"id":"\uED00"})",
      R"({"id":"\ud7ff\ue000"})",
      // Raw control characters and NUL bytes.
      "{\"id\":\"a\x01\"}",
      "{\"id\":\"a\x7f\"}",
      "{\"id\":\"a\tb\"}",
      std::string("{\"id\":\"a\0\"}", 10),
      std::string("{\"id\":\"a\"}\0", 11),
      std::string("\0", 1),
      std::string("{\0}", 3),
      // Invalid UTF-8 inside and outside strings.
      "{\"id\":\"a\xff\"}",
      "{\"id\":\"\xc3\"}",
      "{\"id\":\"\xe2\x82\"}",
      "{\"id\":\"\xed\xa0\x80\"}",
      "{\"id\":\"\xc0\xaf\"}",
      "{\"id\":\"\xf4\x90\x80\x80\"}",
      "{\"id\":\"\xe0\x80\x80\"}",
      "{\"id\":\"a\"}\xff",
      "{\"id\":\"a\"\xff}",
      "{\"i\xff"
      "d\":\"a\"}",
      "\xff{\"id\":\"a\"}",
      "{\"id\":\"\xf0\x9f\x98\"}",
      "{\"id\":\"ok \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"}",
      // A byte order mark.
      "\xEF\xBB\xBF{\"id\":\"a\"}",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF null",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      // Data after the value.
      R"({"id":"a"} garbage)",
      R"({"id":"a"}{)",
      R"({"id":"a"}"open)",
      R"({"id":"a"},)",
      R"(null {)",
      R"({"id":"a"}})",
      // Not JSON at all.
      R"({"id":"a",})",
      R"({'id':'a'})",
      R"({id:"a"})",
      R"({"id":"a" /*c*/})",
      R"(/*c*/{"id":"a"})",
      R"({"id" "a"})",
      R"({"id":"a""t":"b"})",
      R"({"id":"a",,"t":"b"})",
      R"([1,])",
      "{\"id\":\"open}",
  };
  for (const std::string& c : kCases) {
    // Printed with escapes, so that NULs, control characters and invalid UTF-8 stay visible in a
    // failure message.
    SCOPED_TRACE(::testing::PrintToString(c));
    expectSameRead(c);
  }
}

// The nesting goes far beyond what a reader that recurses once per level could count on the stack
// to hold. It appears inside a skipped member, as the whole body, left unclosed, and after a
// complete value. The long strings cover a plain run with escapes only at its end, and a run whose
// first byte is already invalid UTF-8.
TEST(ReadJSON, DeepNestingAndLargeStringsReadAsTheReferenceReadsThem) {
  const std::string kCases[] = {
      "{\"x\":" + nested(200000, "[", "]") + ",\"id\":\"a\"}",
      "{\"x\":" + nested(100000, "{\"k\":", "}") + ",\"id\":\"a\"}",
      "{\"x\":" + nested(100000, "[", "") + ",\"id\":\"a\"}",
      nested(100000, "[", "]"),
      "{\"id\":\"a\"}" + nested(100000, "[", ""),
      "{\"body\":\"" + std::string(3 << 20, 'x') + "\\n\\u00e9\"}",
      "{\"body\":\"" + std::string(1 << 20, '\xff') + "\"}",
  };
  for (const std::string& c : kCases) {
    // Only the first 40 bytes go into the trace, since these bodies run from hundreds of thousands
    // of bytes to several MiB.
    SCOPED_TRACE(c.substr(0, 40));
    expectSameRead(c);
  }
}

// Plain runs inside strings are passed a word at a time: whatever ends a
// run (an escape, a quote, a raw control byte) or only looks close to one
// (DEL, a space, bytes >= 0x80) must be seen at every place in a word, and
// after an escape has moved the rest of the string.
TEST(ReadJSON, EveryByteKindAtEveryPlaceInABlock) {
  const std::string kPieces[] = {"\\\"",
                                 "\\\\",
                                 "\\n",
                                 "\\/",
                                 "\\b",
                                 "\\x",
                                 "\\u00e9",
                                 "\\u",
                                 "\x01",
                                 "\x1a",
                                 "\x1f",
                                 "\t",
                                 std::string(1, '\0'),
                                 "\x7f",
                                 " ",
                                 "!",
                                 "#",
                                 "\xc3\xa9",
                                 "\xff",
                                 "\x80\"",
                                 "]\"",
                                 "\\"};
  // Before the piece: nothing, one escape, and escapes enough that the
  // decoded text lies far below what is still to be read.
  std::string many_escapes = std::string(40, 'c');
  // Each \n takes two bytes in the body and one once decoded, so these 80 bytes decode to 60 and
  // the text that follows lies 20 bytes further on in the source than in the result.
  for (int i = 0; i < 20; ++i) many_escapes += "\\n";
  const std::string kBefore[] = {"", "\\t", "\\n\\u00e9" + std::string(8, 'c'),
                                 many_escapes};
  for (const std::string& piece : kPieces) {
    // Forty offsets move the piece through every position of an 8-byte word five times over, so it
    // also lands in later words and not just in the first one.
    for (size_t at = 0; at < 40; ++at) {
      for (const std::string& before : kBefore) {
        // The two fillers add up to 45 letters at every offset, with at least 6 after the piece,
        // so a piece never touches the closing quote. The id member behind the string shows
        // whether reading resumes at the right byte.
        std::string body = "{\"body\":\"" + before + std::string(at, 'a') +
                           piece + std::string(45 - at, 'b') +
                           "\",\"id\":\"x\"}";
        SCOPED_TRACE(::testing::PrintToString(body));
        expectSameRead(body);
      }
    }
  }
}

// A JSON string as a client might send it: escapes of every kind, lone and
// paired surrogates, raw invalid bytes now and then.
std::string randomJSONString(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "note ",
                                                   "\\n",
                                                   "\\\"",
                                                   "\\\\",
                                                   "\\/",
                                                   "\\t",
                                                   "\\u00e9",
                                                   "\\u0000",
                                                   "\\ud83d\\ude00",
                                                   "\\ud800",
                                                   "\\udc00",
                                                   "\\uDBFF\\uDFFF",
                                                   "\xc3\xa9",
                                                   "\xe6\x97\xa5",
                                                   "\xff",
                                                   "\xed\xa0\x80",
                                                   "\xf0\x9f\x98"};
  std::string s = "\"";
  // Between zero and seven pieces, so the empty string "" comes up as well.
  for (size_t i = rng() % 8; i > 0; --i) s += kPieces[rng() % kPieces.size()];
  return s + "\"";
}

// A JSON value, well formed but for what the strings carry.
std::string randomJSONValue(std::mt19937& rng, int depth) {
  static const char* kScalars[] = {"null",
                                   "true",
                                   "false",
                                   "0",
                                   "-12.5e3",
                                   "1e400",
                                   "123456789012345678901234567890"};
  // Below depth 3 all five cases are possible; from depth 3 on only strings and scalars remain,
  // which ends the recursion. Containers therefore nest at most three deep.
  switch (rng() % (depth > 2 ? 3 : 5)) {
    case 0:
    case 1:
      return randomJSONString(rng);
    case 2:
      return kScalars[rng() % std::size(kScalars)];
    case 3: {
      std::string s = "[";
      for (size_t i = rng() % 3; i > 0; --i) {
        // The counter runs down, so a comma follows each element but the last: with two elements
        // it is written at i = 2 and left out at i = 1.
        s += randomJSONValue(rng, depth + 1) + (i > 1 ? "," : "");
      }
      return s + "]";
    }
    default: {
      // The last key decodes to id, so a reader that compares keys before decoding them would miss
      // it. With up to four members drawn from five keys, duplicates come up often, some of them
      // spelled differently.
      static const char* kKeys[] = {"\"id\"", "\"title\"", "\"body\"", "\"x\"",
                                    "\"\\u0069d\""};
      std::string s = "{";
      for (size_t i = rng() % 5; i > 0; --i) {
        // At the top level two members in three are given a string outright. Without that bias,
        // fewer bodies would carry strings in the members that the two readers are compared on.
        s += std::string(kKeys[rng() % std::size(kKeys)]) + ":" +
             (depth == 0 && rng() % 3 ? randomJSONString(rng)
                                      : randomJSONValue(rng, depth + 1)) +
             (i > 1 ? "," : "");
      }
      return s + "}";
    }
  }
}

// Near misses of valid bodies: a generated value, sometimes cut, flipped or
// followed by other bytes.
std::string randomBody(std::mt19937& rng) {
  std::string s = randomJSONValue(rng, 0);
  // Puts an id member in front by replacing the value's first character: {"x":1} becomes
  // {"id":"a","x":1}. Applied to {} or to a value that is not an object, the same splice gives a
  // broken body, such as {"id":"a",} from {}.
  if (rng() % 2) s = "{\"id\":" + randomJSONString(rng) + "," + s.substr(1);
  // Four of the six outcomes alter the body and the other two leave it as it is, so about a third
  // pass through unchanged.
  switch (rng() % 6) {
    case 0:
      // The new length is below the old one, so at least one byte is always cut and the body may
      // end up empty. The check for an empty string keeps the modulo from dividing by zero.
      if (!s.empty()) s.resize(rng() % s.size());
      break;
    case 1:
      // Any of the 256 byte values may land here, NUL included, and now and then the byte that was
      // already there.
      if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
      break;
    case 2:
      s += randomJSONValue(rng, 1);
      break;
    case 3:
      s = (rng() % 2 ? "\xEF\xBB\xBF" : " ") + s;
      break;
    default:
      break;
  }
  return s;
}

TEST(ReadJSON, GeneratedBodiesReadAsTheReferenceReadsThem) {
  // A fixed seed, so that a failing body comes back on the next run of the same build.
  std::mt19937 rng(19);
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string body = randomBody(rng);
    SCOPED_TRACE(::testing::PrintToString(body));
    expectSameRead(body);
    if (referenceRead(body)) ++accepted;
    // Stops at the first body on which the verdicts differ, since the ASSERT inside the helper
    // does not end this loop. Differing members are non-fatal and do not stop it.
    if (HasFatalFailure()) return;
  }
  // The corpus must exercise acceptance as well as refusal.
  EXPECT_GT(accepted, 2000);
}

// ---- Writing ----------------------------------------------------------------

std::string libraryDump(const ojson& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string randomText(std::mt19937& rng) {
  // Many pieces stand at the edges of valid UTF-8. ED 9F BF is the last character before the
  // surrogates and ED A0 80 the first surrogate; F4 8F BF BF is U+10FFFF and F4 90 80 80 lies past
  // it; C2 80 and E0 A0 80 are the smallest two- and three-byte forms, while C1 BF and E0 80 80
  // are overlong. Joined pieces can also complete each other, as C3 followed by 80 does.
  static const std::vector<std::string> kPieces = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "/",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   "\r",
                                                   "\b",
                                                   "\f",
                                                   "\x01",
                                                   "\x1f",
                                                   "\x7f",
                                                   "é",
                                                   "ё",
                                                   "日本",
                                                   "😀",
                                                   "\x80",
                                                   "\xff",
                                                   "\xc3",
                                                   "\xe2\x82",
                                                   "\xed\xa0\x80",
                                                   "\xed\x9f\xbf",
                                                   "\xf4\x90\x80\x80",
                                                   "\xf4\x8f\xbf\xbf",
                                                   "\xe0\x80\x80",
                                                   "\xe0\xa0\x80",
                                                   "\xc0\xaf",
                                                   "\xc1\xbf",
                                                   "\xc2\x80",
                                                   "\xf0\x9f\x98",
                                                   "\xf0\x8f\xbf\xbf",
                                                   "\xf5\x80",
                                                   "\xef\xbf\xbf",
                                                   "<",
                                                   "&",
                                                   "'",
                                                   "%",
                                                   "abcdefghijklmnop"};
  // Both bounds of this distribution are inclusive, hence the size minus one for the index; the
  // text has 0 to 16 pieces.
  std::uniform_int_distribution<size_t> len(0, 16), pick(0, kPieces.size() - 1);
  std::string s;
  for (size_t i = len(rng); i > 0; --i) s += kPieces[pick(rng)];
  return s;
}

TEST(WriteJSON, StringsMatchTheLibrary) {
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string s = randomText(rng);
    // Every fourth string is plain random bytes.
    if (i % 4 == 0) {
      // Overwrites the bytes in place, so the length stays the one that the pieces gave.
      for (char& c : s) c = static_cast<char>(rng());
    }
    std::string direct;
    AppendJSONString(direct, s);
    ASSERT_EQ(direct, libraryDump(ojson(s))) << ::testing::PrintToString(s);
  }
}

// The writer's counterpart of the block test for reading. At least six letters follow the piece,
// so a cut-off sequence such as E6 97 is followed by ordinary text, which must come out whole
// after the replacement.
TEST(WriteJSON, EveryByteKindAtEveryPlaceInABlock) {
  const std::string kPieces[] = {"\"",
                                 "\\",
                                 "\n",
                                 "\x01",
                                 "\x1f",
                                 "\x7f",
                                 "\xc3\xa9",
                                 "\xe6\x97\xa5",
                                 "\xff",
                                 "\xe6\x97",
                                 "\xf0\x9f\x98\x80"};
  for (const std::string& piece : kPieces) {
    for (size_t at = 0; at < 40; ++at) {
      std::string s = std::string(at, 'a') + piece + std::string(45 - at, 'b');
      std::string direct;
      AppendJSONString(direct, s);
      ASSERT_EQ(direct, libraryDump(ojson(s))) << ::testing::PrintToString(s);
    }
  }
}

// A random JSON value built in the library, written again with JSONWriter.
ojson randomValue(std::mt19937& rng, int depth) {
  // From depth 4 on only the six scalar cases remain, which bounds the recursion.
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0:
      return randomText(rng);
    case 1:
      // Stays well inside 64 bits: a 32-bit draw times at most 99999 is about 4.3e14 in either
      // direction.
      return static_cast<int64_t>(rng()) * (rng() % 2 ? -1 : 1) *
             static_cast<int64_t>(rng() % 100000);
    case 2:
      // A 32-bit draw shifted by at most 31 stays below 2^63, so no bits are lost, and the
      // unsigned type makes the library store it as an unsigned number.
      return static_cast<uint64_t>(rng()) << (rng() % 32);
    case 3: {
      // Search times, ratios and the odd large or tiny value.
      static const double kDoubles[] = {
          0.0,  0.001, 0.1,  1.0,  12.5,          1234.567, 1e-7,
          1e21, -0.0,  3e15, 1e16, 123456789.123, 0.3};
      if (rng() % 2) return kDoubles[rng() % std::size(kDoubles)];
      // Gives 0 to 9999.999 in steps of a thousandth: a draw of 1234567 becomes 1234.567.
      return static_cast<double>(rng() % 10000000) / 1000.0;
    }
    case 4:
      return rng() % 2 == 0;
    case 5:
      return randomText(rng);
    case 6: {
      ojson a = ojson::array();
      for (int i = rng() % 4; i > 0; --i)
        a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      ojson o = ojson::object();
      for (int i = rng() % 4; i > 0; --i) {
        // A key drawn twice overwrites the earlier value, so the object never holds duplicates.
        // The ordered type keeps members in insertion order, which the byte comparison depends on.
        o[randomText(rng)] = randomValue(rng, depth + 1);
      }
      return o;
    }
  }
}

// Walks the library's value and makes one writer call per node, going by the stored type so that
// signed, unsigned and floating numbers each reach their own method. It passes no commas or
// colons, which leaves the separators to the writer. Null ends in the failing default case, as the
// generator above makes none.
void writeValue(JSONWriter& w, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.Key(k);
        writeValue(w, item);
      }
      w.EndObject();
      break;
    case ojson::value_t::array:
      w.BeginArray();
      for (const ojson& item : v) writeValue(w, item);
      w.EndArray();
      break;
    case ojson::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case ojson::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case ojson::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case ojson::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case ojson::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    default:
      FAIL() << "unexpected type";
  }
}

TEST(WriteJSON, ValuesMatchTheLibrary) {
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    ojson v = randomValue(rng, 0);
    std::string direct;
    JSONWriter w(direct);
    writeValue(w, v);
    // The text is compared while the writer is still in scope, so everything must already be in
    // the string once the outermost value has ended.
    ASSERT_EQ(direct, libraryDump(v)) << i;
  }
}

// The note summary as the answers wrote it through the library.
ojson referenceMeta(const Note& note, const std::string& snippet) {
  // The order of these assignments is part of the expected bytes, because the ordered object is
  // dumped in the order its members were added.
  ojson m = ojson::object();
  m["id"] = note.ID;
  m["title"] = note.Title;
  m["folder"] = FolderOf(note.ID);
  m["mtime"] = FormatRFC3339(note.ModTime);
  m["size"] = note.Size;
  // Set before the loop so that a note without tags still gets "tags":[]. The snippet below works
  // the other way round: an empty one leaves its member out.
  m["tags"] = ojson::array();
  for (const std::string& t : note.Tags) m["tags"].push_back(t);
  if (!snippet.empty()) m["snippet"] = snippet;
  return m;
}

TEST(WriteJSON, NoteSummariesMatchTheLibrary) {
  std::mt19937 rng(7);
  // In nanoseconds this runs from about 63 years before the epoch to about 127 years after it, so
  // times on both sides are formatted. Sizes come from the same range, which brings in negative
  // and 19-digit values.
  std::uniform_int_distribution<int64_t> ns(-2'000'000'000'000'000'000,
                                            4'000'000'000'000'000'000);
  for (int i = 0; i < 3000; ++i) {
    Note n;
    n.ID = randomText(rng) + "/" + randomText(rng) + ".md";
    n.Title = randomText(rng);
    n.ModTime = Time(std::chrono::nanoseconds(ns(rng)));
    n.Size = ns(rng);
    // Tag counts cycle through 0 to 3 while every third note asks for a snippet. As 4 and 3 share
    // no factor, each tag count meets both kinds within twelve notes.
    for (int t = i % 4; t > 0; --t) n.Tags.push_back(randomText(rng));
    std::string snippet = i % 3 == 0 ? randomText(rng) : "";
    std::string direct;
    JSONWriter w(direct);
    WriteMeta(w, n, snippet);
    ASSERT_EQ(direct, libraryDump(referenceMeta(n, snippet))) << i;
    // The appending form takes no snippet, so it can match only where there is none. The text it
    // is held against has just been checked against the library.
    if (snippet.empty()) {
      std::string appended;
      AppendMetaJSON(appended, n);
      ASSERT_EQ(appended, direct);
    }
  }
}

}  // namespace
}  // namespace quirelle
