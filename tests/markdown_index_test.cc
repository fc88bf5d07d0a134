// Tests of the inline scanner's line indexes, one at a time: each index
// must answer exactly as its plain forward search does, for every query on
// short random lines, also when one index object is asked many questions in
// the scanner's mixed order.
#include "markdown_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "markdown.h"

namespace quirelle {
namespace {

constexpr size_t npos = std::string_view::npos;

// Sets the searches of this thread for the life of the object.
class SearchMode {
 public:
  explicit SearchMode(MarkdownSearch mode) { SetMarkdownSearchMode(mode); }
  ~SearchMode() { SetMarkdownSearchMode(MarkdownSearch::kAuto); }
};

// Runs `f` with the searches of this thread set to `mode`.
template <typename F>
auto in(MarkdownSearch mode, F f) {
  SearchMode scope(mode);
  return f();
}

// Asks `query` of `plain` with plain searches and of `indexed` from its
// index: both must give the same answer.
template <typename Index, typename Query>
testing::AssertionResult sameAnswer(Index& plain, Index& indexed, Query query) {
  size_t want = in(MarkdownSearch::kPlain, [&] { return query(plain); });
  size_t got = in(MarkdownSearch::kIndexed, [&] { return query(indexed); });
  if (got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "indexed " << got << ", plain " << want;
}

std::string randomLine(std::mt19937& rng, std::string_view alphabet,
                       size_t max_len) {
  std::string s(rng() % (max_len + 1), ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

TEST(SearchBudget, PlainUntilSpentUnlessTheModeSaysOtherwise) {
  SearchBudget budget(10);  // 4 * 10 + 256 bytes of plain searching
  EXPECT_TRUE(budget.plain());
  budget.charge(294);  // 295 spent
  EXPECT_TRUE(budget.plain());
  budget.charge(0);
  EXPECT_FALSE(budget.plain());
  EXPECT_TRUE(in(MarkdownSearch::kPlain, [&] { return budget.plain(); }));
  SearchBudget fresh(10);
  EXPECT_FALSE(in(MarkdownSearch::kIndexed, [&] { return fresh.plain(); }));
}

TEST(SeekSorted, AgreesWithLowerBoundForwardBackwardAndFar) {
  std::vector<uint32_t> v;
  for (uint32_t x = 0; x < 400; x += 1 + x % 7) v.push_back(x);
  std::mt19937 rng(1);
  size_t cursor = 0;
  for (int q = 0; q < 5000; ++q) {
    // Mostly small steps forward, sometimes a jump either way.
    size_t x = rng() % 8 == 0 ? rng() % 420
                              : v[std::min(cursor, v.size() - 1)] + rng() % 12;
    size_t want = std::lower_bound(v.begin(), v.end(), x) - v.begin();
    ASSERT_EQ(SeekSorted(v, cursor, x), want) << "x " << x;
    ASSERT_EQ(cursor, want);
  }
}

TEST(NeedleIndex, FindsEachNeedleAsFindDoes) {
  std::mt19937 rng(2);
  for (int round = 0; round < 2000; ++round) {
    const std::string s = randomLine(rng, ")]][a", 20);
    for (std::string_view needle : {")", "[", "]]"}) {
      SearchBudget plain_budget(s.size()), indexed_budget(s.size());
      NeedleIndex plain(s, needle, plain_budget);
      NeedleIndex indexed(s, needle, indexed_budget);
      for (size_t from = 0; from <= s.size(); ++from) {
        for (size_t end = from; end <= s.size(); ++end) {
          ASSERT_EQ(
              in(MarkdownSearch::kPlain, [&] { return plain.next(from, end); }),
              s.substr(0, end).find(needle, from));
          ASSERT_TRUE(sameAnswer(plain, indexed,
                                 [&](auto& x) { return x.next(from, end); }))
              << s << " " << needle << " " << from << " " << end;
        }
      }
    }
  }
}

TEST(BacktickIndex, FindsTheFirstRunOfAtLeastNBackticks) {
  // Runs of 1, 2 and 3: two backticks are found at the start of the run of
  // three when no run of two stands before it.
  const std::string s = "a`b```c``d";
  SearchBudget budget(s.size());
  BacktickIndex idx(s, budget);
  EXPECT_EQ(idx.runLength(3, s.size()), 3u);
  EXPECT_EQ(idx.runLength(3, 5), 2u);
  {
    SearchMode indexed(MarkdownSearch::kIndexed);
    EXPECT_EQ(idx.find(0, 1, s.size()), 1u);
    EXPECT_EQ(idx.find(2, 2, s.size()), 3u);
    EXPECT_EQ(idx.find(6, 3, s.size()), npos);
    EXPECT_EQ(idx.find(2, 3, 5), npos);  // the run does not fit the range
  }

  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    const std::string line = randomLine(rng, "``a", 24);
    SearchBudget plain_budget(line.size()), indexed_budget(line.size());
    BacktickIndex plain(line, plain_budget), indexed(line, indexed_budget);
    for (int q = 0; q < 40; ++q) {
      size_t from = rng() % (line.size() + 1);
      if (from < line.size() && line[from] == '`') continue;
      size_t end = from + rng() % (line.size() - from + 1);
      size_t n = 1 + rng() % 4;
      ASSERT_TRUE(sameAnswer(plain, indexed,
                             [&](auto& x) { return x.find(from, n, end); }))
          << line << " from " << from << " n " << n << " end " << end;
    }
  }
}

TEST(BracketIndex, ClosesByDepthAndSkipsEscapes) {
  const std::string s = "[a [b] \\] c] [";
  SearchBudget budget(s.size());
  BracketIndex idx(s, budget);
  {
    SearchMode indexed(MarkdownSearch::kIndexed);
    EXPECT_EQ(idx.close(0, s.size()), 11u);
    EXPECT_EQ(idx.close(3, s.size()), 5u);
    EXPECT_EQ(idx.close(0, 11), npos);
    EXPECT_EQ(idx.close(13, s.size()), npos);
  }
  // A scan may start inside an escape and ask about the "[" it escapes:
  // that walk closes where the depth first drops below the depth before it.
  for (const auto& [line, open, want] :
       std::vector<std::tuple<std::string, size_t, size_t>>{
           {"[x \\[y] z]", 4, 6},
           {"\\[a]]", 1, 3},
           {"[\\[]", 2, 3},
           {"\\[a", 1, npos},
           {"[[\\[a]b]", 3, 5},
       }) {
    SCOPED_TRACE(line);
    SearchMode indexed(MarkdownSearch::kIndexed);
    SearchBudget b(line.size());
    BracketIndex i(line, b);
    EXPECT_EQ(i.close(open, line.size()), want);
  }

  std::mt19937 rng(4);
  for (int round = 0; round < 3000; ++round) {
    const std::string line = randomLine(rng, "[[]]\\a", 24);
    SearchBudget plain_budget(line.size()), indexed_budget(line.size());
    BracketIndex plain(line, plain_budget), indexed(line, indexed_budget);
    for (size_t open = 0; open < line.size(); ++open) {
      if (line[open] != '[') continue;
      for (size_t end = open + 1; end <= line.size(); ++end) {
        ASSERT_TRUE(sameAnswer(plain, indexed,
                               [&](auto& x) { return x.close(open, end); }))
            << line << " open " << open << " end " << end;
      }
    }
  }
}

TEST(EmphasisIndex, AgreesWithThePlainWalkInAnyQueryOrder) {
  std::mt19937 rng(5);
  const std::vector<std::string_view> delimiters = {"*", "**", "_", "__", "~~"};
  for (int round = 0; round < 3000; ++round) {
    const std::string line = randomLine(rng, "**_~~`\\ a$$", 24);
    SearchBudget plain_budget(line.size()), indexed_budget(line.size());
    BacktickIndex plain_ticks(line, plain_budget),
        indexed_ticks(line, indexed_budget);
    MathIndex plain_math(line, plain_budget),
        indexed_math(line, indexed_budget);
    EmphasisIndex plain(line, plain_ticks, plain_math, plain_budget);
    EmphasisIndex indexed(line, indexed_ticks, indexed_math, indexed_budget);
    // Queries in random order with varying range ends, as nested emphasis
    // asks them, all on the same index object.
    for (int q = 0; q < 60; ++q) {
      size_t from = rng() % (line.size() + 1);
      size_t end = from + rng() % (line.size() - from + 1);
      std::string_view delim = delimiters[rng() % delimiters.size()];
      ASSERT_TRUE(sameAnswer(
          plain, indexed, [&](auto& x) { return x.close(from, end, delim); }))
          << line << " from " << from << " end " << end << " " << delim;
    }
  }
}

// The index must end every formula where the rule's walk ends it, from any
// "$" and for any range end, escaped dollars and backticks included.
TEST(MathIndex, AgreesWithTheRuleFromEveryDollar) {
  std::mt19937 rng(8);
  for (int round = 0; round < 5000; ++round) {
    const std::string line = randomLine(rng, "$$$\\` a1", 20);
    SearchBudget plain_budget(line.size()), indexed_budget(line.size());
    MathIndex plain(line, plain_budget), indexed(line, indexed_budget);
    for (size_t open = 0; open < line.size(); ++open) {
      if (line[open] != '$') continue;
      for (size_t end = open + 1; end <= line.size(); ++end) {
        ASSERT_TRUE(sameAnswer(plain, indexed,
                               [&](auto& x) { return x.close(open, end); }))
            << line << " open " << open << " end " << end;
      }
    }
  }
}

TEST(StopIndex, KeptAnswerEqualsAFreshWalk) {
  struct SpacePass {
    size_t operator()(std::string_view s, size_t i) const {
      return s[i] == ' ' ? 0 : 1;
    }
  };
  std::mt19937 rng(6);
  for (int round = 0; round < 2000; ++round) {
    const std::string line = randomLine(rng, "ab ", 24);
    StopIndex<SpacePass> idx(line);
    for (int q = 0; q < 30; ++q) {
      size_t from = rng() % (line.size() + 1);
      size_t want = line.find(' ', from);
      if (want == npos) want = line.size();
      ASSERT_EQ(idx.next(from), want) << line << " from " << from;
    }
  }
}

}  // namespace
}  // namespace quirelle
