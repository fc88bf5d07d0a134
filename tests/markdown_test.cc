// Tests of the Markdown renderer: blocks, lists and tables, inline text,
// links, wiki links and images, the address check, nesting bounds,
// pathological lines, and the indexed searches against plain ones.
#include "markdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "text.h"

namespace quirelle {
namespace {

// A renderer whose callbacks return recognisable addresses and record what
// they received. Notes "Plan", "sub/My Plan" and "a" exist.
struct Fixture {
  // The log of callback calls in the order the renderer makes them, one "kind:argument" entry per
  // call. It keeps growing until a test clears it, so a test that compares the whole log must
  // clear it first.
  std::vector<std::string> calls;
  Renderer r;
  // The lambdas that write the log capture `this`, so a Fixture has to stay where it was built:
  // the callbacks of a copy would still write to the log of the first object.
  Fixture() {
    // Gives the note's id and whether it exists. The return type is spelled out because the two
    // braced returns give the compiler nothing to deduce it from. "Plan" yields {"Plan.md", true},
    // an unknown name {"", false}.
    r.Resolve = [this](const std::string& t) -> std::pair<std::string, bool> {
      calls.push_back("resolve:" + t);
      if (t == "Plan" || t == "sub/My Plan" || t == "a")
        return {t + ".md", true};
      return {"", false};
    };
    // The address is the constant "A", so the HTML shows which callback was asked, while the
    // arguments are checked through the log. Without a heading the entry ends in a bare "#", as in
    // "note:Plan.md#".
    r.NoteHref = [this](const std::string& id, const std::string& h) {
      calls.push_back("note:" + id + "#" + h);
      return "A";
    };
    r.MissingHref = [this](const std::string& t) {
      calls.push_back("missing:" + t);
      return "M";
    };
    // The tag goes into the address, which makes its normal form visible in the HTML: "#Idea" must
    // come out as "/tag/idea". Tag calls are not logged, so an expected log holds no entry for
    // them.
    r.TagHref = [](const std::string& t) { return "/tag/" + t; };
    // Serves images and links to other files alike, so "S" appears in both `src` and `href`. The
    // log shows the path after it was joined to the note's folder and stripped of query and
    // fragment.
    r.FileSrc = [this](const std::string& p) {
      calls.push_back("file:" + p);
      return "S";
    };
  }
};

struct Case {
  std::string in, out;
};

// Compares whole documents as block HTML. The expectations do not abort, so one run reports all
// the rows that differ, with the input of each in the trace.
void expectRender(const Renderer& r, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(r.Render(c.in), c.out);
  }
}

// Like expectRender, but through InlineHTML, which takes the text as the content of a block: the
// expected strings have no paragraph tags and no final newline.
void expectInline(const Renderer& r, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(r.InlineHTML(c.in), c.out);
  }
}

// Headings start at the first column with one to six "#" and a blank, so "  # x" and seven "#" are
// paragraphs and "#Title" is a tag. A line of hyphens under text is a rule, not an underlined
// heading, unless the line above holds a "|": then "a | b" over "---" is a table.
TEST(Render, Blocks) {
  Renderer r;
  // Tabs turn into four blanks wherever they stand, not up to the next tab stop: "\tx\ty" gives
  // "x", four blanks and "y", where stops at multiples of four would give three. A byte order mark
  // at the start and the "\r" of a "\r\n" are dropped, but a lone "\r" inside a line stays.
  expectRender(
      r,
      {
          {"", ""},
          {"# Title\n\nSome *text*\nsecond line",
           "<h1 id=\"title\">Title</h1>\n<p>Some <em>text</em><br>\nsecond "
           "line</p>\n"},
          {"# C#", "<h1 id=\"c\">C</h1>\n"},
          {"# Title ##", "<h1 id=\"title\">Title</h1>\n"},
          {"###### six", "<h6 id=\"six\">six</h6>\n"},
          {"# ", "<h1 id=\"\"></h1>\n"},
          {"# #", "<h1 id=\"\"></h1>\n"},
          {"#Title", "<p><a class=\"tag\" href=\"#\">#Title</a></p>\n"},
          {"  # x", "<p># x</p>\n"},
          {"####### seven", "<p>####### seven</p>\n"},
          {"Title\n---", "<p>Title</p>\n<hr>\n"},
          {"- - -", "<hr>\n"},
          {"   ***", "<hr>\n"},
          {"    indented", "<p>indented</p>\n"},
          {"<b>x</b>", "<p>&lt;b&gt;x&lt;/b&gt;</p>\n"},
          {"a&b \"c\" 'd'", "<p>a&amp;b &#34;c&#34; &#39;d&#39;</p>\n"},
          {"```go\nx := \"<y>\"\n```",
           "<pre><code class=\"language-go\">x := "
           "&#34;&lt;y&gt;&#34;</code></pre>\n"},
          {"```\na", "<pre><code>a</code></pre>\n"},
          {"~~~\n```\n~~~", "<pre><code>```</code></pre>\n"},
          {"````\n```\n````", "<pre><code>```</code></pre>\n"},
          {"```\n  ```js\nafter", "<pre><code></code></pre>\n<p>after</p>\n"},
          {"```\n\ta\n```", "<pre><code>    a</code></pre>\n"},
          {"> a\n> > b\nc",
           "<blockquote>\n<p>a</p>\n<blockquote>\n<p>b</p>\n</blockquote>\n"
           "</blockquote>\n<p>c</p>\n"},
          {"> a\nb", "<blockquote>\n<p>a</p>\n</blockquote>\n<p>b</p>\n"},
          {"   >a", "<blockquote>\n<p>a</p>\n</blockquote>\n"},
          {"a\n- b", "<p>a</p>\n<ul>\n<li>b</li>\n</ul>\n"},
          {"text\n2024. year",
           "<p>text</p>\n<ol start=\"2024\">\n<li>year</li>\n</ol>\n"},
          {"# A\n# A", "<h1 id=\"a\">A</h1>\n<h1 id=\"a\">A</h1>\n"},
          {"a\n \t \nb", "<p>a</p>\n<p>b</p>\n"},
          {"a\r\nb\r\n", "<p>a<br>\nb</p>\n"},
          {"\xEF\xBB\xBFx", "<p>x</p>\n"},
          {"\xEF\xBB\xBF\tx\ty", "<p>x    y</p>\n"},
          {"\xEF\xBB\xBF- a\r\n\t- b\r\n\t\tc",
           "<ul>\n<li>a\n<ul>\n<li>b<br>\nc</li>\n</ul>\n</li>\n</ul>\n"},
          {"a\rb", "<p>a\rb</p>\n"},
          {"para\na | b\n--|--",
           "<p>para</p>\n<table>\n<thead><tr><th>a</th><th>b</th></tr></"
           "thead>\n"
           "<tbody>\n</tbody></table>\n"},
          {"a | b\n---",
           "<table>\n<thead><tr><th>a</th><th>b</th></tr></thead>\n<tbody>\n"
           "</tbody></table>\n"},
      });
}

