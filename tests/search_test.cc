#include "search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "markdown.h"
#include "test_util.h"
#include "text.h"

// Counts every allocation of the test binary, so a test can show that a
// step allocates nothing.
namespace {
std::atomic<size_t> g_allocations{0};
}  // namespace

// g++ 12 at -O2 sees the replaced operator delete call free() on memory it
// believes came from the built-in operator new, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort takes its buffer with it), so that
// every block our operator delete frees came from malloc.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quirelle {
namespace {

// A note as the store would build it, without the store: title from the
// identifier, `lower` folded, tags as given.
NotePtr MakeNote(std::string id, std::string body,
                 std::vector<std::string> tags = {}, int64_t mtime_sec = 0) {
  auto n = std::make_shared<Note>();
  n->ID = id;
  std::string_view name = id;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  n->Title = std::string(name.substr(0, name.size() - 3));
  n->Body = std::move(body);
  n->ModTime = Time(std::chrono::seconds(mtime_sec));
  n->Size = static_cast<int64_t>(n->Body.size());
  n->Tags = std::move(tags);
  n->lower = fold(n->Title + "\n" + n->Body);
  return n;
}

struct T {
  std::string text;
  bool negate = false;
  bool tag = false;
  bool operator==(const term& t) const {
    return text == t.text && negate == t.negate && tag == t.tag;
  }
};

void ExpectTerms(const Query& q, const std::vector<T>& want) {
  ASSERT_EQ(q.terms.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(want[i] == q.terms[i])
        << "term " << i << ": got {" << q.terms[i].text << ", "
        << q.terms[i].negate << ", " << q.terms[i].tag << "} want {"
        << want[i].text << ", " << want[i].negate << ", " << want[i].tag << "}";
  }
}

// ---- Tokenising -----------------------------------------------------------

TEST(Search, ParseQuerySplitsWordsPhrasesNegationsAndTags) {
  const struct {
    std::string q;
    std::vector<T> terms;
  } kCases[] = {
      {"", {}},
      {" \t  \t", {}},
      {"plan -idea", {{"plan"}, {"idea", true}}},
      {"-", {{"-"}}},
      {"- plan", {{"-"}, {"plan"}}},
      {"-\tplan", {{"-"}, {"plan"}}},
      {"--x", {{"-x", true}}},
      {"a\tb  c", {{"a"}, {"b"}, {"c"}}},
      // Line breaks and other white space are characters of a word.
      {"a\nb a\u00A0b", {{"a\nb"}, {"a\u00A0b"}}},
      {"\"Bread Box\" rye", {{"bread box"}, {"rye"}}},
      {"\"a\tb\"", {{"a\tb"}}},
      {"-\"x y\"", {{"x y", true}}},
      {"\"  unclosed phrase ", {{"unclosed phrase"}}},
      {"\"\" \"   \" -\"\" x", {{"x"}}},
      {"\"ab\"cd", {{"ab"}, {"cd"}}},
      {"x\"y\" z", {{"x\"y\""}, {"z"}}},
      {"\"#work\"", {{"#work"}}},
      {"TAG:Work tag:#work #Work tag:work",
       {{"work", false, true},
        {"work", false, true},
        {"work", false, true},
        {"work", false, true}}},
      {"# tag:", {{"#"}, {"tag:"}}},
      {"tag:#", {{"", false, true}}},
      {"-#proj -tag:a/b", {{"proj", true, true}, {"a/b", true, true}}},
      {"#ß", {{"ss", false, true}}},
      {"Straße ЁЛКА", {{"strasse"}, {"елка"}}},
      // An invalid byte stands for U+FFFD.
      {"a\xFF", {{"a\uFFFD"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.q);
    ExpectTerms(ParseQuery(c.q), c.terms);
  }
  EXPECT_TRUE(ParseQuery(" \t").Empty());
  EXPECT_FALSE(ParseQuery("x").Empty());
}

TEST(Search, ParseQueryKeepsOnlyTheFirstTermsOfAHugeQuery) {
  std::string q;
  for (int i = 0; i < 200000; ++i) q += "w" + std::to_string(i) + " ";
  Query parsed = ParseQuery(q);
  ASSERT_EQ(parsed.terms.size(), kMaxQueryTerms);
  EXPECT_EQ(parsed.terms.front().text, "w0");
  EXPECT_EQ(parsed.terms.back().text, "w" + std::to_string(kMaxQueryTerms - 1));

  // Control characters, lone quotes and a megabyte phrase are all just text.
  std::string odd = "\x01\x02 \" \x7f";
  odd += std::string(1 << 20, 'a');
  Query q2 = ParseQuery(odd);
  ASSERT_EQ(q2.terms.size(), 2u);
  EXPECT_EQ(q2.terms[1].text.size(), (1u << 20) + 1);  // "\x7f" and the a's
  auto note = MakeNote("n.md", "aaa");
  EXPECT_FALSE(q2.Match(*note).second);
  EXPECT_TRUE(Search({note}, q2, 200).empty());
}

// ---- Tags -----------------------------------------------------------------

TEST(Search, HasTagFindsTheTagAndEverythingBelowIt) {
  auto n = MakeNote("n.md", "",
                    {"project/alpha/2025", "area/home", "ёлка", "straße"});
  const struct {
    std::string tag;
    bool want;
  } kCases[] = {
      {"project", true},
      {"project/alpha", true},
      {"project/alpha/2025", true},
      {"project/alpha/20", false},
      {"projects", false},
      {"proj", false},
      {"home", false},
      {"area", true},
      {"елка", true},
      {"strasse", true},
      {"stra", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(hasTag(*n, c.tag), c.want);
  }
  auto plain = MakeNote("p.md", "", {"proj", "project"});
  EXPECT_TRUE(hasTag(*plain, "proj"));
  EXPECT_FALSE(hasTag(*MakeNote("q.md", "", {"project"}), "proj"));
}

// ---- Match and score ------------------------------------------------------

TEST(Search, MatchScoresTheWorkedExample) {
  auto n = MakeNote("Work/Plan.md", "The plan.\nAnother plan.", {"work/q3"});
  auto [score, ok] = ParseQuery("plan #work -idea").Match(*n);
  EXPECT_TRUE(ok);
  EXPECT_EQ(score, 58);  // 50 + 3 for plan, 5 for the tag, 0 for -idea
}

TEST(Search, MatchScoresTitlesOccurrencesAndRepeatedTerms) {
  const struct {
    std::string id, body, query;
    int score;
  } kCases[] = {
      {"Rye.md", "", "rye", 51},          // title equal + 1 occurrence
      {"Rye bread.md", "", "rye", 21},    // title contains
      {"Notes.md", "rye rye", "rye", 2},  // body only
      {"Notes.md", std::string(75, 'r') + " ", "r", 10},  // capped at 10
      {"N.md", "aaaaa", "aa", 2},         // non-overlapping: aa|aa|a
      {"Notes.md", "rye", "rye rye", 2},  // each term scores itself
      {"RYE.md", "", "Rye", 51},          // folded on both sides
      {"Straße.md", "", "STRASSE", 51},
      {"N.md", "ёлка", "Елка", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id + " / " + c.query);
    auto [score, ok] = ParseQuery(c.query).Match(*MakeNote(c.id, c.body));
    EXPECT_TRUE(ok);
    EXPECT_EQ(score, c.score);
  }
}

TEST(Search, MatchNeedsEveryPositiveTermAndNoNegatedOne) {
  auto plan = MakeNote("a.md", "plan for the week", {"proj/alpha"});
  auto idea = MakeNote("b.md", "plan and idea", {"project"});
  const struct {
    std::string query;
    bool plan, idea;
  } kCases[] = {
      {"-idea", false, false},  // no positive term: nothing matches
      {"plan -idea", true, false},     {"plan week", true, false},
      {"plan missing", false, false},  {"#proj", true, false},
      {"-#proj plan", false, true},    {"tag:#", false, false},
      {"-tag:# plan", true, true},     {"\"plan for\"", true, false},
      {"\"PLAN  for\"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    Query q = ParseQuery(c.query);
    EXPECT_EQ(q.Match(*plan).second, c.plan);
    EXPECT_EQ(q.Match(*idea).second, c.idea);
    if (!q.Match(*plan).second) {
      EXPECT_EQ(q.Match(*plan).first, 0);
    }
  }
}

// The fast substring search behind Match must agree with a plain one on
// needles of every length (the vector paths, their tails and the long-needle
// path) and on texts of every length: over a kept folded copy (a hand-made
// note) and over text read in place with ASCII letters compared without case
// (a note the store builds from text whose characters fold to as many
// bytes), where each half of a ß reads as an "s" and a 9F byte elsewhere (in
// an emoji) does not, and capitals outside ASCII (Ä, Ё, Σ, Р, whose small
// form has another lead byte) read as their small forms.
TEST(Search, MatchAgreesWithAPlainSubstringCount) {
  std::mt19937 rng(7);
  const char* const kPieces[] = {
      "a", "b", "A",      "B",  "\u00E9",     "\n",     "ab", "aB", "a",
      "s", "S", "\u00DF", "ss", "\U0001F600", "Ä",      "ä",  "Ё",  "ё",
      "е", "Σ", "σ",      "Р",  "р",          "\u00C9", "İ"};
  auto random_text = [&](size_t len, size_t pieces) {
    std::string s;
    while (s.size() < len) s += kPieces[rng() % pieces];
    return s;
  };
  int in_place = 0;
  for (int round = 0; round < 4000; ++round) {
    // Most texts without "İ", so that most store-built notes read in place.
    const size_t pieces =
        round % 4 == 0 ? std::size(kPieces) : std::size(kPieces) - 1;
    std::string body = random_text(rng() % 400, pieces);
    std::string id = "t" + random_text(rng() % 3, pieces) + ".md";
    const NotePtr notes[] = {MakeNote(id, body), newNote(id, body, Time{}, 0)};
    in_place += notes[1]->inPlaceFold ? 1 : 0;
    const std::string lower = FoldedText(*notes[1]);
    ASSERT_EQ(lower, notes[0]->lower);
    std::string needle;
    if (rng() % 2 == 0) {  // a piece of the text itself
      size_t at = rng() % lower.size();
      needle = lower.substr(at, 1 + rng() % 90);
    } else {
      needle = fold(random_text(1 + rng() % 90, pieces));
    }
    if (!IsValidUtf8(needle)) continue;  // ParseQuery makes valid terms

    int count = 0;
    for (size_t at = lower.find(needle); at != std::string::npos && count < 10;
         at = lower.find(needle, at + needle.size())) {
      ++count;
    }
    std::string title = fold(notes[0]->Title);
    int want = count == 0
                   ? 0
                   : count + (title == needle                           ? 50
                              : title.find(needle) != std::string::npos ? 20
                                                                        : 0);
    Query q;
    q.terms.push_back({needle, false, false});
    for (const NotePtr& note : notes) {
      auto [score, ok] = q.Match(*note);
      ASSERT_EQ(ok, count > 0) << "needle " << needle << " in " << lower;
      ASSERT_EQ(score, want) << "needle " << needle << " in " << lower;
    }
  }
  EXPECT_GT(in_place, 1000);  // both kinds of note were exercised
}

// Every character that folds in place to other bytes is found by its folded
// form, alone and inside a word, in a note read in place, both where the
// vector scan reads it and in a text too short for a block.
TEST(Search, InPlaceNotesFindEveryCharacterThatFoldsToOtherBytes) {
  int characters = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not characters
    std::string ch;
    AppendUtf8(ch, c);
    if (InPlaceFold(ch) == ch || !FoldsInPlace(ch)) continue;
    ++characters;
    const std::string pad(40, 'q');
    const std::string word = "x" + ch + "y";
    const struct {
      std::string body;
      std::string word;
    } kTexts[] = {{pad + " " + word + " " + pad, word}, {"x" + ch, "x" + ch}};
    for (const auto& [body, in_word] : kTexts) {
      const NotePtr note = newNote("n.md", body, Time{}, 0);
      ASSERT_TRUE(note->inPlaceFold && note->foldsOther) << body;
      for (const std::string& term : {fold(ch), fold(in_word)}) {
        Query q;
        q.terms.push_back({term, false, false});
        EXPECT_TRUE(q.Match(*note).second)
            << std::hex << static_cast<uint32_t>(c) << " " << term;
      }
    }
  }
  EXPECT_GT(characters, 1000);  // Latin, Greek, Cyrillic and more
}

// Text built against the search: each of these would take minutes if any
// step were quadratic in the text or the query.
TEST(Search, PathologicalInputsFinishQuickly) {
  std::vector<NotePtr> notes = {
      MakeNote("run.md", std::string(1 << 18, 'a')),
      MakeNote("lines.md", testing::Repeat("x\n", 1 << 17) +
                               testing::Repeat("a ", 20000) + "a"),
      // The same runs read in place, their letters compared without case.
      newNote("RUN.md", std::string(1 << 18, 'A'), Time{}, 0),
      newNote("mixed.md", testing::Repeat("aA", 1 << 17), Time{}, 0),
  };
  std::string near_miss;  // 32 needles that almost match everywhere
  for (int i = 0; i < 32; ++i) {
    near_miss += std::string(static_cast<size_t>(2 + i * 7), 'a') + "b ";
  }
  const std::string long_phrase = "\"" + testing::Repeat("a ", 20000) + "b\"";
  const std::string long_hit = "\"" + testing::Repeat("a ", 20000) + "a\"";
  for (const std::string& q : {near_miss, long_phrase, long_hit}) {
    SCOPED_TRACE(q.substr(0, 40));
    std::vector<SearchResult> r = Search(notes, ParseQuery(q), 200);
    if (q == long_hit) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].note->ID, "lines.md");
      // Centred on the phrase, which is too long to be highlighted.
      EXPECT_TRUE(r[0].snippet.starts_with("\u2026 x x x")) << r[0].snippet;
      EXPECT_NE(r[0].snippet.find("x x a a a"), std::string::npos);
      EXPECT_EQ(r[0].snippet.find("<mark>"), std::string::npos);
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

TEST(Search, MatchAllocatesNothing) {
  std::vector<NotePtr> notes = {
      // Titles longer than a short string, which would need the heap.
      MakeNote("Work/The quarterly plan Ёлка.md", "The plan.\nStraße plan.",
               {"work/q3"}),
      MakeNote("Other.md", "nothing here", {"Ёлка", "idea"}),
      MakeNote("Long.md", testing::Repeat("plan and more ", 1000),
               {"project/alpha"}),
  };
  Query q = ParseQuery("plan \"the plan\" #work -#idea strasse ёлка -zzz");
  size_t before = g_allocations.load();
  int matched = 0;
  for (const NotePtr& n : notes) matched += q.Match(*n).second ? 1 : 0;
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(matched, 1);
}

// ---- Ranking --------------------------------------------------------------

TEST(Search, RanksByScoreThenNewestThenGivenOrder) {
  std::vector<NotePtr> notes = {
      MakeNote("b.md", "rye", {}, 100),  // score 1, tie with a.md
      MakeNote("a.md", "rye", {}, 100),
      MakeNote("old.md", "rye", {}, 50),   // score 1, older
      MakeNote("new.md", "rye", {}, 200),  // score 1, newest
      MakeNote("Rye.md", "", {}, 10),      // score 51
      MakeNote("other.md", "wheat", {}, 300),
  };
  std::vector<SearchResult> r = Search(notes, ParseQuery("rye"), 0);
  std::vector<std::string> ids;
  for (const auto& x : r) ids.push_back(x.note->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"Rye.md", "new.md", "b.md", "a.md",
                                           "old.md"}));
  EXPECT_EQ(r[0].score, 51);
  EXPECT_EQ(r[1].score, 1);
  EXPECT_EQ(r[1].snippet, "<mark>rye</mark>");
  EXPECT_EQ(r[0].snippet, "");  // empty body, empty excerpt
  EXPECT_TRUE(Search(notes, ParseQuery("nothing"), 200).empty());
  EXPECT_TRUE(Search({nullptr, notes[0]}, ParseQuery("rye"), 200).size() == 1);
}

TEST(Search, LimitKeepsTheBestResultsEachWithASnippet) {
  std::vector<NotePtr> notes;
  for (int i = 0; i < 500; ++i) {
    std::string body = "rye";
    for (int k = 0; k < i % 7; ++k) body += " rye";
    notes.push_back(MakeNote("n" + std::to_string(i) + ".md", body, {}, i % 3));
  }
  Query q = ParseQuery("rye");
  std::vector<SearchResult> all = Search(notes, q, 0);
  ASSERT_EQ(all.size(), 500u);
  std::vector<SearchResult> top = Search(notes, q, 200);
  ASSERT_EQ(top.size(), 200u);
  for (size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(top[i].note, all[i].note) << i;  // the same order, cut
    EXPECT_FALSE(top[i].snippet.empty());
  }
  EXPECT_EQ(Search(notes, q, 1000).size(), 500u);
}

// Notes enough for a search to be split between two threads, with few
// distinct times (so ties between pieces decide by list order) and some
// null entries.
std::vector<NotePtr> LargeNoteList() {
  std::mt19937 rng(5);
  const char* const kWords[] = {"rye",    "Bread",  "box", "ёлка", "Straße",
                                "#tag/x", "#Other", "e",   "plan", "\n"};
  std::vector<NotePtr> notes;
  for (int i = 0; i < 9000; ++i) {
    if (i % 997 == 13) {
      notes.push_back(nullptr);
      continue;
    }
    std::string body;
    for (size_t k = rng() % 12; k > 0; --k) {
      body += kWords[rng() % std::size(kWords)];
      body += ' ';
    }
    std::vector<std::string> tags;
    if (body.find("#tag/x") != std::string::npos) tags.push_back("tag/x");
    if (body.find("#Other") != std::string::npos) tags.push_back("other");
    std::string id = (i % 50 == 0 ? "rye " : "n") + std::to_string(i) + ".md";
    notes.push_back(MakeNote(id, body, tags, static_cast<int64_t>(rng() % 4)));
  }
  return notes;
}

// What one thread finds: every note in order, a stable sort, a cut.
std::vector<SearchResult> PlainSearch(const std::vector<NotePtr>& notes,
                                      const Query& q, size_t limit) {
  std::vector<SearchResult> out;
  for (const NotePtr& n : notes) {
    if (!n) continue;
    auto [score, ok] = q.Match(*n);
    if (ok) out.push_back({n, score, ""});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.note->ModTime > b.note->ModTime;
  });
  if (limit > 0 && out.size() > limit) out.resize(limit);
  for (SearchResult& r : out)
    r.snippet = q.Snippet(r.note->Body, kSnippetWidth);
  return out;
}

void ExpectSameResults(const std::vector<SearchResult>& got,
                       const std::vector<SearchResult>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].note, want[i].note) << "#" << i;
    ASSERT_EQ(got[i].score, want[i].score) << "#" << i;
    ASSERT_EQ(got[i].snippet, want[i].snippet) << "#" << i;
  }
}

