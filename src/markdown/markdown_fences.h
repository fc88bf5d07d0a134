// Fenced code blocks, for the two passes over a note text that look for
// them: the analysis of links and tags (markdown_links.cc: extraction,
// stripCode, RewriteLinks) and the renderer (markdown_block.cc). Internal to
// the markdown module.
//
// Both passes open a fence on a line that matches fencePattern: at most three
// blanks, then three or more backticks or tildes, whatever follows. They close
// it by two different rules, on purpose:
//
// - The analysis closes on a line that itself matches fencePattern and,
//   trimmed, begins with three of the opening character. The closing run may
//   be shorter than the opening one ("````" is closed by "```"), but it may
//   not be indented by four blanks.
// - The renderer closes at the first line that, trimmed, begins with the whole
//   opening run, at any indentation and whatever follows ("````" is not closed
//   by "```"; "```" is closed by "    ```").
//
// The analysis decides which links and tags a note has, and so its
// backlinks, its tag counts and what a rename rewrites in it; the renderer
// decides what the reader sees. Each rule is the one its pass is defined by,
// so making one follow the other would change either the links of existing
// notes or their look. Both stay, side by side here; markdown_fences_test.cc
// shows texts on which they part.
#pragma once

#include <string_view>

#include "markdown.h"
#include "text.h"

namespace quirelle::fences {

// The analysis's rule: whether `line` closes a fence that was opened with the
// character `fence` (a backtick or a tilde).
inline bool ClosesForLinks(std::string_view line, char fence) {
  if (!IsFenceLine(line)) return false;
  std::string_view trimmed = TrimSpace(line);
  return trimmed.size() >= 3 && trimmed[0] == fence && trimmed[1] == fence &&
         trimmed[2] == fence;
}

// The renderer's rule: whether `line` closes a fence whose opening line's run
// (fencePattern's group 1) was `marker`.
inline bool ClosesForRender(std::string_view line, std::string_view marker) {
  return TrimSpace(line).starts_with(marker);
}

}  // namespace quirelle::fences