// Each kind of block, followed by a paragraph: the block ends where the
// next one begins, neither swallowing nor leaving a line.
TEST(Render, EachBlockKindEndsWhereTheNextBegins) {
  Renderer r;
  const std::string after = "<p>after</p>\n";
  // The list and the paragraph need a blank line before "after", since a text line directly below
  // them would continue them ("- a" then "b" is one item with a line break). Quotes, headings,
  // rules and closed fences end without one.
  expectRender(
      r, {
             {"```\nx\n```\nafter", "<pre><code>x</code></pre>\n" + after},
             {"# h\nafter", "<h1 id=\"h\">h</h1>\n" + after},
             {"***\nafter", "<hr>\n" + after},
             {"> q\n>\n> r\nafter",
              "<blockquote>\n<p>q</p>\n<p>r</p>\n</blockquote>\n" + after},
             {"- i\n\n  j\n\nafter",
              "<ul>\n<li>i\n<p>j</p>\n</li>\n</ul>\n" + after},
             {"a|b\n--|--\n1|2\n\nafter",
              "<table>\n<thead><tr><th>a</th><th>b</th></tr></thead>\n"
              "<tbody>\n<tr><td>1</td><td>2</td></tr>\n</tbody></table>\n" +
                  after},
             {"p\nq\n\nafter", "<p>p<br>\nq</p>\n" + after},
         });
}