const char* const kLargeListQueries[] = {
    "rye",          "bread box",   "-rye e", "#tag", "ёлка -box",
    "strasse plan", "\"rye box\"", "zzz",    "e"};

// A large list is matched in pieces on two threads; the results must be
// exactly those of one thread: the same notes, scores, order and snippets.
TEST(Search, LargeListGivesTheResultsOfOneThread) {
  const std::vector<NotePtr> notes = LargeNoteList();
  for (const char* text : kLargeListQueries) {
    SCOPED_TRACE(text);
    Query q = ParseQuery(text);
    for (size_t limit : {size_t{200}, size_t{0}}) {
      SCOPED_TRACE(limit);
      ExpectSameResults(Search(notes, q, limit), PlainSearch(notes, q, limit));
    }
  }
}

// Matching gives the notes that match, in the list's order, from the same
// split work.
TEST(Search, MatchingKeepsTheListOrder) {
  const std::vector<NotePtr> notes = LargeNoteList();
  for (const char* text : kLargeListQueries) {
    SCOPED_TRACE(text);
    Query q = ParseQuery(text);
    std::vector<NotePtr> want;
    for (const NotePtr& n : notes) {
      if (n && q.Match(*n).second) want.push_back(n);
    }
    EXPECT_EQ(Matching(notes, q), want);
  }
}

