// Search: the query language, the match test and score of a note, the order
// of results, and the highlighted snippet shown with each result. Works only
// on the notes it is given (their text, or the folded copy a Note keeps where
// folding is more than ASCII lower case); it takes no lock, never touches the
// disk and never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"

namespace quirelle {

// One term of a query.
struct term {
  std::string text;     // folded; for a tag term the tag name without "#"
  bool negate = false;  // the term excludes the notes that it finds
  bool tag = false;     // the term tests the note's tags, not its text
};

// Terms after the first 32 of a query are ignored. A person types a handful;
// the cap bounds the work of a pasted text to 32 passes over the notes.
inline constexpr size_t kMaxQueryTerms = 32;

// The width of the snippet of a search result, in characters.
inline constexpr int kSnippetWidth = 160;

// A parsed query: a plain value, built once and only read afterwards, so
// several threads may use one Query at once.
struct Query {
  std::vector<term> terms;  // in the order written

  // True when the query has no terms (nothing to search for).
  bool Empty() const { return terms.empty(); }

  // Whether the note satisfies every term, and its score: (score, true), or
  // (0, false). A query of negated terms only matches no note. Allocates
  // nothing for notes the store built, short of a term with a line feed.
  std::pair<int, bool> Match(const Note& n) const;

  // The HTML excerpt of about `width` characters of `text` (a note body),
  // flattened to one line, escaped, with the query's words wrapped in
  // <mark> elements and "…" where text was cut off. Valid UTF-8 even when
  // `text` is not (an invalid byte shows as U+FFFD).
  std::string Snippet(std::string_view text, int width) const;
};

// Splits a query text into terms: words and "quoted phrases" separated by
// blanks and tabs, "-" in front to exclude, "#tag" or "tag:name" for tags.
// Never fails; invalid UTF-8 bytes stand for U+FFFD.
Query ParseQuery(std::string_view q);

// True when one of the note's tags, folded, is `tag` or lies below it
// ("project" finds "project" and "project/alpha", not "projects").
// `tag` must already be folded.
bool hasTag(const Note& n, std::string_view tag);

// One hit of a search. (Named so as not to clash with Result<T>.)
struct SearchResult {
  NotePtr note;  // shared with the store, never changed
  int score = 0;
  std::string snippet;  // HTML from Query::Snippet; empty for an empty note
};

// The notes of `notes` that match `q`, best first: higher score, then later
// ModTime, then the order given. With a positive `limit` at most that many
// are returned; snippets are made only for those. Null entries are skipped.
std::vector<SearchResult> Search(const std::vector<NotePtr>& notes,
                                 const Query& q, size_t limit);

// The notes of `notes` that match `q`, in the order given, searched as
// Search searches them (on two cores for a large folder). Null entries
// are skipped.
std::vector<NotePtr> Matching(const std::vector<NotePtr>& notes,
                              const Query& q);

// A note body flattened to one line of plain text for snippets: lines
// trimmed, blank lines, table separator rows, fence lines and rules dropped,
// heading markers removed, table cells joined by " · ", white space
// collapsed, lines joined by single blanks.
std::string snippetText(std::string_view body);

}  // namespace quirelle