// An item indented by one blank is a sibling, by two a child. Changing the bullet sign keeps the
// list going, while changing from bullets to numbers starts a new one. The first number is kept as
// written ("007") and left out when it is 1. Nine digits at most make a number, so "1234567890. x"
// is text.
TEST(Render, ListsAndTasks) {
  Renderer r;
  // A checkbox needs a blank or the end of the line after its bracket: "[x]done" stays plain text,
  // but "- [ ]" alone is a task with an empty label. Either case of "x" marks a task as done.
  expectRender(
      r,
      {
          {"- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
          {"3. a\n4. b", "<ol start=\"3\">\n<li>a</li>\n<li>b</li>\n</ol>\n"},
          {"1) a", "<ol>\n<li>a</li>\n</ol>\n"},
          {"007. a", "<ol start=\"007\">\n<li>a</li>\n</ol>\n"},
          {"- a\n  - b\n  - c\n- d",
           "<ul>\n<li>a\n<ul>\n<li>b</li>\n<li>c</li>\n</ul>\n</li>\n<li>d</"
           "li>\n</ul>\n"},
          {"- a\n - b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
          {"- a\nb", "<ul>\n<li>a<br>\nb</li>\n</ul>\n"},
          {"- a\n\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
          {"- a\n\n  more", "<ul>\n<li>a\n<p>more</p>\n</li>\n</ul>\n"},
          {"- a\n\nb", "<ul>\n<li>a</li>\n</ul>\n<p>b</p>\n"},
          {"- a\n1. b", "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n"},
          {"* a\n+ b\n- c",
           "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>\n"},
          {"- a\n    1. b",
           "<ul>\n<li>a\n<ol>\n<li>b</li>\n</ol>\n</li>\n</ul>\n"},
          {"- a\n# h", "<ul>\n<li>a</li>\n</ul>\n<h1 id=\"h\">h</h1>\n"},
          {"- a\n  > q",
           "<ul>\n<li>a\n<blockquote>\n<p>q</p>\n</blockquote>\n</li>\n</"
           "ul>\n"},
          {"- [ ] buy rye",
           "<ul>\n<li class=\"task\"><input type=\"checkbox\" disabled> buy "
           "rye</li>\n</ul>\n"},
          {"* [X] done",
           "<ul>\n<li class=\"task done\"><input type=\"checkbox\" checked "
           "disabled> "
           "done</li>\n</ul>\n"},
          {"1. [x] first",
           "<ol>\n<li class=\"task done\"><input type=\"checkbox\" checked "
           "disabled> "
           "first</li>\n</ol>\n"},
          {"- [x]done", "<ul>\n<li>[x]done</li>\n</ul>\n"},
          {"- [y] no", "<ul>\n<li>[y] no</li>\n</ul>\n"},
          {"- [ ]",
           "<ul>\n<li class=\"task\"><input type=\"checkbox\" disabled> "
           "</li>\n</ul>\n"},
          {"-", "<ul>\n<li></li>\n</ul>\n"},
          {"1234567890. x", "<p>1234567890. x</p>\n"},
          // Indentation longer than eight blanks, and a line of blanks
          // that ends in a form feed (blank too).
          {"- a\n          - b\n                  - c\n          \f\n  d",
           "<ul>\n<li>a\n<ul>\n<li>b\n<ul>\n<li>c</li>\n</ul>\n</li>\n</"
           "ul>\n<p>d</p>\n</li>\n</ul>\n"},
          {"          \f\n\n- a\n\n                    \n  b",
           "<ul>\n<li>a\n<p>b</p>\n</li>\n</ul>\n"},
      });
}

// A separator cell needs two hyphens, so "|:-:|" leaves a paragraph and "|:--:|" makes a centered
// column. After the separator a line belongs to the table as long as it holds a "|", even "# x|y";
// the first line without one ends the table. Extra cells are dropped and missing ones filled in
// with empty cells.
TEST(Render, Tables) {
  Renderer r;
  expectRender(
      r, {
             {"| Name | Qty |\n|:--|--:|\n| rye | 50 g |",
              "<table>\n<thead><tr><th>Name</th><th "
              "style=\"text-align:right\">Qty</th>"
              "</tr></thead>\n<tbody>\n<tr><td>rye</td><td "
              "style=\"text-align:right\">"
              "50 g</td></tr>\n</tbody></table>\n"},
             {"|a|\n|:-:|", "<p>|a|<br>\n|:-:|</p>\n"},
             {"|a|\n|:--:|\n|b|",
              "<table>\n<thead><tr><th "
              "style=\"text-align:center\">a</th></tr></thead>\n"
              "<tbody>\n<tr><td "
              "style=\"text-align:center\">b</td></tr>\n</tbody></table>\n"},
             {"a | b\n--|--\n`x|y` | a \\| b\nc\nd|e|f\n",
              "<table>\n<thead><tr><th>a</th><th>b</th></tr></thead>\n<tbody>\n"
              "<tr><td><code>x|y</code></td><td>a | "
              "b</td></tr>\n</tbody></table>\n"
              "<p>c<br>\nd|e|f</p>\n"},
             {"a|b|c\n--|--|--\n1\n",
              "<table>\n<thead><tr><th>a</th><th>b</th><th>c</th>"
              "</tr></thead>\n<tbody>\n</tbody></table>\n<p>1</p>\n"},
             {"a|b\n--|--\n|1|\n|1|2|3|\n# x|y",
              "<table>\n<thead><tr><th>a</th><th>b</th></tr></thead>\n<tbody>\n"
              "<tr><td>1</td><td></td></tr>\n<tr><td>1</td><td>2</td></tr>\n"
              "<tr><td># x</td><td>y</td></tr>\n</tbody></table>\n"},
         });
  // Blanks and the outer pipes go first. An escaped pipe loses its backslash here, because it has
  // done its work once the row is split, while a code span keeps its backticks for the inline pass
  // that follows.
  EXPECT_EQ(splitRow("  | a | b\\|c | `d|e` |  "),
            (std::vector<std::string>{"a", "b|c", "`d|e`"}));
  // A lone pipe is a row with one empty cell, not a row without cells, so it still has something
  // to show when no padding is left for it.
  EXPECT_EQ(splitRow("|"), (std::vector<std::string>{""}));
}

// Short rows are padded with at most one empty cell per byte of the
// table's lines, spaces and tabs not counted. Here the header and separator
// take 17 + 25 bytes and each row "| x |" or "|\tx|" 3 bytes, line ends
// counted: 44 + 4n cells for n rows that need 7 cells each, so 14 rows fit
// and a fifteenth keeps its one cell.
TEST(Render, TablePaddingIsBoundedByTheTableText) {
  Renderer r;
  std::string head = "|a|b|c|d|e|f|g|h|\n|--|--|--|--|--|--|--|--|\n";
  std::string expected_head =
      "<table>\n<thead><tr><th>a</th><th>b</th><th>c</th><th>d</th>"
      "<th>e</th><th>f</th><th>g</th><th>h</th></tr></thead>\n<tbody>\n";
  // One cell from the text and seven added ones fill the eight columns of the header.
  std::string padded = "<tr><td>x</td>";
  for (int i = 0; i < 7; ++i) padded += "<td></td>";
  padded += "</tr>\n";
  std::string text = head, html = expected_head;
  for (int i = 0; i < 14; ++i) {
    // The two kinds of row must cost the same. If even one of these blanks or tabs counted as a
    // byte, the fifteenth row below would have its seven cells and the last check would fail.
    text += i % 2 ? "| x |\n" : "|\tx|\n";
    html += padded;
  }
  // Fourteen rows allow 44 + 4 * 14 = 100 added cells and use 7 * 14 = 98 of them.
  EXPECT_EQ(r.Render(text), html + "</tbody></table>\n");
  // Fifteen rows allow 44 + 60 = 104 cells, of which the first fourteen use 98. The 6 left are too
  // few for the 7 needed, and the row then gets none of them rather than a part.
  text += "| x |\n";
  html += "<tr><td>x</td></tr>\n";
  EXPECT_EQ(r.Render(text), html + "</tbody></table>\n");
}

// A wide header over many lone "|" rows once rendered 27 KB of text to
// about 300 MB. Every cell now costs at least one byte of text, so the HTML
// stays within a fixed multiple of the text (here the largest cell, a
// centered empty one, is 36 bytes).
TEST(Render, TableOutputIsProportionalToItsText) {
  Renderer r;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "|a";
  text += "|\n";
  // Centered columns give their cells a style attribute, which makes an empty cell as long as it
  // can get.
  for (int i = 0; i < 3000; ++i) text += "|:--:";
  text += "|\n";
  // Two bytes of text per row, with 2999 of the 3000 cells missing: the largest gap between what a
  // row costs and what it asks for.
  for (int i = 0; i < 3000; ++i) text += "|\n";
  std::string html = r.Render(text);
  // The text is 6002 + 15002 + 6000 = 27004 bytes, so the limit is about 1.7 MB. Filling 3000 rows
  // of 3000 cells would take nine million cells and miss it by far.
  EXPECT_LT(html.size(), 64 * text.size());
  // The bound must come from leaving out the padding, not from cutting the table short: the last
  // row and the table itself are still closed.
  EXPECT_TRUE(html.ends_with("</tr>\n</tbody></table>\n"));
}

// A code span closes at the first run that is long enough, even the start of a longer one, so
// "`a``" leaves a backtick over. One blank is cut from both ends of its content, except when the
// content is a single blank. In "***a***" the pair "**" opens first and the nearest "**" closes
// it, which leaves one star inside and one behind.
TEST(Render, Inline) {
  Fixture f;
  expectInline(
      f.r,
      {
          {"a < b & c", "a &lt; b &amp; c"},
          {"\\*not em\\*", "*not em*"},
          {"\\a", "\\a"},
          {"\\<", "&lt;"},
          {"x\\", "x\\"},
          {"`a<b`", "<code>a&lt;b</code>"},
          {"`` a`b ``", "<code>a`b</code>"},
          {"` `", "<code> </code>"},
          {"`  `", "<code></code>"},
          {"`open", "`open"},
          {"`a``", "<code>a</code>`"},
          {"``a`b``", "<code>a`b</code>"},
          {"*a*, **b**, __c__, _d_",
           "<em>a</em>, <strong>b</strong>, <strong>c</strong>, <em>d</em>"},
          {"~~gone~~ ~kept~", "<del>gone</del> ~kept~"},
          {"snake_case_name", "snake_case_name"},
          {"* a*", "* a*"},
          {"*a *", "*a *"},
          {"***a***", "<strong>*a</strong>*"},
          {"*a \\* b*", "<em>a * b</em>"},
          {"**x `*` y**", "<strong>x <code>*</code> y</strong>"},
          {"_a_b", "_a_b"},
          {"*#idea*", "<em><a class=\"tag\" href=\"/tag/idea\">#idea</a></em>"},
          {"#Idea, (#work) a#b #123",
           "<a class=\"tag\" href=\"/tag/idea\">#Idea</a>, (<a class=\"tag\" "
           "href=\"/tag/work\">#work</a>) a#b #123"},
          {"#path/sub-",
           "<a class=\"tag\" href=\"/tag/path/sub\">#path/sub</a>-"},
          {"\xC2\xA0#x", "\xC2\xA0<a class=\"tag\" href=\"/tag/x\">#x</a>"},
          {"#\xC3\x9C\xC3\xAF",
           "<a class=\"tag\" "
           "href=\"/tag/\xC3\xBC\xC3\xAF\">#\xC3\x9C\xC3\xAF</a>"},
          {"see https://example.org/x.",
           "see <a href=\"https://example.org/x\" target=\"_blank\" "
           "rel=\"noopener "
           "noreferrer\">https://example.org/x</a>."},
          {"(https://example.org)",
           "(<a href=\"https://example.org\" target=\"_blank\" rel=\"noopener "
           "noreferrer\">https://example.org</a>)"},
          {"https://example.org/a).",
           "<a href=\"https://example.org/a\" target=\"_blank\" rel=\"noopener "
           "noreferrer\">https://example.org/a</a>)."},
          {"xhttps://example.org", "xhttps://example.org"},
          {"<https://example.org>", "&lt;https://example.org&gt;"},
          {"HTTP://example.org", "HTTP://example.org"},
          {"https://", "https://"},
          {"https://a\\b", "https://a\\b"},
          {"![[note]]", "!<a class=\"wikilink missing\" href=\"M\">note</a>"},
          {"[[a", "[[a"},
          {"[[a]b]]", "<a class=\"wikilink missing\" href=\"M\">a]b</a>"},
          {"[[[a]]", "[<a class=\"wikilink\" href=\"A\">a</a>"},
          {"[[x [y]](u)", "[<a class=\"file\" href=\"S\">x [y]</a>"},
      });
}

// Formulas are kept verbatim and escaped for the page to typeset: no
// emphasis, escapes, links or tags inside. Code wins over math; a "$" that
// opens no formula is text.
TEST(Render, InlineMath) {
  Fixture f;
  // The first unescaped "$" after an opening one settles the matter; the search goes no further if
  // that one cannot close. In "$a$5 $b$x" it stands before a digit, so the first "$" is text,
  // although the "$" after "b" could have closed it. The blank before a closing "$" and the digit
  // after it are what keep "$5 and $10" as prices.
  expectInline(
      f.r,
      {
          {"$x^2$", "<span class=\"math\">x^2</span>"},
          {"$5 and $10", "$5 and $10"},
          {"costs $5, or $6.", "costs $5, or $6."},
          {"$a$5 $b$x", "$a$5 <span class=\"math\">b</span>x"},
          {"$ x$ $x $", "$ x$ $x $"},
          {"$x", "$x"},
          {"a $", "a $"},
          {"\\$x$", "$x$"},
          {"$a\\$b$", "<span class=\"math\">a\\$b</span>"},
          {"$\\\\$", "<span class=\"math\">\\\\</span>"},
          {"`$x$`", "<code>$x$</code>"},
          {"$a `b` c$", "$a <code>b</code> c$"},
          {"$a`b$", "$a`b$"},
          {"$a_1 *b* \\_$", "<span class=\"math\">a_1 *b* \\_</span>"},
          {"*see $x^*$ here*",
           "<em>see <span class=\"math\">x^*</span> here</em>"},
          {"_the set $A_i$ is_",
           "<em>the set <span class=\"math\">A_i</span> is</em>"},
          {"*a $b* c$", "*a <span class=\"math\">b* c</span>"},
          {"$<b>&\"'$", "<span class=\"math\">&lt;b&gt;&amp;&#34;&#39;</span>"},
          {"$[[Plan]] #tag https://x.org$",
           "<span class=\"math\">[[Plan]] #tag https://x.org</span>"},
          {"$a$$b$",
           "<span class=\"math\">a</span><span class=\"math\">b</span>"},
          {"$$\\sum_i x_i$$",
           "<span class=\"math display\">\\sum_i x_i</span>"},
          {"$$ x $$", "<span class=\"math display\"> x </span>"},
          {"$$ $$ x", "$$ $$ x"},
          {"$$a$ b", "$$a$ b"},
          {"[$x$](https://x.org)",
           "<a href=\"https://x.org\" target=\"_blank\" rel=\"noopener "
           "noreferrer\"><span class=\"math\">x</span></a>"},
          {"$\\href{javascript:alert(1)}{x}$",
           "<span class=\"math\">\\href{javascript:alert(1)}{x}</span>"},
      });
  // Wiki links and files would show up in this log. Tags are not logged, so for "#tag" it is the
  // expected HTML that proves the formula was left alone.
  EXPECT_TRUE(f.calls.empty());  // nothing inside a formula is resolved
}

TEST(Render, MathBlocks) {
  Fixture f;
  // The content keeps its line breaks and is escaped, nothing more. In a quote or a list item the
  // prefix or indentation of the container is removed first, so "  x" in an item arrives as "x". A
  // "$$" line that nothing closes still ends the paragraph above it and begins a new one.
  expectRender(
      f.r, {
               {"$$\nx_1 *a*\n<y>\n$$",
                "<div class=\"math\">x_1 *a*\n&lt;y&gt;</div>\n"},
               {"  $$  \nx\n$$", "<div class=\"math\">x</div>\n"},
               {"text\n$$\nx\n$$\nmore",
                "<p>text</p>\n<div class=\"math\">x</div>\n<p>more</p>\n"},
               {"$$\n$$", "<div class=\"math\"></div>\n"},
               // Never closed: text, which a "$$" line still interrupts.
               {"$$\nx", "<p>$$<br>\nx</p>\n"},
               {"a\n$$\nb", "<p>a</p>\n<p>$$<br>\nb</p>\n"},
               // Fences win over math, and inside a math block a fence is math.
               {"```\n$$\n$x$\n```", "<pre><code>$$\n$x$</code></pre>\n"},
               {"$$\n```\n$$\n[[Plan]]",
                "<div class=\"math\">```</div>\n<p><a class=\"wikilink\" "
                "href=\"A\">Plan</a></p>\n"},
               {"> $$\n> x\n> $$",
                "<blockquote>\n<div class=\"math\">x</div>\n</blockquote>\n"},
               {"- a\n\n  $$\n  x\n  $$",
                "<ul>\n<li>a\n<div class=\"math\">x</div>\n</li>\n</ul>\n"},
           });
}

TEST(Render, Links) {
  Fixture f;
  // A destination ends at the first ")", so "[x](javascript:alert(1))" has the destination
  // "javascript:alert(1": it is refused, the text "x" stays and the second ")" follows as text. A
  // wiki link to an unknown note is marked as missing, while a Markdown link to one falls back to
  // its bare text. An alias is shown as written, without emphasis.
  expectInline(
      f.r,
      {
          {"[[Plan]]", "<a class=\"wikilink\" href=\"A\">Plan</a>"},
          {"[[Plan|the plan]]",
           "<a class=\"wikilink\" href=\"A\">the plan</a>"},
          {"[[Plan#Next steps]]",
           "<a class=\"wikilink\" href=\"A\">Plan \u203A Next steps</a>"},
          {"[[#Next steps]]",
           "<a class=\"wikilink\" href=\"#next-steps\">Next steps</a>"},
          {"[[No such note]]",
           "<a class=\"wikilink missing\" href=\"M\">No such note</a>"},
          {"[[a|*b*]]", "<a class=\"wikilink\" href=\"A\">*b*</a>"},
          {"[[]]", "<a class=\"wikilink\" href=\"#\"></a>"},
          {"[[ ]]", "<a class=\"wikilink\" href=\"#\"></a>"},
          {"[[<x>]]", "<a class=\"wikilink missing\" href=\"M\">&lt;x&gt;</a>"},
          {"[site](https://example.org/a)",
           "<a href=\"https://example.org/a\" target=\"_blank\" rel=\"noopener "
           "noreferrer\">site</a>"},
          {"[x](javascript:alert(1))", "x)"},
          {"[x](Plan.md#Next)", "<a class=\"wikilink\" href=\"A\">x</a>"},
          {"[x](sub/My%20Plan.md)", "<a class=\"wikilink\" href=\"A\">x</a>"},
          {"[x](#Next steps)", "<a href=\"#next-steps\">x</a>"},
          {"[x](report.pdf)", "<a class=\"file\" href=\"S\">x</a>"},
          {"[x](Gone.md)", "x"},
          {"[x](a.md \"Title\")", "<a class=\"wikilink\" href=\"A\">x</a>"},
          {"[x](<a.md>)", "<a class=\"wikilink\" href=\"A\">x</a>"},
          {"[a [b] c](https://example.org)",
           "<a href=\"https://example.org\" target=\"_blank\" rel=\"noopener "
           "noreferrer\">a [b] c</a>"},
          {"[*e* `c`](#h)", "<a href=\"#h\"><em>e</em> <code>c</code></a>"},
          {"[a\\]b](#h)", "<a href=\"#h\">a]b</a>"},
          {"[a](b", "[a](b"},
          {"[a] (b)", "[a] (b)"},
          {"![cat](pics/cat.png)",
           "<img src=\"S\" alt=\"cat\" loading=\"lazy\">"},
          {"![cat](pics/Cat.PNG?v=2)",
           "<img src=\"S\" alt=\"cat\" loading=\"lazy\">"},
          {"![cat](https://example.org/c.png)",
           "<span class=\"img-external\">[cat \u2014 "
           "https://example.org/c.png]</span>"},
          {"![x](javascript:x)",
           "<span class=\"img-external\">[x \u2014 javascript:x]</span>"},
          {"![doc](notes.pdf)", "doc"},
          {"![*a*](b.gif)", "<img src=\"S\" alt=\"*a*\" loading=\"lazy\">"},
      });
  // The table above has filled the log, and the next comparison is for the exact list.
  f.calls.clear();
  // A found note gives two entries, Resolve and then NoteHref with the id that Resolve returned.
  // Markdown destinations are decoded and lose ".md" before the lookup, so "sub/My%20Plan.md" asks
  // for "sub/My Plan". "[[#h]]" points into the same page and asks nothing.
  f.r.InlineHTML("[[Plan]] [[Plan#Next steps]] [x](sub/My%20Plan.md) [[#h]]");
  EXPECT_EQ(f.calls, (std::vector<std::string>{
                         "resolve:Plan", "note:Plan.md#", "resolve:Plan",
                         "note:Plan.md#Next steps", "resolve:sub/My Plan",
                         "note:sub/My Plan.md#"}));
  f.calls.clear();
  // The heading reaches NoteHref as written, "Next" and not "next"; only links within the page are
  // given a slug by the renderer itself.
  f.r.InlineHTML("[x](Plan.md#Next)");
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"resolve:Plan", "note:Plan.md#Next"}));
  f.calls.clear();
  // Image paths are taken relative to this folder. "../cat.png" from "diary" becomes "cat.png",
  // and "pics/Cat.PNG?v=2#x" loses its query and fragment but keeps its letter case. The remaining
  // checks of this test run with the folder set.
  f.r.Dir = "diary";
  f.r.InlineHTML(
      "![cat](pics/cat.png) ![c](../cat.png) ![c](pics/Cat.PNG?v=2#x)");
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"file:diary/pics/cat.png", "file:cat.png",
                                      "file:diary/pics/Cat.PNG"}));
}