// Request threads search at once and share the one helper thread.
TEST(Search, SearchesFromSeveralThreadsAtOnceAgree) {
  const std::vector<NotePtr> notes = LargeNoteList();
  std::vector<Query> queries;
  std::vector<std::vector<SearchResult>> want;
  for (const char* text : kLargeListQueries) {
    queries.push_back(ParseQuery(text));
    want.push_back(PlainSearch(notes, queries.back(), 200));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        size_t k = static_cast<size_t>(t + round) % queries.size();
        std::vector<SearchResult> got = Search(notes, queries[k], 200);
        bool same = got.size() == want[k].size();
        for (size_t i = 0; same && i < got.size(); ++i) {
          same = got[i].note == want[k][i].note &&
                 got[i].score == want[k][i].score &&
                 got[i].snippet == want[k][i].snippet;
        }
        if (!same) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Snippets -------------------------------------------------------------

TEST(Search, SnippetTextFlattensMarkdown) {
  const struct {
    std::string body, flat;
  } kCases[] = {
      {"", ""},
      {"| Rye | 500 g |", "Rye \u00B7 500 g"},
      {"## Bread ##", "Bread ##"},
      {"# Title\n\n  text  \n", "Title text"},
      {"#tag line\n####### seven", "#tag line ####### seven"},
      {"| a | b |\n|---|:--:|\n| 1 | 2 |", "a \u00B7 b 1 \u00B7 2"},
      {"```js\ncode  here\n```\nafter", "code here after"},
      {"~~~\nx\n~~~~ more", "x"},
      {"a\n---\n* * *\n___\nb", "a b"},
      {"  lots   of\t space\u00A0here  ", "lots of space here"},
      {"- item\n> quote\n**b** [[Link]] #tag",
       "- item > quote **b** [[Link]] #tag"},
      {"a\n|\nb", "a  b"},  // a line of bars is an empty piece
      {"a | b\na\t|\tb\na | | b", "a \u00B7 b a | b a \u00B7 | b"},
      {"x\r\ny", "x y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(snippetText(c.body), c.flat);
  }
}

TEST(Search, SnippetWindowAndEllipses) {
  const std::string e = "\u2026";
  const struct {
    std::string name, query, body, want;
  } kCases[] = {
      {"short text whole", "rye", "Some rye bread.",
       "Some <mark>rye</mark> bread."},
      {"160 characters, no ellipsis", "zzz", testing::Repeat("a", 160),
       testing::Repeat("a", 160)},
      {"161 characters", "zzz", testing::Repeat("a", 161),
       testing::Repeat("a", 160) + e},
      {"hit at 10 starts at 0", "rye",
       testing::Repeat("a", 10) + "rye" + testing::Repeat("b", 200),
       testing::Repeat("a", 10) + "<mark>rye</mark>" +
           testing::Repeat("b", 147) + e},
      {"hit at 100 starts at 47", "rye",
       testing::Repeat("a", 100) + "rye" + testing::Repeat("b", 200),
       e + testing::Repeat("a", 53) + "<mark>rye</mark>" +
           testing::Repeat("b", 104) + e},
      {"near the end", "rye",
       testing::Repeat("a", 100) + "rye" + testing::Repeat("b", 10),
       e + testing::Repeat("a", 53) + "<mark>rye</mark>" +
           testing::Repeat("b", 10)},
      {"tags and negations highlight nothing", "#rye -rye",
       testing::Repeat("a", 100) + "rye" + testing::Repeat("b", 100),
       testing::Repeat("a", 100) + "rye" + testing::Repeat("b", 57) + e},
      {"second needle centres when the first is absent", "zzz rye",
       testing::Repeat("a", 100) + "rye" + testing::Repeat("b", 200),
       e + testing::Repeat("a", 53) + "<mark>rye</mark>" +
           testing::Repeat("b", 104) + e},
      {"word cut at the window end", "rye",
       "rye" + testing::Repeat("x", 155) + "rye",
       "<mark>rye</mark>" + testing::Repeat("x", 155) + "ry" + e},
      {"word cut at the window start", "zeta abc",
       testing::Repeat("x", 45) + "abc" + testing::Repeat("y", 52) + "zeta" +
           testing::Repeat("z", 200),
       e + "c" + testing::Repeat("y", 52) + "<mark>zeta</mark>" +
           testing::Repeat("z", 103) + e},
      {"characters, not bytes", "rye",
       testing::Repeat("\u00E9", 100) + "rye" + testing::Repeat("\u0436", 200),
       e + testing::Repeat("\u00E9", 53) + "<mark>rye</mark>" +
           testing::Repeat("\u0436", 104) + e},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseQuery(c.query).Snippet(c.body, 160), c.want);
  }
}

TEST(Search, SnippetHighlights) {
  const struct {
    std::string name, query, body, want;
  } kCases[] = {
      {"touching needles share one mark", "bread box", "a breadbox here",
       "a <mark>breadbox</mark> here"},
      {"overlapping needles unite", "abc bcd", "xabcdx", "x<mark>abcd</mark>x"},
      {"every occurrence, not overlapping", "aa", "aaaaa b aa",
       "<mark>aaaa</mark>a b <mark>aa</mark>"},
      {"shown case kept", "rye", "RYE and Rye",
       "<mark>RYE</mark> and <mark>Rye</mark>"},
      {"folded both sides", "ёлка", "Ёлка", "<mark>Ёлка</mark>"},
      {"phrase", "\"rye bread\"", "rye  bread", "<mark>rye bread</mark>"},
      {"escaped text", "zzz", "a < b & \"c\" 'd' >",
       "a &lt; b &amp; &#34;c&#34; &#39;d&#39; &gt;"},
      {"escaped inside a mark", "&", "salt & pepper",
       "salt <mark>&amp;</mark> pepper"},
      {"markup of the note is text", "b", "<b>x</b>",
       "&lt;<mark>b</mark>&gt;x&lt;/<mark>b</mark>&gt;"},
      {"flattened before matching", "500", "| Rye | 500 g |",
       "Rye \u00B7 <mark>500</mark> g"},
      {"heading", "bread", "## Bread\ntext", "<mark>Bread</mark> text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseQuery(c.query).Snippet(c.body, 160), c.want);
  }
}

TEST(Search, SnippetWithSharpSHasNoCentringAndNoHighlights) {
  Query q = ParseQuery("rye");
  EXPECT_EQ(q.Snippet("Straße with rye", 160), "Straße with rye");
  std::string body = "Straße " + testing::Repeat("a", 100) + " rye " +
                     testing::Repeat("b", 100);
  std::string got = q.Snippet(body, 160);
  EXPECT_TRUE(got.starts_with("Straße aaa")) << got;
  EXPECT_EQ(got.find("<mark>"), std::string::npos);
  // The capital sharp s folds to "ss" as well.
  EXPECT_EQ(q.Snippet("\u1E9E rye", 160), "\u1E9E rye");
  // Without ß in the text, the same query highlights.
  EXPECT_EQ(q.Snippet("Strasse with rye", 160),
            "Strasse with <mark>rye</mark>");
}

TEST(Search, SnippetOfInvalidUtf8IsValidUtf8) {
  Query q = ParseQuery("rye");
  EXPECT_EQ(q.Snippet("caf\xC3 rye \xE2\x82", 160),
            "caf\uFFFD <mark>rye</mark> \uFFFD\uFFFD");
  // Cut windows never split a character, and stray bytes count as one each.
  std::string body = testing::Repeat("\u00E9\xFF\u20AC", 120) + " rye " +
                     testing::Repeat("\xF0\x9F", 200);
  std::string got = q.Snippet(body, 160);
  EXPECT_TRUE(IsValidUtf8(got));
  EXPECT_NE(got.find("<mark>rye</mark>"), std::string::npos);
  EXPECT_TRUE(IsValidUtf8(q.Snippet(testing::Repeat("\u00E9", 500), 7)));
  // A heading with an invalid byte is still a heading.
  EXPECT_EQ(snippetText("# Caf\xE9"), "Caf\xE9");
}

// The excerpt exactly as described, made the plain way: the whole text
// flattened and folded, characters in vectors. The real Snippet works on
// as little of the text as its window needs; both must agree.
std::vector<std::string> Chars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeUtf8(s, i, len);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string PlainSnippet(const Query& q, std::string_view text, int width) {
  std::vector<std::string> needles;
  for (const term& t : q.terms) {
    if (!t.negate && !t.tag && !t.text.empty()) needles.push_back(t.text);
  }
  const std::string flat = snippetText(text);
  const std::string folded = fold(flat);
  const std::vector<std::string> shown = Chars(flat);
  const std::vector<std::string> fchars = Chars(folded);
  const size_t n = shown.size();
  const bool same = fchars.size() == n;
  size_t p = 0;
  for (size_t i = 0; same && i < needles.size(); ++i) {
    size_t at = folded.find(needles[i]);
    if (at != std::string::npos) {
      p = Chars(folded.substr(0, at)).size();
      break;
    }
  }
  const size_t start = p > static_cast<size_t>(width / 3) ? p - width / 3 : 0;
  const size_t end = std::min(start + width, n);
  std::vector<bool> flags(end - start);
  if (same) {
    std::string window;
    for (size_t c = start; c < end; ++c) window += fchars[c];
    for (const std::string& needle : needles) {
      for (size_t at = window.find(needle); at != std::string::npos;
           at = window.find(needle, at + needle.size())) {
        size_t c0 = Chars(window.substr(0, at)).size();
        for (size_t c = 0; c < Chars(needle).size(); ++c) flags[c0 + c] = true;
      }
    }
  }
  std::string out = start > 0 ? "\u2026" : "";
  bool open = false;
  for (size_t c = start; c < end; ++c) {
    if (flags[c - start] != open) {
      open = !open;
      out += open ? "<mark>" : "</mark>";
    }
    EscapeHTMLTo(out, IsValidUtf8(shown[c]) ? shown[c] : "\uFFFD");
  }
  if (open) out += "</mark>";
  if (end < n) out += "\u2026";
  return out;
}

TEST(Search, SnippetAgreesWithThePlainConstruction) {
  std::mt19937 rng(11);
  const char* const kPieces[] = {
      "rye",    "Rye ",     "RYE",    " ",      "  ",    "\n",
      "\n\n",   "# ",       "| ",     " | ",    "```\n", "---\n",
      "\u00DF", "\u00E9",   "\u0451", "\u0401", "<",     "&",
      "\xFF",   "\xE2\x82", "bread",  "box",    "a",     "\t"};
  const char* const kQueries[] = {"rye",       "bread box", "zzz rye",
                                  "\"rye b\"", "#rye -x",   "ё a",
                                  "box rye",   "e",         "ss"};
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    const size_t len = rng() % 120;
    for (size_t i = 0; i < len; ++i)
      body += kPieces[rng() % std::size(kPieces)];
    Query q = ParseQuery(kQueries[rng() % std::size(kQueries)]);
    for (int width : {160, 20, 7, 1}) {
      ASSERT_EQ(q.Snippet(body, width), PlainSnippet(q, body, width))
          << "width " << width << " body " << body;
    }
  }
}

}  // namespace
}  // namespace quirelle
