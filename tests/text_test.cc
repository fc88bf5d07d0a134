#include "text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

namespace quirelle {
namespace {

TEST(Text, FoldLowersAndFoldsYoAndSharpS) {
  EXPECT_EQ(fold("Ёлка"), "елка");
  EXPECT_EQ(fold("STRASSE"), "strasse");
  EXPECT_EQ(fold("Straße"), "strasse");
  EXPECT_EQ(fold("\xE1\xBA\x9E"), "ss");  // capital sharp s
  EXPECT_EQ(fold("a\xFFZ"), "a\xFFz");    // invalid byte kept
}

// fold one character at a time, as the rule reads: the reference for the
// fast path, which lower-cases ASCII eight bytes at a time.
std::string plainFold(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeUtf8(s, i, len);
    if (c == kReplacementChar && len == 1) {
      out += s[i];
    } else if (char32_t lower = ToLower(c); lower == U'ß') {
      out += "ss";
    } else {
      AppendUtf8(out, lower == U'ё' ? U'е' : lower);
    }
    i += len;
  }
  return out;
}

// InPlaceFold one character at a time: each character as plainFold folds it
// where that takes as many bytes, else as it is.
std::string plainInPlaceFold(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeUtf8(s, i, len);
    const std::string_view was = s.substr(i, len);
    const std::string folded = plainFold(was);
    out += folded.size() == was.size() ? std::string_view(folded) : was;
    i += len;
  }
  return out;
}

// FoldingInPlace by the plain rules.
void expectInPlaceFoldingAsThePlainRule(std::string_view s) {
  const std::string in_place_fold = plainInPlaceFold(s);
  const bool in_place = plainFold(s) == in_place_fold;
  ASSERT_EQ(InPlaceFold(s), in_place_fold);
  const InPlaceFolding got = FoldingInPlace(s);
  ASSERT_EQ(got.inPlace, in_place);
  ASSERT_EQ(FoldsInPlace(s), in_place);
  ASSERT_EQ(got.changesOther, in_place && in_place_fold != AsciiLower(s));
}

TEST(Text, FoldMatchesThePlainRuleOnGeneratedText) {
  // Pieces of different lengths move every kind of character across the
  // eight-byte words; some fold longer (ẞ, Ⱥ) or shorter (İ, to ASCII "i")
  // than written.
  const char* const kPieces[] = {"A",       "z",    "Hello World ",
                                 "@[`{",    "Ё",    "ß",
                                 "ẞ",       "Ⱥ",    "Σ",
                                 "\xFF",    "\xC3", "\n",
                                 "STRASSE", "İ",    "0123456789",
                                 "Ä",       "ё",    "Р",
                                 "ä"};
  std::mt19937 rng(99);
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
    SCOPED_TRACE(s);
    ASSERT_EQ(fold(s), plainFold(s));
    expectInPlaceFoldingAsThePlainRule(s);
  }
}

TEST(Text, NormalizeNewlinesDropsBomAndCrLf) {
  EXPECT_EQ(normalizeNewlines("\xEF\xBB\xBF"
                              "a\r\nb\rc\r\n"),
            "a\nb\rc\n");
  EXPECT_EQ(normalizeNewlines("\r\r\n"), "\r\n");
}

TEST(Text, WordRunes) {
  EXPECT_TRUE(isWordRune('_'));
  EXPECT_TRUE(isWordRune('a'));
  EXPECT_TRUE(isWordRune(U'Ж'));
  EXPECT_TRUE(isWordRune(0x0663));
  EXPECT_FALSE(isWordRune('-'));
  EXPECT_FALSE(isWordRune(' '));
  EXPECT_FALSE(isWordRune(0x00BD));
  EXPECT_FALSE(isWordRune(kReplacementChar));
}

TEST(Text, TrimSpaceAndInvalidBytes) {
  EXPECT_EQ(TrimSpace("\xC2\xA0 a b\t\n"), "a b");
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(MaskInvalidUtf8("a\xFF\xC3\xA9"), "a\x01\xC3\xA9");
  EXPECT_EQ(ToValidUtf8("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(IsValidUtf8("\xC3"));
  EXPECT_EQ(CountChars("a\xC3\xA9\xFF"), 3u);
}

// The check of valid UTF-8 against the decoder's own verdict, byte by
// byte: on every edge of RFC 3629 (overlong forms, surrogates, beyond
// U+10FFFF, cut-off sequences) and on generated texts, with the ASCII runs
// that the check passes in blocks placed at every offset.
TEST(Text, ValidUtf8AgreesWithTheDecoder) {
  auto decoded = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      size_t len;
      if (DecodeUtf8(s, i, len) == kReplacementChar && len == 1) return false;
      i += len;
    }
    return true;
  };
  const char* const kPieces[] = {"a",
                                 "abcdefghijklmnop",
                                 "\xC2\x80",
                                 "\xC1\xBF",
                                 "\xDF\xBF",
                                 "\xE0\xA0\x80",
                                 "\xE0\x9F\xBF",
                                 "\xED\x9F\xBF",
                                 "\xED\xA0\x80",
                                 "\xEF\xBF\xBD",
                                 "\xF0\x90\x80\x80",
                                 "\xF0\x8F\xBF\xBF",
                                 "\xF4\x8F\xBF\xBF",
                                 "\xF4\x90\x80\x80",
                                 "\xF5\x80\x80\x80",
                                 "\x80",
                                 "\xBF",
                                 "\xC3",
                                 "\xE2\x82",
                                 "\xF0\x9F\x98",
                                 "\xFF",
                                 "\xFE"};
  std::mt19937 rng(7);
  for (int round = 0; round < 50000; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
    SCOPED_TRACE(::testing::PrintToString(s));
    ASSERT_EQ(IsValidUtf8(s), decoded(s));
  }
}

// Protocol text: only ASCII letters change case, so a host name or a
// parameter name with other bytes keeps them as they are (ToLower would
// lower-case "Ä" too).
TEST(Text, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(AsciiLower("Host.EXAMPLE:80"), "host.example:80");
  EXPECT_EQ(AsciiLower("\xC3\x84Z\xFF"), "\xC3\x84z\xFF");
}

TEST(Text, HexDigits) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) {
    EXPECT_EQ(HexValue(c), -1) << int(c);
  }
  std::string out;
  AppendHex(out, 0x2F, HexCase::kUpper);
  AppendHex(out, 0xAB, HexCase::kLower);
  AppendHex(out, 0x00, HexCase::kLower);
  EXPECT_EQ(out, "2Fab00");
}

TEST(Text, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  EXPECT_EQ(PercentDecode("%C3%bC", false), "\xC3\xBC");
  for (const char* bad : {"%", "%4", "a%4", "%g0", "%0g", "% 41"}) {
    EXPECT_FALSE(PercentDecode(bad, false)) << bad;
  }
}

}  // namespace
// fold takes many characters from tables and ranges of its own; every
// character must still fold as the rule folds it.
TEST(Text, FoldMatchesThePlainRuleForEveryCharacter) {
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not characters
    std::string text = "A";
    AppendUtf8(text, c);
    text += "Z";
    ASSERT_EQ(fold(text), plainFold(text))
        << std::hex << static_cast<uint32_t>(c);
    SCOPED_TRACE(static_cast<uint32_t>(c));
    expectInPlaceFoldingAsThePlainRule(text);
  }
}

}  // namespace quirelle
