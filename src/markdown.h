// Note text: the syntax of wiki links and tags with their extraction and
// rewriting, and the Markdown-to-HTML renderer. Pure functions over text;
// where links lead is decided by the caller through the Renderer's
// callbacks. Every character of a note reaches the HTML escaped.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirelle {

// ---- Links and tags ---------------------------------------------------

// The shared patterns, compiled once on first use and only read afterwards.
const RE2& fencePattern();     // ^ {0,3}(```+|~~~+)[ \t]*([^`\s]*)
const RE2& tagPattern();       // (^|[\s(,;])#([\p{L}\p{N}_][\p{L}\p{N}_/-]*)
const RE2& wikiLinkPattern();  // \[\[([^\[\]\n]+?)\]\]

struct WikiParts {
  std::string target;   // before the first "#" of the part before "|"
  std::string heading;  // after that "#"
  std::string alias;    // after the first "|"
};

// Splits the inside of a wiki link; each part trimmed of white space.
WikiParts splitWiki(std::string_view inside);

// True when `s` holds at least one Unicode letter.
bool hasLetter(std::string_view s);

// `line` with its inline code spans replaced by blanks; same byte length.
std::string blankInlineCode(std::string_view line);

// `body` with fenced blocks emptied and inline code blanked; same number of
// lines.
std::string stripCode(std::string_view body);

struct LinksAndTags {
  std::vector<std::string> links;  // targets as written, first of each fold
  std::vector<std::string> tags;   // lower-cased, each once
};

// The wiki-link targets and tags of a note text, code excluded, in order of
// first appearance.
LinksAndTags ExtractLinksAndTags(std::string_view body);

// `body` with every wiki link naming `old_title` or `old_path` pointed at
// `new_name` (heading and alias kept); byte for byte unchanged otherwise.
std::string RewriteLinks(std::string_view body, std::string_view old_title,
                         std::string_view old_path, std::string_view new_name);

// ---- Renderer ---------------------------------------------------------

// The renderer of one note. A plain record built by the caller and only read
// while rendering; it keeps no state between calls. Any callback may be
// left empty, and the renderer then falls back as documented in markdown.cc.
struct Renderer {
  // The note a link names: (identifier, found).
  std::function<std::pair<std::string, bool>(const std::string& target)>
      Resolve;
  // The address of a found note; `heading` as written, possibly empty.
  std::function<std::string(const std::string& id, const std::string& heading)>
      NoteHref;
  // The address of a wiki link whose target names no note.
  std::function<std::string(const std::string& target)> MissingHref;
  // The address of a tag (name without "#", lower-cased).
  std::function<std::string(const std::string& tag)> TagHref;
  // The address of a local image, given its path relative to the folder.
  std::function<std::string(const std::string& path)> FileSrc;
  // Folder of the note, relative to the notes folder, "/"-separated, no
  // trailing "/"; empty at the top.
  std::string Dir;

  // The HTML of a whole note text.
  std::string Render(std::string_view text) const;
};

// The anchor of a heading or tag.
std::string Slug(std::string_view text);

// Appends `s` to `out` with & ' < > " escaped as &amp; &#39; &lt; &gt; &#34;.
void EscapeHTMLTo(std::string& out, std::string_view s);
std::string EscapeHTML(std::string_view s);

}  // namespace quirelle