TEST(Render, AbsentCallbacksFallBack) {
  // With no callback set, a wiki link counts as missing and gets "#" as its address, as a tag
  // does. Images and links to notes are reduced to their text, since there is nothing to point
  // them at.
  Renderer r;
  expectInline(
      r, {
             {"[[Plan]]", "<a class=\"wikilink missing\" href=\"#\">Plan</a>"},
             {"#tag", "<a class=\"tag\" href=\"#\">#tag</a>"},
             {"![cat](cat.png)", "cat"},
             {"[x](Plan.md)", "x"},
             {"[x](#A b)", "<a href=\"#a-b\">x</a>"},
         });
  // Resolve alone, without NoteHref: the note is known to exist but has no address. The wiki link
  // then loses its "missing" class and keeps "#", while the Markdown link below still shrinks to
  // its text.
  Renderer found;
  found.Resolve = [](const std::string& t) { return std::pair{t, true}; };
  EXPECT_EQ(found.InlineHTML("[[Plan]]"),
            "<a class=\"wikilink\" href=\"#\">Plan</a>");
  EXPECT_EQ(found.InlineHTML("[x](Plan.md)"), "x");
}

TEST(Render, CallbackResultsAreEscaped) {
  Renderer r;
  // A quote in the result would end the `href` attribute and let the rest become markup, so what a
  // callback returns has to be escaped just like text from a note.
  r.TagHref = [](const std::string&) { return "\"><script>"; };
  r.MissingHref = [](const std::string&) { return "x\" onclick=\"y"; };
  EXPECT_EQ(
      r.InlineHTML("#t [[n]]"),
      "<a class=\"tag\" href=\"&#34;&gt;&lt;script&gt;\">#t</a> "
      "<a class=\"wikilink missing\" href=\"x&#34; onclick=&#34;y\">n</a>");
}

