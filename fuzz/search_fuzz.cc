// Feeds arbitrary bytes to search: the bytes before the first NUL are the
// query, the rest is the body of one note. Checks what every caller relies
// on: the query stays within its term limit and holds valid UTF-8, and the
// snippet is valid UTF-8 in which the only markup is balanced <mark> tags.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "markdown.h"
#include "search.h"
#include "store.h"
#include "text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The snippet with its <mark> tags removed holds no markup characters, and
// the tags alternate, opening first.
void checkSnippet(std::string_view s) {
  check(quirelle::IsValidUtf8(s));
  bool open = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i).starts_with("<mark>")) {
      check(!open);
      open = true;
      i += 5;
    } else if (s.substr(i).starts_with("</mark>")) {
      check(open);
      open = false;
      i += 6;
    } else {
      check(s[i] != '<' && s[i] != '>' && s[i] != '"' && s[i] != '\'');
    }
  }
  check(!open);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view query = input.substr(0, nul);
  std::string_view body = nul == std::string_view::npos ? std::string_view()
                                                        : input.substr(nul + 1);

  quirelle::Query q = quirelle::ParseQuery(query);
  check(q.terms.size() <= quirelle::kMaxQueryTerms);
  for (const quirelle::term& t : q.terms) {
    check(quirelle::IsValidUtf8(t.text));
    check(t.tag || !t.text.empty());
  }

  // Built as the store builds a note, tags from the text included.
  auto built = std::make_shared<quirelle::Note>();
  built->ID = "Fuzz.md";
  built->Title = "Fuzz";
  built->Body = std::string(body);
  built->ModTime = quirelle::Time(std::chrono::seconds(1));
  built->Tags = quirelle::ExtractLinksAndTags(body).tags;
  built->lower = quirelle::fold(built->Title + "\n" + built->Body);
  quirelle::NotePtr note = built;
  auto [score, ok] = q.Match(*note);
  check(score >= 0 && (ok || score == 0));

  auto results = quirelle::Search({note}, q, 200);
  check(results.size() == (ok ? 1u : 0u));
  for (const auto& r : results) checkSnippet(r.snippet);
  for (int width : {0, 1, 7, 160}) checkSnippet(q.Snippet(body, width));
  check(quirelle::snippetText(body).find('\n') == std::string::npos);
  return 0;
}
