// The command line and the default notes folder.
#include "cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace quirelle {
namespace {

// "off" comes back as a plain string like any folder, and an absent option as the empty string, so
// the caller has to tell the three apart.
TEST(ParseArgs, HistoryTakesAFolderOrOff) {
  EXPECT_EQ(ParseArgs({}, "DEF").options.history, "");
  EXPECT_EQ(ParseArgs({"-history", "off"}, "DEF").options.history, "off");
  EXPECT_EQ(ParseArgs({"--history=/x/y"}, "DEF").options.history, "/x/y");
  EXPECT_EQ(ParseArgs({"-history"}, "DEF").exitCode, 2);
}

TEST(ParseArgs, OptionSyntax) {
  struct Case {
    std::vector<std::string> args;
    // Empty when parsing succeeded and the program should go on; 0 after a request for help, 2
    // after a usage error.
    std::optional<int> exit;
    std::string dir;
    // Wide enough to carry numbers that are no valid port: -5 and 70000 pass through parsing
    // unchanged, so the range is not checked here. Only text that is no number, or one beyond 64
    // bits such as the 20-digit case, ends with 2.
    int64_t port;
    bool noBrowser;
    bool version;
  } kCases[] = {
      {{}, std::nullopt, "DEF", 0, false, false},
      {{"-dir", "x", "-port", "8080"}, std::nullopt, "x", 8080, false, false},
      {{"--dir=x", "--port=9"}, std::nullopt, "x", 9, false, false},
      {{"-no-browser", "-version"}, std::nullopt, "DEF", 0, true, true},
      {{"-no-browser=false", "--version=true"},
       std::nullopt,
       "DEF",
       0,
       false,
       true},
      {{"-dir", "-port"}, std::nullopt, "-port", 0, false, false},
      {{"-port", "-5"}, std::nullopt, "DEF", -5, false, false},
      {{"-port=70000"}, std::nullopt, "DEF", 70000, false, false},
      // Parsing stops at the first non-option and after "--".
      {{"notes", "-version"}, std::nullopt, "DEF", 0, false, false},
      {{"--", "-version"}, std::nullopt, "DEF", 0, false, false},
      {{"-", "-version"}, std::nullopt, "DEF", 0, false, false},
      {{"-dir=a=b"}, std::nullopt, "a=b", 0, false, false},
      {{"-dir="}, std::nullopt, "", 0, false, false},
      {{"-h"}, 0, "DEF", 0, false, false},
      {{"--help"}, 0, "DEF", 0, false, false},
      {{"-x"}, 2, "DEF", 0, false, false},
      {{"-port", "abc"}, 2, "DEF", 0, false, false},
      {{"-port", "99999999999999999999"}, 2, "DEF", 0, false, false},
      {{"-port"}, 2, "DEF", 0, false, false},
      {{"-version=yes"}, 2, "DEF", 0, false, false},
      {{"---dir", "x"}, 2, "DEF", 0, false, false},
      {{"-=x"}, 2, "DEF", 0, false, false},
  };
  for (const auto& c : kCases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ParsedArgs p = ParseArgs(c.args, "DEF");
    EXPECT_EQ(p.exitCode, c.exit);
    // Help and errors alike put the usage text in `err`, with the default folder filled in. The
    // options are not compared then, so the remaining columns of those rows have no effect.
    if (c.exit) {
      EXPECT_NE(p.err.find("-no-browser"), std::string::npos);  // usage
      EXPECT_NE(p.err.find("(default \"DEF\")"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p.options.dir, c.dir);
    EXPECT_EQ(p.options.port, c.port);
    EXPECT_EQ(p.options.noBrowser, c.noBrowser);
    EXPECT_EQ(p.options.version, c.version);
  }
}

TEST(DefaultDir, EnvironmentThenHome) {
  // Copied into a string because setenv below may invalidate the pointer that getenv returned.
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("QUIRELLE_DIR", "/some/notes", 1);
  EXPECT_EQ(defaultDir(), "/some/notes");
  // A variable set to the empty string counts as unset, so the folder under HOME is chosen.
  setenv("QUIRELLE_DIR", "", 1);
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(defaultDir(), "/home/tester/Quirelle");
  unsetenv("QUIRELLE_DIR");
  EXPECT_EQ(defaultDir(), "/home/tester/Quirelle");
  // The environment belongs to the whole process, so HOME is put back for later tests. The checks
  // above are EXPECTs, which do not return on failure, so this line is still reached.
  setenv("HOME", saved_home.c_str(), 1);
}

// The line names the system and processor the program runs on (the tests
// run where they were built), in lower case, after the version and date.

}  // namespace
}  // namespace quirelle