TEST(Slug, Table) {
  // Runs of characters that are neither letters nor digits become one hyphen, and none is left at
  // either end, so "***" gives an empty slug. Letters outside ASCII are kept in lower case, and an
  // invalid byte separates like punctuation. The literals are split after some escapes because a
  // hex escape swallows the hex digits behind it: "\xFFb" would be read as one escape.
  std::vector<Case> cases = {
      {"Hello, World!", "hello-world"},
      {"  \xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0 2024  ",
       "\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0-2024"},
      {"Q&A: 2 items!", "q-a-2-items"},
      {"snake_case name", "snake-case-name"},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "gr\xC3\xB6\xC3\x9F"
       "e"},
      {"***", ""},
      {"[[Other note]]", "other-note"},
      {"a\xFF"
       "b",
       "a-b"},
      {"\xC2\xBD"
       "x",
       "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.out) << c.in;
}

TEST(SafeURL, AcceptsRelativeAndWebAddresses) {
  struct U {
    std::string in;
    bool external;
  };
  // A colon makes a scheme only before the first slash, "?" or "#", so "a/b:c" is a relative path.
  // Blanks are accepted in a path but not in a host. External means http, https or mailto, in
  // either letter case.
  for (const U& u : std::vector<U>{{"https://example.org/a b", true},
                                   {"HTTP://Example.org", true},
                                   {"mailto:a@b.org", true},
                                   {"http://[::1]:8080/x", true},
                                   {"http://user@host:80/", true},
                                   {"  notes/a.md  ", false},
                                   {"#frag", false},
                                   {"?q=1", false},
                                   {"a/b:c", false},
                                   {"my note.md", false},
                                   {"%41.md", false}}) {
    SafeURL s = safeURL(u.in);
    EXPECT_TRUE(s.accepted) << u.in;
    EXPECT_EQ(s.external, u.external) << u.in;
    // Apart from the blanks trimmed at the ends, the address comes back unchanged: the check
    // decides about it but does not normalise case, escapes or inner blanks.
    EXPECT_EQ(s.address, std::string(TrimSpace(u.in))) << u.in;
  }
}

TEST(SafeURL, RefusesDangerousAndMalformed) {
  // Browsers drop tabs and line breaks inside an address, skip control characters before it and
  // read "\" as "/" in web addresses, so these forms must be refused along with the plain ones.
  // "javascript%3Aalert(1)x:y" fails because of its real colon: what stands before it is no known
  // scheme. Broken percent escapes and missing or malformed hosts and ports are refused as well.
  for (const std::string& bad :
       std::vector<std::string>{"",
                                "   ",
                                "javascript:alert(1)",
                                "JaVaScRiPt:alert(1)",
                                " \x01javascript:alert(1)",
                                "\x0Ejavascript:x",
                                "java\tscript:alert(1)",
                                "java\nscript:x",
                                "javascript\t:x",
                                "java script:x",
                                "javascript%3Aalert(1)x:y",
                                "data:text/html,<b>",
                                "file:///etc/passwd",
                                "ftp://x.org",
                                "vbscript:x",
                                "//evil.org",
                                "\\\\evil.org",
                                "\\evil",
                                "http:\\\\evil.org",
                                "https:/\\evil.org",
                                "http://evil.org\\@good.org",
                                "a:b",
                                "1a:b",
                                "100%",
                                "%zz",
                                "http://",
                                "http://:80",
                                "http://a b/",
                                "http://a:8x/",
                                "http:evil.org",
                                "http://[::1",
                                "https://a\x7F/",
                                "mailto:x\\y"}) {
    SafeURL s = safeURL(bad);
    EXPECT_FALSE(s.accepted) << bad;
    // A refusal also empties the address, so a caller that overlooks `accepted` has nothing to put
    // into a link.
    EXPECT_TRUE(s.address.empty()) << bad;
  }
  // A percent-encoded scheme is a relative path: never linked as a scheme.
  SafeURL enc = safeURL("javascript%3Aalert(1)");
  EXPECT_TRUE(enc.accepted);
  EXPECT_FALSE(enc.external);
  Renderer r;
  // The destination ends at the first ")", as for other links. What is left is a relative path
  // that no callback resolves, so the text "x" remains and the last ")" follows it.
  EXPECT_EQ(r.InlineHTML("[x](javascript%3Aalert(1))"), "x)");
}

TEST(JoinRel, Table) {
  EXPECT_EQ(joinRel("a/b", "../c/d.md"), "a/c/d.md");
  // A ".." with no folder left to leave is dropped, so the result stays a path below the root.
  EXPECT_EQ(joinRel("", "../../x.png"), "x.png");
  EXPECT_EQ(joinRel("a", "./img/p.png"), "a/img/p.png");
  // A leading slash does not lead back to the root: the path is still joined to the folder. Empty
  // and "." parts disappear, as the next line shows.
  EXPECT_EQ(joinRel("a", "/x.md"), "a/x.md");
  EXPECT_EQ(joinRel("a", "b//c/."), "a/b/c");
  EXPECT_EQ(joinRel("", ""), "");
}

TEST(FindClose, SkipsCodeAndEscapes) {
  // The text begins right after the opening delimiter, and the result is the offset of the closing
  // one, or -1.
  EXPECT_EQ(findClose("a*", "*"), 1);
  // A delimiter at offset 0 would close an empty span, so the search passes over it and takes the
  // one at 2.
  EXPECT_EQ(findClose("*a*", "*"), 2);
  EXPECT_EQ(findClose("a *", "*"), -1);
  EXPECT_EQ(findClose("a\\*b*", "*"), 4);
  EXPECT_EQ(findClose("a`*`*", "*"), 4);
  // The pair of backticks finds no second pair, so it opens no code. The search then moves on by
  // one backtick, and the single one at 2 pairs with the one at 4. That hides the star at 3, and
  // the star at 5 closes.
  EXPECT_EQ(findClose("a``*`*", "*"), 5);
  EXPECT_EQ(findClose("a**", "**"), 1);
  EXPECT_EQ(findClose("a*", "**"), -1);
  ParsedLink p = parseLink("[a [b]](<x y> \"t\") tail");
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.text, "a [b]");
  EXPECT_EQ(p.dest, "<x y>");  // the title is cut after the brackets
  // Counted up to and including the closing ")": 7 for "[a [b]]", 1 for "(", 5 for "<x y>", 1 for
  // the blank, 3 for the title and 1 for ")". The caller goes on reading at " tail".
  EXPECT_EQ(p.consumed, 18u);
  // The escaped "]" closes nothing, so the bracket stays open and there is no link.
  EXPECT_FALSE(parseLink("[a\\](x)").found);
  EXPECT_FALSE(parseLink("x").found);
}

