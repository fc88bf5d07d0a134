// Small parsers and formatters of the HTTP layer: RFC 3339 times, HTTP
// dates, byte ranges, path cleaning and percent-encoding.
#include "http_parse.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace quirelle {
namespace {

using namespace std::chrono;

// Starts at Sunday because FormatHTTPDate indexes it with weekday::c_encoding(), where Sunday is
// 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",    "Monday",   "Tuesday",
                                     "Wednesday", "Thursday", "Friday",
                                     "Saturday"};
// Zero-based, while calendar months start at 1: monthIndex adds one to the position and
// FormatHTTPDate subtracts one before indexing.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `s[pos]`; advances `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // The position moves only after all n characters proved to be digits, so a failed call leaves it
  // where it was.
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Returns 1 to 12. The match is exact and case-sensitive, so "nov" is not found.
std::optional<int> monthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

// Joins calendar fields into UTC seconds. ymd.ok() refuses days the month lacks, such as 30
// February, and a second of 60 is refused as well, so leap seconds do not parse.
std::optional<sys_seconds> civil(int y, int mo, int d, int h, int mi, int s) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                     day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days(ymd) + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters, as in "12a", where from_chars succeeds after
  // reading 12. A value beyond 64 bits comes back through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string FormatRFC3339(Time t) {
  // Floor, not truncation, keeps the remainder non-negative for times before 1970: a quarter
  // second before the epoch gives second -1 and 750000000 ns, printed as 23:59:59.75. The count is
  // used as nanoseconds, so this relies on the resolution of Time.
  sys_seconds secs = floor<seconds>(t);
  int64_t nanos = (t - secs).count();
  sys_days d = floor<days>(secs);
  year_month_day ymd{d};
  hh_mm_ss<seconds> hms{secs - d};
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos > 0) {
    char frac[32];
    // The padding to nine digits must come before the zeros are trimmed: 50000000 ns becomes
    // "050000000" and then ".05"; unpadded it would read ".5".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

// RFC 3339, 5.6: date-time = full-date "T" full-time; "T" and "Z" may be
// written in lower case.
std::optional<Time> ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) {
    return std::nullopt;
  }
  ++pos;
  auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !expect(s, pos, ':')) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec) return std::nullopt;
  if (*mo < 1 || *mo > 12) return std::nullopt;
  auto base = civil(*y, *mo, *d, *h, *mi, *sec);
  if (!base) return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Weight of the next digit in nanoseconds. ".25" adds 2 * 100000000 and 5 * 10000000; after
    // the ninth digit the integer division leaves 0, so further digits are consumed but add
    // nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && isDigit(s[pos])) {
      // Digits past the ninth are below a nanosecond and are dropped.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A "." must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  // The zone is mandatory; a time that ends here has none and is refused rather than taken as UTC.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 09:30 with +02:00 has
  // an offset of 120 minutes and becomes 07:30 UTC.
  return Time(*base) + nanoseconds{nanos} - minutes{offset_minutes};
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  sys_seconds secs{seconds{unix_seconds}};
  // Floor again, so that a negative count still yields the right day and a time of day from
  // 00:00:00 up.
  sys_days d = floor<days>(secs);
  year_month_day ymd{d};
  weekday wd{d};
  hh_mm_ss<seconds> hms{secs - d};
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
      kDays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
      kMonths[static_cast<unsigned>(ymd.month()) - 1],
      static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return std::string(buf, static_cast<size_t>(n));
}

