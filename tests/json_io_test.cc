// The direct JSON writer of note lists must give the same bytes as the JSON
// library's writer of the same summary, also for control characters,
// quotes and invalid UTF-8.
#include <gtest/gtest.h>

#include <random>

#include "server_routes.h"

namespace quirelle {
namespace {

std::string randomText(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "/",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   "\r",
                                                   "\b",
                                                   "\f",
                                                   "\x01",
                                                   "\x1f",
                                                   "\x7f",
                                                   "é",
                                                   "ё",
                                                   "日本",
                                                   "😀",
                                                   "\x80",
                                                   "\xff",
                                                   "\xc3",
                                                   "\xe2\x82",
                                                   "\xed\xa0\x80",
                                                   "\xf4\x90\x80\x80",
                                                   "\xe0\x80\x80",
                                                   "\xc0\xaf",
                                                   "\xf0\x9f\x98",
                                                   "\xef\xbf\xbf",
                                                   "<",
                                                   "&",
                                                   "'",
                                                   "%"};
  std::uniform_int_distribution<size_t> len(0, 12), pick(0, kPieces.size() - 1);
  std::string s;
  for (size_t i = len(rng); i > 0; --i) s += kPieces[pick(rng)];
  return s;
}

TEST(NoteListJSON, DirectWriterMatchesTheLibrary) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> ns(-2'000'000'000'000'000'000,
                                            4'000'000'000'000'000'000);
  for (int i = 0; i < 3000; ++i) {
    Note n;
    n.ID = randomText(rng) + "/" + randomText(rng) + ".md";
    n.Title = randomText(rng);
    n.ModTime = Time(std::chrono::nanoseconds(ns(rng)));
    n.Size = ns(rng);
    for (int t = i % 4; t > 0; --t) n.Tags.push_back(randomText(rng));
    std::string direct;
    appendMetaJSON(direct, n);
    std::string library =
        meta(n).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(direct, library) << i;
  }
}

}  // namespace
}  // namespace quirelle
