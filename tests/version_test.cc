// The version line names this build's system and processor.
#include "version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cctype>
#include <sstream>
#include <string>

namespace quirelle {
namespace {

TEST(Version, NamesThisSystemAndProcessor) {
  utsname host{};
  ASSERT_EQ(uname(&host), 0);
  // Pairs the machine name uname reports with the one the version line uses; an unlisted machine
  // leaves `arch` empty.
  const std::pair<std::string_view, std::string_view> kArch[] = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i686", "386"}};
  std::string_view arch;
  for (const auto& [machine, name] : kArch) {
    if (host.machine == machine) arch = name;
  }
  // Skipping returns from the test here, so the platform check below never runs with an empty
  // `arch`.
  if (arch.empty()) GTEST_SKIP() << "no name known for " << host.machine;
  std::string os = host.sysname;
  // With sysname "Linux" and machine "x86_64", the expected platform becomes "linux/amd64".
  for (char& c : os) c = static_cast<char>(std::tolower(c));

  std::istringstream words(VersionLine());
  std::string name, version, date, platform, rest;
  // Splits at whitespace; a missing word stays empty and fails its comparison below.
  words >> name >> version >> date >> platform;
  EXPECT_EQ(name, "Quirelle");
  EXPECT_EQ(version, kVersion);
  EXPECT_EQ(date, kBuildDate);
  EXPECT_EQ(platform, os + "/" + std::string(arch));
  EXPECT_FALSE(words >> rest) << "more than four words: " << VersionLine();
}

}  // namespace
}  // namespace quirelle
