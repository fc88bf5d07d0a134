// Small exact parsers and formatters of the HTTP layer and the API: RFC 3339
// times, HTTP dates, byte ranges, path cleaning and percent-encoding
// (decoding is text.h's PercentDecode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time_point.h"

namespace quirelle {

// RFC 3339 in UTC: "2026-11-17T09:30:00.1234Z"; up to nine fraction digits,
// trailing zeros dropped, none when the fraction is zero.
std::string FormatRFC3339(Time t);
// RFC 3339 date-time with a fraction of any length (digits after the ninth
// are dropped) and "Z" or an offset.
std::optional<Time> ParseRFC3339(std::string_view s);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form), in whole seconds.
std::optional<int64_t> ParseHTTPDate(std::string_view s);
std::string FormatHTTPDate(int64_t unix_seconds);

// A byte range resolved against a size: [start, start + length).
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
struct RangeResult {
  enum Kind { kNone, kRanges, kUnsatisfiable, kInvalid } kind = kNone;
  std::vector<ByteRange> ranges;
};
// Parses a Range header ("bytes=0-99, -5, 100-") against a body of `size`
// bytes. Ranges that lie past the end are dropped; if none remains the
// result is kUnsatisfiable.
RangeResult ParseRange(std::string_view header, uint64_t size);

// Lexically cleaned absolute path: repeated "/" collapsed, "." and ".."
// resolved, a trailing "/" kept when the path had one.
std::string CleanPath(std::string_view path);

// A whole string of ASCII digits as a number; nullopt for anything else
// (empty, a sign, other characters, too large for 64 bits).
std::optional<uint64_t> ParseDecimal(std::string_view s);

// Percent-encodes one URL path segment: letters, digits and - _ . ~ $ & + :
// = @ pass, every other byte becomes %XX.
std::string EscapeSegment(std::string_view s);

}  // namespace quirelle
