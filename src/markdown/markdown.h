// Note text: the syntax of wiki links and tags with their extraction and
// rewriting, and the Markdown-to-HTML renderer. Pure functions over text;
// where links lead is decided by the caller through the Renderer's
// callbacks. Every character of a note reaches the HTML escaped.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirelle {

// ---- Links and tags ---------------------------------------------------

// Compiles `pattern` (RE2 syntax, default options, errors not logged) for
// the life of the process: the patterns below are made with it on first use
// and only read afterwards, from any thread.
const RE2& CompilePattern(const char* pattern);

// The shared patterns, compiled once on first use and only read afterwards.
const RE2& fencePattern();     // ^ {0,3}(```+|~~~+)[ \t]*([^`\s]*)
const RE2& tagPattern();       // (^|[\s(,;])#([\p{L}\p{N}_][\p{L}\p{N}_/-]*)
const RE2& wikiLinkPattern();  // \[\[([^\[\]\n]+?)\]\]

struct WikiParts {
  std::string target;   // before the first "#" of the part before "|"
  std::string heading;  // after that "#"
  std::string alias;    // after the first "|"
};

// Whether `line` matches fencePattern, so that it may open a fenced code
// block (how each pass closes one: markdown_fences.h). Most lines fail on
// their first bytes, which are looked at before the pattern runs.
bool IsFenceLine(std::string_view line);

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
// first appearance. A "#" that begins a Markdown link's destination, right
// after "](" as in "[the goals](#goals)", is no tag (the preview shows a
// link there).
LinksAndTags ExtractLinksAndTags(std::string_view body);

// `body` with the target of each wiki link outside code, as
// ExtractLinksAndTags finds them, replaced by `replace(target)` where that
// gives one: the link is written again from its trimmed parts, as
// "[[new#heading|alias]]". Byte for byte `body` when nothing was replaced.
// Links with an empty target (a heading of the note itself) are left alone.
using TargetReplacer =
    std::function<std::optional<std::string>(const std::string& target)>;
std::string RewriteWikiTargets(std::string_view body,
                               const TargetReplacer& replace);

// `body` with every wiki link naming `old_title` or `old_path` pointed at
// `new_name` (heading and alias kept); byte for byte unchanged otherwise.
std::string RewriteLinks(std::string_view body, std::string_view old_title,
                         std::string_view old_path, std::string_view new_name);

// ---- Renderer ---------------------------------------------------------

// The renderer of one note. A plain record built by the caller and only read
// while rendering; it keeps no state between calls, so one Renderer may
// render several texts, also from several threads at once. Its callbacks
// must allow that: a text of a mebibyte or more is itself rendered on two
// threads. Any callback may
// be left empty: tags and found notes then link to "#", wiki links show as
// missing with the address "#", and local images show their alternative
// text. Callbacks return plain text; the renderer escapes it.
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
  // The address of a file of the notes folder (a picture shown, or a file
  // that is no note linked), given its path relative to the folder.
  std::function<std::string(const std::string& path)> FileSrc;
  // Folder of the note, relative to the notes folder, "/"-separated, no
  // trailing "/"; empty at the top.
  std::string Dir;

  // The HTML fragment of a whole note text. Never fails: any text, also one
  // with invalid UTF-8, yields HTML in which every character of the note is
  // escaped and invalid bytes pass unchanged. A table pads rows shorter
  // than its header with at most one empty cell per byte of its own lines
  // (spaces and tabs not counted, line ends counted); rows whose padding
  // does not fit any more keep only their own cells, so the HTML stays
  // proportional to the text.
  std::string Render(std::string_view text) const;

  // The HTML of one line of inline text: a heading text, a paragraph line, a
  // list item line or a table cell.
  std::string InlineHTML(std::string_view text) const;
  void inlineTo(std::string& out, std::string_view text) const;

  // One wiki link (`inside` is the text between "[[" and "]]") and one
  // Markdown image, appended to `out`.
  void wiki(std::string& out, std::string_view inside) const;
  void image(std::string& out, std::string_view alt,
             std::string_view dest) const;
};

// Block quotes and list items nest at most this deep; deeper lines are shown
// as escaped text. Emphasis and link texts nest at most kMaxInlineDepth deep;
// deeper content is shown as escaped text. Both keep the recursion far
// within the smallest thread stack a request runs on.
inline constexpr int kMaxBlockDepth = 64;
inline constexpr int kMaxInlineDepth = 32;

// The anchor of a heading or tag: lower-cased letters and digits, runs of
// other characters turned into single "-" between them.
std::string Slug(std::string_view text);

// Appends `s` to `out` with & ' < > " escaped as &amp; &#39; &lt; &gt; &#34;.
void EscapeHTMLTo(std::string& out, std::string_view s);

struct SafeURL {
  std::string address;    // trimmed address; empty when refused
  bool external = false;  // http, https or mailto
  bool accepted = false;
};

// Whether an address may be linked: relative references (not beginning
// with "//" or a backslash, no colon in the first segment) are internal;
// http, https and mailto are external; every other scheme, control
// characters, malformed percent escapes and malformed hosts are refused.
SafeURL safeURL(std::string_view address);

// `rel` resolved against the folder `dir`, both relative to the notes
// folder; ".." never climbs above it and a leading "/" is ignored.
std::string joinRel(std::string_view dir, std::string_view rel);

// Whether a line opens a block that interrupts a paragraph or an item text.
bool startsBlock(std::string_view line);

// The trimmed cells of one table row ("\|" is a literal bar; a bar inside
// backticks does not split).
std::vector<std::string> splitRow(std::string_view row);

// The position in `text` of the delimiter that closes emphasis whose content
// starts at 0, or -1: skips backslash escapes and code spans, and accepts the
// first delimiter after position 0 that does not follow a space.
long findClose(std::string_view text, std::string_view delimiter);

struct ParsedLink {
  std::string_view text;  // between the brackets, as written
  std::string_view dest;  // trimmed, "<>" and any title removed
  size_t consumed = 0;    // bytes up to and including ")"
  bool found = false;
};

// Parses "[text](destination)" at the start of `text`.
ParsedLink parseLink(std::string_view text);

// The block patterns as regular expressions. The renderer matches lines with
// equivalent hand-written matchers (tested against these) for speed.
const RE2& headingPattern();         // ^(#{1,6})[ \t]+(.*?)[ \t#]*$
const RE2& rulePattern();            // ^ {0,3}(?:(?:- *){3,}|...)$
const RE2& listItemPattern();        // ^( *)([-*+]|\d{1,9}[.)])( +|$)(.*)$
const RE2& tableSeparatorPattern();  // ^ *\|? *:?-{2,}:? *(\| ...)*\|? *$

// For tests only: on this thread, make the renderer use plain forward
// searches and the regular expressions (kPlain) or always its indexes and
// line matchers (kIndexed), to compare both on generated inputs. kAuto, the
// default, uses plain searches until they have cost a few times a line's
// length and the indexes from then on.
enum class MarkdownSearch { kAuto, kPlain, kIndexed };
void SetMarkdownSearchMode(MarkdownSearch mode);

// For tests only: on this thread, whether a text of a mebibyte or more is
// rendered in two halves at once where it parts between blocks (true, the
// default) or in one pass, to compare both.
void SetMarkdownSplitRender(bool split);

}  // namespace quirelle
