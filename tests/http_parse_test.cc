// The small parsers and formatters: RFC 3339 times, HTTP dates, byte
// ranges, path cleaning and percent coding.
#include "http_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace quirelle {
namespace {

// Times count nanoseconds from 1970. Trailing zeros of the fraction are cut, so 120'000'000 ns
// prints as ".12", and a zero fraction loses its dot too. A time before 1970 rounds down to the
// earlier second: -1 ns is 23:59:59 plus 999'999'999 ns. Each text must also parse back to the
// same nanosecond.
TEST(RFC3339, FormatsUTCWithTrimmedFraction) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    int64_t ns;
    const char* text;
  } kCases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'795'000'000'000'000'000, "2026-11-18T11:06:40Z"},
      {1'795'000'000'123'456'789, "2026-11-18T11:06:40.123456789Z"},
      {1'795'000'000'120'000'000, "2026-11-18T11:06:40.12Z"},
      {1'795'000'000'000'000'001, "2026-11-18T11:06:40.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Time t{nanoseconds{c.ns}};
    EXPECT_EQ(FormatRFC3339(t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(RFC3339, ParsesOffsetsAndLongFractions) {
  using std::chrono::nanoseconds;
  Time base{nanoseconds{1'795'000'000'000'000'000}};  // 11:06:40Z
  struct Case {
    const char* text;
    // Nanoseconds past the base time, not the zone offset. The zone is subtracted from the local
    // time: 12:06:40+01:00 and 05:36:40-05:30 are both 11:06:40Z, hence 0. Fraction digits after
    // the ninth are cut, not refused.
    int64_t offset_ns;
  } kCases[] = {
      {"2026-11-18T11:06:40Z", 0},
      {"2026-11-18t11:06:40z", 0},
      {"2026-11-18T12:06:40+01:00", 0},
      {"2026-11-18T05:36:40-05:30", 0},
      {"2026-11-18T11:06:40.5Z", 500'000'000},
      {"2026-11-18T11:06:40.1234567891234Z", 123'456'789},
      {"2026-11-18T13:06:40.000000001+02:00", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, base + nanoseconds{c.offset_ns});
  }
  // Each text breaks one rule or more: a zone is required and its offset needs a colon, a dot
  // needs digits after it, the day must exist in its month, and nothing may follow the zone. Hour
  // 24 and second 60 are refused, not carried over.
  const char* kBad[] = {
      "",
      "yesterday",
      "2026-11-18",
      "2026-11-18T11:06:40",
      "2026-11-18 08:53:20Z",
      "2026-13-18T08:53:20Z",
      "2026-02-30T08:53:20Z",
      "2026-11-18T24:00:00Z",
      "2026-11-18T08:60:00Z",
      "2026-11-18T08:53:60Z",
      "2026-11-18T11:06:40.Z",
      "2026-11-18T11:06:40+0100",
      "2026-11-18T11:06:40+24:00",
      "2026-11-18T11:06:40Zjunk",
      "26-11-18T08:53:20Z",
  };
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

// HTTP dates hold whole seconds. The two-digit year 94 is read as 1994, GMT is the only zone name
// accepted here, and 31 February is refused rather than rolled into March.
TEST(HTTPDate, ParsesTheThreeFormsAndFormatsIMF) {
  int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 CET"));
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 31 Feb 1994 08:49:37 GMT"));
}

// Ends are inclusive in the header, but results are start and length, so "0-99" is {0, 100}. What
// reaches past the end is clipped: "990-5000" of 1000 bytes leaves 1000 - 990 = 10. A suffix
// longer than the file gives the whole file.
TEST(Range, ResolvesAgainstTheSize) {
  using K = RangeResult::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    // kInvalid means the header is malformed, kUnsatisfiable that it is well formed but overlaps
    // nothing. They must stay apart: DecideFileAnswer is expected to send the whole file for the
    // first and 416 for the second. One overlapping range is enough for kRanges; the others are
    // dropped.
    K kind;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
  } kCases[] = {
      {"bytes=0-99", 1000, K::kRanges, {{0, 100}}},
      {"bytes=900-", 1000, K::kRanges, {{900, 100}}},
      {"bytes=-100", 1000, K::kRanges, {{900, 100}}},
      {"bytes=-5000", 1000, K::kRanges, {{0, 1000}}},
      {"bytes=990-5000", 1000, K::kRanges, {{990, 10}}},
      {"bytes= 0-0 , 5-9", 1000, K::kRanges, {{0, 1}, {5, 5}}},
      {"bytes=1000-", 1000, K::kUnsatisfiable, {}},
      {"bytes=-0", 1000, K::kUnsatisfiable, {}},
      {"bytes=0-", 0, K::kUnsatisfiable, {}},
      {"bytes=2000-3000, 0-1", 1000, K::kRanges, {{0, 2}}},
      {"bytes=5-1", 1000, K::kInvalid, {}},
      {"bytes=a-b", 1000, K::kInvalid, {}},
      {"bytes=", 1000, K::kInvalid, {}},
      {"bytes=1", 1000, K::kInvalid, {}},
      {"items=0-1", 1000, K::kInvalid, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    RangeResult r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const ByteRange& b : r.ranges) got.emplace_back(b.start, b.length);
    // The list must also be empty for the two kinds that carry no ranges.
    EXPECT_EQ(got, c.ranges);
  }
}

// A trailing slash is kept, but a final ".." leaves none: "/a/b/.." is "/a". Going above the root
// stays at the root, and the empty path becomes "/".
TEST(CleanPath, CollapsesAndResolves) {
  struct Case {
    const char* in;
    const char* out;
  } kCases[] = {
      {"/", "/"},         {"", "/"},
      {"/a//b", "/a/b"},  {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},  {"/../../x", "/x"},
      {"/a/b/..", "/a"},  {"/files/a//b.png", "/files/a/b.png"},
      {"/api/", "/api/"}, {"//", "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(Escape, Segments) {
  // The slash is escaped because the input is a single segment and must not split in two. Escaping
  // works on UTF-8 bytes, so "ü" becomes two escapes.
  EXPECT_EQ(EscapeSegment("Plan A/ü?#%"), "Plan%20A%2F%C3%BC%3F%23%25");
  // The plus may stay bare because BuildRequest does not decode it to a space in paths.
  EXPECT_EQ(EscapeSegment("a-_.~$&+:=@z"), "a-_.~$&+:=@z");
}

// ---- Command line ---------------------------------------------------------

}  // namespace
}  // namespace quirelle