TEST(Render, InvalidUtf8CountsAsOneCharacter) {
  Renderer r;
  // An invalid byte is neither letter nor blank, and both halves matter: "_a_" after it is
  // emphasis, which a letter before it would prevent, but "#t" after it is no tag, which would
  // need a blank or one of a few signs before it.
  expectRender(r, {
                      // Bytes pass unchanged, and each counts as a character
                      // that is not a letter, digit or space.
                      {"# a\xFF", "<h1 id=\"a\">a\xFF</h1>\n"},
                      {"- \xFF", "<ul>\n<li>\xFF</li>\n</ul>\n"},
                      {"```\xFF\nx\n```",
                       "<pre><code class=\"language-\xFF\">x</code></pre>\n"},
                      {"\xFF_a_", "<p>\xFF<em>a</em></p>\n"},
                      {"\xFF#t", "<p>\xFF#t</p>\n"},
                      {"#a\xFF"
                       "b",
                       "<p><a class=\"tag\" href=\"#\">#a</a>\xFF"
                       "b</p>\n"},
                      {"a\x80 https://x.org",
                       "<p>a\x80 <a href=\"https://x.org\" target=\"_blank\" "
                       "rel=\"noopener noreferrer\">https://x.org</a></p>\n"},
                  });
}

TEST(Render, NestingIsBounded) {
  Renderer r;
  // Far more levels than the bound. A renderer that recursed once per ">" could run out of stack
  // here.
  std::string quotes(100000, '>');
  std::string html = r.Render(quotes + " deep");
  size_t opened = 0;
  for (size_t p = html.find("<blockquote>"); p != std::string::npos;
       p = html.find("<blockquote>", p + 1)) {
    ++opened;
  }
  // The bound is met exactly: up to it the quotes are real blocks, and the remaining signs become
  // escaped text in the innermost one, which the next check looks for.
  EXPECT_EQ(opened, static_cast<size_t>(kMaxBlockDepth));
  EXPECT_NE(html.find("&gt;&gt;&gt; deep</p>"), std::string::npos);

  std::string list;
  // The indentation climbs from 0 to 198 blanks and starts again, twenty times over, so the list
  // goes past the bound and comes back repeatedly.
  for (int i = 0; i < 2000; ++i)
    list += std::string(2 * (i % 100), ' ') + "- x\n";
  html = r.Render(list);
  EXPECT_NE(html.find("<p>- x<br>\n- x"), std::string::npos);  // beyond: text

  std::string links;
  // 50000 links, one inside the text of the other. Past the bound the inner brackets must stay as
  // text instead of being parsed further.
  for (int i = 0; i < 50000; ++i) links += "[a";
  for (int i = 0; i < 50000; ++i) links += "](u)";
  html = r.InlineHTML(links);
  EXPECT_NE(html.find("[a[a"), std::string::npos);  // beyond the bound: text

  std::string stars(50000, '*');
  EXPECT_FALSE(r.Render(stars + "a" + stars).empty());
  // The delimiters follow a blank, so none of them can close an earlier one: 20000 rounds of
  // openers whose searches for an end all fail. Finishing with some output is what is checked
  // here.
  std::string mixed;
  for (int i = 0; i < 20000; ++i) mixed += "*a _b ~~c **d [e ";
  EXPECT_FALSE(r.Render(mixed).empty());
}

