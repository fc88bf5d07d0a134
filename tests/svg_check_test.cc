/*
 * Feeds two tables of small documents to the SVG checks and compares each verdict with the one in
 * its row. IsSafeSvg is tested on form: a single svg root, matching end tags, quoted attributes
 * without repeats, known references and no document type. SvgMayRunScript is tested on content, in
 * mixed letter case. The rows share no state, so they can be added or reordered freely.
 */
#include "svg_check.h"

#include <gtest/gtest.h>

#include <string>

namespace quirelle {
namespace {

TEST(SvgCheck, AcceptsPlainDocumentsAndRefusesTheRest) {
  struct Case {
    const char* name;
    // Built from a literal, the string ends at the first NUL byte; a row that needs one inside
    // must give the length.
    std::string data;
    bool safe;
  };
  // A \x escape takes every hex digit after it. "\xFF</svg>" works because '<' is not one; a
  // letter from a to f there would need a split literal.
  const Case kCases[] = {
      {"empty element", "<svg/>", true},
      {"namespace and prefix", "<s:svg xmlns:s='http://www.w3.org/2000/svg'/>",
       true},
      {"byte-order mark, declaration, comment",
       "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- logo -->\n<svg></svg>\n", true},
      {"nesting, text, references, CDATA",
       "<svg a=\"1\" b='x &amp; &#x41; &#65;'><g><rect/>a &lt; b</g>"
       "<![CDATA[ <raw> ]]><?pi data?></svg>",
       true},
      {"end tag with blanks", "<svg><g></g ></svg>", true},
      {"nothing", "", false},
      {"only blanks", " \n", false},
      {"another root", "<html><svg/></html>", false},
      {"unclosed", "<svg><g></svg>", false},
      {"end tag of another name", "<svg></g>", false},
      {"two roots", "<svg/><svg/>", false},
      {"text after the root", "<svg/>trailing", false},
      {"text before the root", "x<svg/>", false},
      {"repeated attribute", "<svg a='1' a='2'/>", false},
      {"repeated attribute, far apart", "<svg a='1' b='' c='' d='' a=''/>",
       false},
      {"unquoted value", "<svg a=1/>", false},
      {"no blank between attributes", "<svg a='1'b='2'/>", false},
      {"'<' in a value", "<svg a='<'/>", false},
      {"unterminated value", "<svg a='1/>", false},
      {"entity other than the five", "<svg>&nbsp;</svg>", false},
      {"reference without ';'", "<svg>&amp</svg>", false},
      {"empty numeric reference", "<svg>&#;</svg>", false},
      {"hex digits in a decimal reference", "<svg>&#1F;</svg>", false},
      {"document type", "<!DOCTYPE svg><svg/>", false},
      {"document type with an entity",
       "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<svg>&x;</svg>",
       false},
      {"declaration inside", "<svg><!ENTITY x 'y'></svg>", false},
      {"stray ']]>'", "<svg>]]></svg>", false},
      {"unterminated comment", "<svg><!-- x</svg>", false},
      {"'--' in a comment", "<svg><!-- a -- b --></svg>", false},
      {"unterminated CDATA", "<svg><![CDATA[ x</svg>", false},
      {"processing instruction without a name", "<? ?><svg/>", false},
      {"invalid UTF-8", "<svg>\xFF</svg>", false},
      {"cut off in a tag", "<svg", false},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports all failing rows, each under its name.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeSvg(c.data), c.safe);
  }
}

// The "on" rule looks at the start of attribute names: data-on, a bare on without a value and
// "on=" in text give false, while one='2' gives true although it is no event handler.
TEST(SvgCheck, WhatMayRunIsFoundWhateverItsCase) {
  struct Case {
    const char* data;
    bool runs;
  } kCases[] = {
      {"<svg><rect width='2'/><text>one long word</text></svg>", false},
      {"<svg><script>x()</script></svg>", true},
      {"<svg><SCRIPT>x()</SCRIPT></svg>", true},
      {"<svg><a href='javascript:x()'>a</a></svg>", true},
      {"<svg><foreignObject><p>x</p></foreignObject></svg>", true},
      {"<svg onload='x()'/>", true},
      {"<svg\n  OnClick = 'x()'/>", true},
      {"<svg><text>on=</text><g data-on='1' on/></svg>", false},
      {"<svg><g one='2'/></svg>", true},  // any name beginning with "on"
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(SvgMayRunScript(c.data), c.runs);
  }
}

}  // namespace
}  // namespace quirelle
