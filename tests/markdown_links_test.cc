#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "markdown.h"
#include "text.h"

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
      // Math hides links as code does; a "$" that opens no formula does not.
      {"$[[a]]$ $$[[b]]$$ [[c]]", {"c"}},
      {"$5 [[d]] $10 \\$[[e]]", {"d", "e"}},
      {"$x `[[f]]` y$", {}},
      {"[[g $]] $h$", {"g $"}},
      {"$$\n[[a]]\n```\n$$\n[[b]]", {"b"}},
      {"$$\n[[c]]", {"c"}},  // never closed: text
      {"```\n$$\n```\n[[a]]\n$$", {"a"}},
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
      // A link to a heading is no tag; a "(" elsewhere still opens one.
      {"[the goals](#goals) #real", {"real"}},
      {"](#x ](#y,#z", {"z"}},
      {"see (#goals) and [a] (#b)", {"goals", "b"}},
      {"$#math$ #real $$ #x $$\n$$\n#block\n$$", {"real"}},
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
      {"```\n[[Plan]]\n```\r\n[[Plan]]\r\n",
       "```\n[[Plan]]\n```\r\n[[New Plan]]\r\n"},
      {"a  [[x]]\n\n  b [[plan]]c", "a  [[x]]\n\n  b [[New Plan]]c"},
      {"$[[Plan]]$ [[Plan]]\n$$\n[[Plan]]\n$$",
       "$[[Plan]]$ [[New Plan]]\n$$\n[[Plan]]\n$$"},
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

// The extraction written plainly with the three patterns, line by line
// over stripCode's text masked for RE2: the reference for the fast path.
LinksAndTags referenceExtract(std::string_view body) {
  LinksAndTags r;
  const std::string text = MaskInvalidUtf8(stripCode(body));
  const std::string plain = stripCode(body);
  std::unordered_set<std::string> seen_links, seen_tags;
  re2::StringPiece g[3];
  for (size_t pos = 0;
       pos < text.size() && wikiLinkPattern().Match(text, pos, text.size(),
                                                    RE2::UNANCHORED, g, 2);) {
    pos = g[0].data() - text.data() + g[0].size();
    WikiParts parts = splitWiki(
        std::string_view(plain).substr(g[1].data() - text.data(), g[1].size()));
    if (!parts.target.empty() && seen_links.insert(fold(parts.target)).second) {
      r.links.push_back(parts.target);
    }
  }
  size_t line_start = 0;
  while (line_start <= text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    std::string_view line(text.data() + line_start, line_end - line_start);
    for (size_t pos = 0;
         pos < line.size() &&
         tagPattern().Match(line, pos, line.size(), RE2::UNANCHORED, g, 3);) {
      pos = g[0].data() - line.data() + g[0].size();
      // The destination of a Markdown link, "](#...", is not a tag.
      if (g[1].size() == 1 && g[1][0] == '(' && g[1].data() > line.data() &&
          g[1].data()[-1] == ']') {
        continue;
      }
      std::string_view tag(g[2].data(), g[2].size());
      while (!tag.empty() && (tag.back() == '/' || tag.back() == '-')) {
        tag.remove_suffix(1);
      }
      if (hasLetter(tag) && seen_tags.insert(ToLower(tag)).second) {
        r.tags.push_back(ToLower(tag));
      }
    }
    line_start = line_end + 1;
  }
  return r;
}

TEST(Links, FastExtractionMatchesThePatterns) {
  const char* const kPieces[] = {
      "[[",   "]]",  "[",     "]",        "#",    "#",        "a",
      "Plan", "Ё",   "ß",     "\xFF",     "\xC3", " ",        " ",
      "\n",   "\n",  "\t",    "`",        "``",   "\n```\n",  "\n~~~\n",
      "(",    ",",   ";",     "/",        "-",    "_",        "1",
      "|",    "x",   "\r",    "\xC2\xA0", "٣",    "\n   ```", "\n    ```",
      "````", "~~~", "```go", "  "};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) body += kPieces[rng() % std::size(kPieces)];
    SCOPED_TRACE(body);
    LinksAndTags fast = ExtractLinksAndTags(body);
    LinksAndTags slow = referenceExtract(body);
    ASSERT_EQ(fast.links, slow.links);
    ASSERT_EQ(fast.tags, slow.tags);
  }
}

// Whether some "#" + `tag` (in any letter case) in `text` follows `before`,
// or, with `before` empty, stands between a "[[" and the next "]]".
bool tagStands(std::string_view text, std::string_view tag,
               std::string_view before) {
  for (size_t at = text.find('#'); at != std::string_view::npos;
       at = text.find('#', at + 1)) {
    if (ToLower(text.substr(at + 1, tag.size())) != tag) continue;
    if (before.empty()) {
      size_t open = text.rfind("[[", at);
      if (open != std::string_view::npos && text.find("]]", open) > at) {
        return true;
      }
    } else if (text.substr(0, at).ends_with(before)) {
      return true;
    }
  }
  return false;
}

// The analysis decides a note's links and tags, the renderer what the
// reader sees; on a line of plain text the two find the same ones, except
// where they are defined to part:
// - the renderer takes any white space before a tag, the analysis only the
//   ASCII blanks;
// - the analysis takes no tag right after "](", a link's destination there
//   (the renderer, which may show a wiki link before it, does);
// - the analysis reads tags inside a wiki link's brackets too, where the
//   renderer shows the link.
// Generated one-line texts of pieces from both rules must part there and
// nowhere else. They hold no ")", so no Markdown link can take a wiki link
// into its text or destination, and no tab: the renderer expands tabs into
// blanks before it reads a line, so a tab inside a wiki link reaches
// Resolve as blanks (the tables above have tabs).
TEST(Links, RendererAndAnalysisPartOnlyWhereMeantTo) {
  const char* const kPieces[] = {
      "[[",   "]]", "#",     "#", "Plan", "a",  "Ё",   "x1", "2024",   " ",
      " ",    "(",  ",",     ";", "/",    "-",  "|",   ".",  "\u00A0", "ß",
      "\xFF", "#a", "[[a]]", "$", "$",    "$$", "\\$", "1"};
  std::set<std::string> links, tags;  // what the renderer found
  Renderer r;
  r.Resolve = [&](const std::string& target) {
    links.insert(fold(target));
    return std::make_pair(std::string(), false);
  };
  r.TagHref = [&](const std::string& tag) {
    tags.insert(tag);
    return std::string("#");
  };
  std::mt19937 rng(2026);
  int parted = 0;
  for (int round = 0; round < 20000; ++round) {
    // A letter first: no line of a block other than a paragraph.
    std::string text = "w ";
    int n = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
    SCOPED_TRACE(::testing::PrintToString(text));
    links.clear();
    tags.clear();
    r.Render(text);
    LinksAndTags found = ExtractLinksAndTags(text);
    std::set<std::string> found_links;
    for (const std::string& l : found.links) found_links.insert(fold(l));
    ASSERT_EQ(links, found_links);
    std::set<std::string> found_tags(found.tags.begin(), found.tags.end());
    for (const std::string& t : found_tags) {
      if (tags.contains(t)) continue;
      ++parted;
      ASSERT_TRUE(tagStands(text, t, "")) << "only the analysis has #" << t;
    }
    for (const std::string& t : tags) {
      if (found_tags.contains(t)) continue;
      ++parted;
      ASSERT_TRUE(tagStands(text, t, "](") || tagStands(text, t, "\u00A0"))
          << "only the renderer has #" << t;
    }
  }
  // The generated texts do reach the places where the two part.
  EXPECT_GT(parted, 100);
}

}  // namespace
}  // namespace quirelle