// Lines built to make naive forward searches quadratic. Each must render
// quickly; the checks only guard against a hang in CI.
TEST(Render, PathologicalLinesFinish) {
  Renderer r;
  auto rep = [](std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Runs of 1, 2, 3 and more backticks, about 630 of them until 200000 bytes are reached, so that
  // no two runs have the same length.
  std::string backtick_runs;
  for (int n = 1; backtick_runs.size() < 200000; ++n) {
    backtick_runs += std::string(n, '`') + "a";
  }
  // Mostly openers without a matching end, where a fresh search from each one would read the rest
  // of the line again. The odd counts of backslashes matter: they pair up and leave one over,
  // which escapes the "*" or the first "$" behind them.
  const std::vector<std::string> lines = {
      rep("[", 200000),
      rep("[[", 100000) + "]]",
      rep("[a](", 50000),
      rep("![a](", 40000),
      rep("*a ", 70000) + "a*b",
      rep("_a ", 70000) + "a_b",
      rep("**a ", 50000),
      rep("~~a ", 50000),
      rep("`", 200000),
      backtick_runs,
      rep("a`` *", 50000),
      rep("(https://a", 20000) + "%",
      rep("(http://a", 20000) + rep(")", 100000),
      "https://" + rep("a", 200000) + "%",
      rep("#a", 100000),
      rep("\\", 200001) + "*",
      rep("[\\]", 70000),
      rep("$a", 100000),
      rep("$$ ", 70000),
      rep("*$a ", 50000) + "*",
      rep("_$a*", 50000),
      rep("\\", 100001) + rep("$", 100000),
  };
  for (const auto& line : lines) {
    auto start = std::chrono::steady_clock::now();
    std::string html = r.Render(line);
    // The first rendering picks its searches itself; this one uses the indexes from the start and
    // must give the same HTML. The mode is a setting that outlives the call, so it is put back
    // before the next line.
    SetMarkdownSearchMode(MarkdownSearch::kIndexed);
    EXPECT_EQ(r.Render(line), html);
    SetMarkdownSearchMode(MarkdownSearch::kAuto);
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    // The clock covers both renderings. The limit is generous so that a slow machine passes while
    // quadratic work on 200000 bytes stands out.
    EXPECT_LT(secs, 10.0) << line.substr(0, 20);
    EXPECT_FALSE(html.empty());
  }
}

// Long texts are rendered in two halves at once where their blocks part;
// the HTML must be that of one pass, also where the cut that looked right
// falls inside a block: a heading in a code block, a list or a quote.
TEST(Render, LongTextsRenderedInTwoHalvesAsInOne) {
  Renderer r;
  // Names of even length exist: "Link" in the pieces below is found and "Two" is missing, so both
  // kinds of link occur. The halves are rendered at the same time, so these callbacks capture
  // nothing and share no state, unlike those of Fixture with their common log.
  r.Resolve = [](const std::string& t) {
    return std::make_pair(t + ".md", t.size() % 2 == 0);
  };
  r.NoteHref = [](const std::string& id, const std::string& h) {
    return id + "#" + h;
  };
  r.TagHref = [](const std::string& t) { return "/tag/" + t; };
  // Several pieces leave a block open on purpose. The meaning of what follows depends on what came
  // before: a "```" line opens a fence or closes one, and a heading after an open fence is code.
  const std::vector<std::string> pieces = {
      "# Heading\n",
      "## Part [[Two]]\n",
      "A paragraph with [[Link]], #tag, *emphasis* and `code`.\n",
      "\n",
      "```\n# not a heading\n",
      "```\n",
      "~~~js\n",
      "- item\n# heading after an item\n",
      "- item\n\n  more of it\n",
      "> quote\n# heading after a quote\n",
      "| a | b |\n|---|---|\n| 1 | 2 |\n",
      "    indented code\n",
      "1. first\n   # heading in an item\n",
      "text\n===\n",
  };
  // Renders in one pass for reference and then with splitting allowed, which stays on afterwards.
  // It returns a bool so that a failure does not print two texts of more than a megabyte.
  auto expect_same = [&r](const std::string& text) {
    SetMarkdownSplitRender(false);
    const std::string one = r.Render(text);
    SetMarkdownSplitRender(true);
    const std::string two = r.Render(text);
    return one == two;
  };
  // A fence in a list item, then one at the top that the item's closing
  // line opens and nothing closes: every heading after it is code.
  std::string fenced = "- item\n  ```\n```\n";
  while (fenced.size() < (1u << 20) + 1000) fenced += "# H\npara\n\n";
  EXPECT_TRUE(expect_same(fenced));
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    std::string text;
    // Few kinds of piece per text, so that its middle falls now between
    // blocks, now inside an open fence or list.
    std::vector<std::string> kinds;
    // The same piece may be drawn more than once, which makes some texts very uniform, for example
    // nearly all list items.
    for (int k = 0; k < 3; ++k) kinds.push_back(pieces[rng() % pieces.size()]);
    // A heading is always among the pieces, so there are many places that look right for a cut,
    // whether or not they lie inside another block.
    kinds.push_back("# Heading\n");
    while (text.size() < (1u << 20) + 1000) text += kinds[rng() % kinds.size()];
    EXPECT_TRUE(expect_same(text)) << "round " << round;
  }
}

