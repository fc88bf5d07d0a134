// Tests of the two rules that close a fenced code block: the analysis of
// links and tags follows one, the renderer the other.
#include "markdown_fences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown.h"

namespace quirelle {
namespace {

TEST(Fences, AnalysisAndRendererCloseByTheirOwnRules) {
  struct Case {
    std::string opening;  // the run of the opening line
    std::string line;
    bool links, render;  // whether `line` closes the fence for each pass
  };
  const std::vector<Case> cases = {
      {"```", "```", true, true},
      {"```", "   ```go", true, true},
      {"```", "````", true, true},
      {"````", "```", true, false},     // a shorter run closes only links
      {"```", "    ```", false, true},  // four blanks close only the render
      {"```", "~~~", false, false},
      {"~~~", "```", false, false},
      {"```", "``", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opening + " then " + c.line);
    EXPECT_EQ(fences::ClosesForLinks(c.line, c.opening[0]), c.links);
    EXPECT_EQ(fences::ClosesForRender(c.line, c.opening), c.render);
  }

  // Whole texts on which the passes part: the link is found but shown as
  // code, or shown as a link but not found.
  Renderer r;
  EXPECT_EQ(ExtractLinksAndTags("````\n```\n[[Plan]]\n````").links,
            std::vector<std::string>{"Plan"});
  EXPECT_EQ(r.Render("````\n```\n[[Plan]]\n````"),
            "<pre><code>```\n[[Plan]]</code></pre>\n");
  EXPECT_TRUE(ExtractLinksAndTags("```\n    ```\n[[Plan]]\n```").links.empty());
  EXPECT_EQ(r.Render("```\n    ```\n[[Plan]]\n```"),
            "<pre><code></code></pre>\n"
            "<p><a class=\"wikilink missing\" href=\"#\">Plan</a></p>\n"
            "<pre><code></code></pre>\n");
}

}  // namespace
}  // namespace quirelle
