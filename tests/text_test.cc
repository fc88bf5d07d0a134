#include "text.h"

#include <gtest/gtest.h>

namespace quirelle {
namespace {

TEST(Text, FoldLowersAndFoldsYoAndSharpS) {
  EXPECT_EQ(fold("Ёлка"), "елка");
  EXPECT_EQ(fold("STRASSE"), "strasse");
  EXPECT_EQ(fold("Straße"), "strasse");
  EXPECT_EQ(fold("\xE1\xBA\x9E"), "ss");  // capital sharp s
  EXPECT_EQ(fold("a\xFFZ"), "a\xFFz");    // invalid byte kept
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

}  // namespace
}  // namespace quirelle