// Random small texts over the characters the rules react to: the indexed
// searches and hand-written line matchers must give exactly what the plain
// searches and the regular expressions give.
TEST(Render, IndexedSearchesMatchPlainReading) {
  // Line breaks come twice on their own and also glued to block markers, so that blocks begin
  // often enough in texts of at most 24 pieces. The rest are delimiters, their doubled forms and
  // bits of addresses and file names.
  const std::vector<std::string> atoms = {
      "*",    "**",       "_",        "__",
      "~",    "~~",       "`",        "``",
      "```",  "\\",       "[",        "]",
      "[[",   "]]",       "(",        ")",
      "!",    "#",        "#a",       "a",
      "b",    " ",        "  ",       "|",
      "-",    "--",       ":",        ">",
      "1.",   "+",        "http://x", "https://a.b/",
      ".md",  "x.png",    "<",        "&",
      "\xFF", "\xC3\xA9", "~~~",      "\t",
      "\n",   "\n",       "\n- ",     "\n  ",
      "\n# ", "\n|--|",   "\n> ",     "\n```",
      "%",    "\"",       "$",        "$$",
      "\n$$", "1",
  };
  Fixture f;
  std::mt19937 rng(12345);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += atoms[rng() % atoms.size()];
    std::string automatic = f.r.Render(text);
    // Left to itself, the renderer searches plainly until it has spent a budget of four times the
    // line length plus 256 bytes. Texts this short may not get that far, so the indexes have to be
    // forced to be tested at all.
    SetMarkdownSearchMode(MarkdownSearch::kIndexed);
    std::string indexed = f.r.Render(text);
    SetMarkdownSearchMode(MarkdownSearch::kPlain);
    std::string plain = f.r.Render(text);
    // Put back before the assertions, because a failing ASSERT leaves the function at once and the
    // tests after it would run with plain searches.
    SetMarkdownSearchMode(MarkdownSearch::kAuto);
    // Plain searching is the reference for both others. The first difference ends the test with
    // its input, and the fixed seed brings the same text back on the next run.
    ASSERT_EQ(indexed, plain) << "input: " << text;
    ASSERT_EQ(automatic, plain) << "input: " << text;
  }
}

// The hand-written matchers against the patterns on lines of the bytes the
// patterns react to, one line at a time through startsBlock.
TEST(Render, StartsBlockMatchesPatterns) {
  // The marks that can begin a block, a digit with both of its list signs, the characters of table
  // separators, a plain letter and an invalid byte.
  const std::string alphabet = " #-*_+1.)`~>|:a\xFF";
  std::mt19937 rng(7);
  for (int round = 0; round < 50000; ++round) {
    std::string line;
    // Lengths from 0 to 11, so the empty line is tried as well.
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) line += alphabet[rng() % alphabet.size()];
    bool fast = startsBlock(line);
    // In this mode startsBlock goes by the regular expressions, which are the reference for the
    // hand-written matchers that answered above.
    SetMarkdownSearchMode(MarkdownSearch::kPlain);
    bool slow = startsBlock(line);
    SetMarkdownSearchMode(MarkdownSearch::kAuto);
    ASSERT_EQ(fast, slow) << "line: " << line;
  }
}

}  // namespace
}  // namespace quirelle