// RFC 9110, 5.6.7: IMF-fixdate, and the obsolete RFC 850 and asctime forms.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  // Each buffer has room for the width in its scan pattern plus the terminator; wd takes up to
  // nine letters for "Wednesday". Raising a width below means raising the size here.
  char wd[16] = {}, mon[4] = {}, tz[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, sec = 0, used = 0;
  std::string text(s);
  std::optional<sys_seconds> t;
  // Checks only that the name is one of the seven in the list, with exact case; it is not compared
  // with the date's real weekday.
  auto dayOK = [&](const char* const* names) {
    for (int i = 0; i < 7; ++i) {
      if (std::strcmp(wd, names[i]) == 0) return true;
    }
    return false;
  };
  // The three forms are tried in turn. %n does not count as a conversion, hence 8, and comparing
  // its offset with the text's size refuses trailing characters. A full weekday name fails here
  // because the comma does not follow its third letter.
  if (std::sscanf(text.c_str(),
                  "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wd,
                  &d, mon, &y, &h, &mi, &sec, tz, &used) == 8 &&
      static_cast<size_t>(used) == text.size() && dayOK(kDays) &&
      std::strcmp(tz, "GMT") == 0 && text.size() == 29) {
    if (auto m = monthIndex(mon)) t = civil(y, *m, d, h, mi, sec);
  } else if (std::sscanf(text.c_str(),
                         "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n",
                         wd, &d, mon, &y, &h, &mi, &sec, tz, &used) == 8 &&
             static_cast<size_t>(used) == text.size() && dayOK(kLongDays) &&
             std::strcmp(tz, "GMT") == 0) {
    // Two-digit years: RFC 9110 says to read them within 50 years of now;
    // for the times browsers send, 19xx for 70-99 and 20xx otherwise.
    y += y >= 70 ? 1900 : 2000;
    if (auto m = monthIndex(mon)) t = civil(y, *m, d, h, mi, sec);
  } else if (std::sscanf(text.c_str(),
                         "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon,
                         &d, &h, &mi, &sec, &y, &used) == 7 &&
             static_cast<size_t>(used) == text.size() && dayOK(kDays)) {
    // This form carries no zone and is read as UTC. As in the other branches, an unknown month
    // name leaves t empty.
    if (auto m = monthIndex(mon)) t = civil(y, *m, d, h, mi, sec);
  }
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

// RFC 9110, 14.1.2: byte-range-set; suffix ranges count from the end.
RangeResult ParseRange(std::string_view header, uint64_t size) {
  RangeResult result;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    result.kind = RangeResult::kInvalid;
    return result;
  }
  std::string_view rest = header.substr(kPrefix.size());
  // Tells a list with at least one range from one holding only commas or nothing; the latter is
  // invalid, while stray empty elements beside real ranges are skipped.
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimBlanksAndTabs(rest.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      // The first dash splits the range, so "-5" has an empty first part and is a suffix range,
      // and "100-" has an empty last part and is open-ended.
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) {
        return RangeResult{RangeResult::kInvalid, {}};
      }
      std::string_view first = TrimBlanksAndTabs(spec.substr(0, dash));
      std::string_view last = TrimBlanksAndTabs(spec.substr(dash + 1));
      if (first.empty()) {
        auto n = ParseDecimal(last);
        if (!n) return RangeResult{RangeResult::kInvalid, {}};
        // A suffix of zero bytes, or of an empty body, selects nothing.
        if (*n > 0 && size > 0) {
          // A suffix longer than the body selects the whole body: "-500" of 200 bytes gives start
          // 0, length 200.
          uint64_t len = std::min(*n, size);
          result.ranges.push_back({size - len, len});
        }
      } else {
        auto start = ParseDecimal(first);
        if (!start) return RangeResult{RangeResult::kInvalid, {}};
        // Inclusive index of the last byte. The test for zero avoids wrapping below 0; with an
        // empty body no start passes the check further down.
        uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          auto e = ParseDecimal(last);
          // Compared before clamping, so that "500-999" of a 200-byte body is well formed and
          // merely dropped, while "9-5" makes the whole header invalid.
          if (!e || *e < *start) return RangeResult{RangeResult::kInvalid, {}};
          end = std::min(*e, end);
        }
        if (*start < size) {
          // Both ends are inclusive, hence the + 1: "100-" of 1000 bytes gives 999 - 100 + 1 =
          // 900. Here start is at most end, so the length is at least 1.
          result.ranges.push_back({*start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!any) return RangeResult{RangeResult::kInvalid, {}};
  // Ranges stay in header order and are not merged, so they may overlap.
  result.kind = result.ranges.empty() ? RangeResult::kUnsatisfiable
                                      : RangeResult::kRanges;
  return result;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The bound includes path.size() so that an empty path or one ending in "/" yields a last empty
  // segment, which is skipped, and then leaves through the break.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos
                                                ? std::string_view::npos
                                                : slash - pos);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the result never climbs above the root:
      // "/a/../../b" becomes "/b".
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string clean = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean += '/';
    clean += out[i];
  }
  // Only a literal final "/" counts: "/a/b/" keeps it, "/a/." becomes "/a". The comparison with
  // "/" prevents "//".
  if (!path.empty() && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string EscapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so bytes from 0x80 up keep their value from 128 to 255 when written as hex.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+:=@", c) != nullptr;
    // strchr also finds the string's terminator, so a zero byte would count as kept without the
    // second test. "/" is not in the set and becomes %2F, which keeps the segment in one piece.
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHex(out, c, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace quirelle
