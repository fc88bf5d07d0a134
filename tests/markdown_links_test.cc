#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown.h"

namespace quirelle {
namespace {

using Strings = std::vector<std::string>;

TEST(Links, SplitWikiTakesPipeFirstAndTrims) {
  struct Case {
    const char* inside;
    const char* target;
    const char* heading;
    const char* alias;
  };
  const Case kCases[] = {
      {"Plan 2025#Goals|our goals", "Plan 2025", "Goals", "our goals"},
      {"a|b#c", "a", "", "b#c"},
      {"a#b#c|d|e", "a", "b#c", "d|e"},
      {" Plan # Goals | our goals ", "Plan", "Goals", "our goals"},
      {"#Goals", "", "Goals", ""},
      {"|x", "", "", "x"},
      {"\xC2\xA0Plan\xE3\x80\x80", "Plan", "", ""},  // Unicode blanks
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.inside);
    WikiParts p = splitWiki(c.inside);
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.heading, c.heading);
    EXPECT_EQ(p.alias, c.alias);
  }
}

TEST(Links, HasLetter) {
  EXPECT_TRUE(hasLetter("2024-q1"));
  EXPECT_TRUE(hasLetter("ё"));
  EXPECT_FALSE(hasLetter("123_/-"));
  EXPECT_FALSE(hasLetter("\xFF\xFE"));
  EXPECT_FALSE(hasLetter(""));
}

TEST(Links, BlankInlineCodeKeepsLength) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case kCases[] = {
      {"no code", "no code"},
      {"a `b` c", "a     c"},
      {"a ``x`y`` b", "a         b"},
      {"`unclosed [[x]]", "`unclosed [[x]]"},
      {"``a``` b", "     ` b"},  // closing run may start a longer run
      {"```", "```"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(blankInlineCode(c.line), c.want);
  }
}

TEST(Links, StripCodeKeepsLineCount) {
  EXPECT_EQ(stripCode("a\n```go\n[[x]]\n```\nb `c`\n"), "a\n\n\n\nb    \n");
  EXPECT_EQ(stripCode("x\r\n~~~\r\ny\r\n~~~\r\nz"), "x\r\n\n\n\nz");
}

TEST(Links, ExtractLinks) {
  struct Case {
    const char* body;
    Strings links;
  };
  const Case kCases[] = {
      {"[[a]]]", {"a"}},
      {"[[[a]]", {"a"}},
      {"[[]] [[a]b]] [[bro\nken]]", {}},
      {"[[ Plan | x ]] and [[plan#Goals]]", {"Plan"}},
      {"[[#Goals]] [[|x]]", {}},
      {"`[[a]]` ``a`[[b]]`` [[c]]", {"c"}},
      {"`unclosed [[d]]", {"d"}},
      {"[[x]] [[y]] [[X]]", {"x", "y"}},
      // Fences: tildes are not closed by backticks; closing runs may differ
      // in length and carry a word; four blanks of indent do not close.
      {"~~~\n```\n[[a]]\n~~~\n[[b]]", {"b"}},
      {"```\n[[a]]\n``` word\n[[b]]", {"b"}},
      {"````\n[[a]]\n```\n[[b]]", {"b"}},
      {"```\n[[a]]\n    ```\n[[b]]", {}},
      {"[[a]]\n```\n[[b]]", {"a"}},  // never closed: hides the rest
      {"[[Ёлка]] [[ёлка]]", {"Ёлка"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ExtractLinksAndTags(c.body).links, c.links);
  }
}

TEST(Links, ExtractTags) {
  struct Case {
    const char* body;
    Strings tags;
  };
  const Case kCases[] = {
      {"#Tag, (#other) and;#third", {"tag", "other", "third"}},
      {"#tag/", {"tag"}},
      {"#a-b-", {"a-b"}},
      {"#later/-", {"later"}},
      {"x#y C# x/#top", {}},
      {"#123 #2024 #_", {}},
      {"#2024-q1", {"2024-q1"}},
      {"#Ünïcode", {"ünïcode"}},
      {"#Ёлка", {"ёлка"}},
      {"## Title #later", {"later"}},
      {"# Title", {}},
      {"#a #b", {"a", "b"}},
      {"#a,#b", {"a", "b"}},
      {"#a#b", {"a"}},
      {"#a\n#A #project/alpha", {"a", "project/alpha"}},
      {"`#code` #real\n```\n#fenced\n```", {"real"}},
      {"[[Plan#Goals]]", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ExtractLinksAndTags(c.body).tags, c.tags);
  }
}

TEST(Links, InvalidBytesCountAsReplacementCharacter) {
  // An invalid byte is not a blank, so the "#" after it starts no tag; it
  // is any other character inside a link, which keeps its bytes.
  LinksAndTags r = ExtractLinksAndTags("\xFF#no #yes [[a\xFFz]] \xC3");
  EXPECT_EQ(r.tags, Strings{"yes"});
  EXPECT_EQ(r.links, Strings{"a\xFFz"});
  EXPECT_EQ(RewriteLinks("\xFE [[Plan]] \xFF", "Plan", "Plan", "New"),
            "\xFE [[New]] \xFF");
}

TEST(Links, RewriteLinks) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case kCases[] = {
      {"[[Plan]] and `[[Plan]]`", "[[New Plan]] and `[[Plan]]`"},
      {"[[PLAN#Goals|g]]", "[[New Plan#Goals|g]]"},
      {"[[ Plan # Goals | our goals ]]", "[[New Plan#Goals|our goals]]"},
      {"[[Plan|]] [[Plan#]]", "[[New Plan]] [[New Plan]]"},
      {"[[Work/Plan]] [[work/plan|w]]", "[[New Plan]] [[New Plan|w]]"},
      {"[[Plan.md]] [[Other]] [[#Plan]]", "[[Plan.md]] [[Other]] [[#Plan]]"},
      {"```\n[[Plan]]\n```\r\n[[Plan]]\r\n", "```\n[[Plan]]\n```\r\n[[New Plan]]\r\n"},
      {"a  [[x]]\n\n  b [[plan]]c", "a  [[x]]\n\n  b [[New Plan]]c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(RewriteLinks(c.body, "Plan", "Work/Plan", "New Plan"), c.want);
  }
}

TEST(Links, RewriteWithoutMatchIsByteForByte) {
  const std::string body = "x\r\n[[Other]]\n\n```\n[[Plan]]\n\xFF trailing  ";
  EXPECT_EQ(RewriteLinks(body, "Plan", "Plan", "New"),
            "x\r\n[[Other]]\n\n```\n[[Plan]]\n\xFF trailing  ");
}

}  // namespace
}  // namespace quirelle
