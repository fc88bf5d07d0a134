/*
 * Checks a folder's settings, kept as JSON in .quirelle/settings.json: which date formats are
 * accepted, how reading falls back to defaults, how writing treats a file it cannot parse, and
 * what the check on a whole settings object refuses. Reading hands back usable values together
 * with a problem text, which is empty when nothing was wrong. The tests that touch files each work
 * in their own temporary folder, so no state passes between them.
 */
#include "folder_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace quirelle {
namespace {

using nlohmann::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// An empty answer means the format is accepted. Letters inside square brackets are literal text,
// so "[Week of]" passes, while a bracket left open is refused.
TEST(FolderSettings, DateFormats) {
  struct Case {
    const char* format;
    bool ok;
  } kCases[] = {
      {"YYYY-MM-DD", true},
      {"YY.M.D", true},
      {"YYYY/MM/YYYY-MM-DD", true},
      {"[Week of] YYYY-MM-DD", true},
      {"DD MM YYYY", true},
      {"YYYY-MM-DD ddd", false},
      {"YYYY-Q", false},
      {"[open YYYY", false},
      {"Ä YYYY", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(DateFormatProblem(c.format).empty(), c.ok)
        << DateFormatProblem(c.format);
  }
  // The message quotes the whole run of letters, "Qx", and not just its first letter.
  EXPECT_NE(DateFormatProblem("YYYY-Qx-Q").find("\"Qx\""), std::string::npos);
}

TEST(FolderSettings, MissingBrokenAndWrongFilesGiveDefaultsAndKeepTheRest) {
  TempDir dir;
  // A folder without a settings file is a normal case, so it reports no problem.
  FolderSettings none = ReadSettings(dir.path().string());
  EXPECT_EQ(none.values, DefaultSettings());
  EXPECT_EQ(none.problem, "");

  const auto file = dir / ".quirelle/settings.json";
  struct Case {
    std::string text;
    // A bad value costs only its own key: with a broken dailyFormat the problem is reported, yet
    // dailyFolder still reads as "Days".
    bool problem;
    json dailyFolder;  // what the setting reads as
  } kCases[] = {
      {"{\"dailyFolder\": \"Days\", \"future\": [1, 2]}", false, "Days"},
      {"not json", true, "Journal"},
      {"[1, 2]", true, "Journal"},
      {"{\"dailyFolder\": 5}", true, "Journal"},
      {"{\"dailyFolder\": \"../outside\"}", true, "Journal"},
      {"{\"dailyFolder\": \".hidden\"}", true, "Journal"},
      {"{\"dailyFormat\": \"YYYY-Qx\", \"dailyFolder\": \"Days\"}", true,
       "Days"},
      {"{\"savedSearches\": [{\"name\": \"\", \"query\": \"x\"}]}", true,
       "Journal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    FolderSettings got = ReadSettings(dir.path().string());
    EXPECT_EQ(!got.problem.empty(), c.problem) << got.problem;
    EXPECT_EQ(got.values["dailyFolder"], c.dailyFolder);
    // Even text that is not JSON, or is an array, yields all of these keys, so a caller can index
    // them without checking.
    for (const char* key : {"dailyFolder", "dailyFormat", "dailyTemplate",
                            "templatesFolder", "savedSearches"}) {
      EXPECT_TRUE(got.values.contains(key)) << key;
    }
  }
  // Keys this program does not know must survive reading, or the next write would drop them.
  WriteFile(file, "{\"dailyFolder\": \"Days\", \"future\": [1, 2]}");
  EXPECT_EQ(ReadSettings(dir.path().string()).values["future"],
            json::array({1, 2}));
}

TEST(FolderSettings, WritingKeepsABrokenFileBeside) {
  TempDir dir;
  const auto file = dir / ".quirelle/settings.json";
  WriteFile(file, "half a {");
  json s = DefaultSettings();
  s["dailyFolder"] = "Days";
  s["future"] = "kept";
  ASSERT_TRUE(WriteSettings(dir.path().string(), s));
  // The unparsable text must outlive the write, since it may be the user's own half-finished edit.
  EXPECT_EQ(ReadFile(dir / ".quirelle/settings.broken.json"), "half a {");
  FolderSettings back = ReadSettings(dir.path().string());
  EXPECT_EQ(back.values, s);
  EXPECT_EQ(back.problem, "");
}

TEST(FolderSettings, ChecksWhatThePageSends) {
  json s = DefaultSettings();
  EXPECT_EQ(CheckSettings(s), "");
  s["savedSearches"] = json::array({{{"name", "Open"}, {"query", "#todo"}},
                                    {{"name", "Open"}, {"query", "x"}}});
  // Two searches share a name, which is refused although their queries differ.
  EXPECT_NE(CheckSettings(s), "");
  s["savedSearches"] = json::array({{{"name", "Open"}, {"query", "tag:a/"}}});
  EXPECT_EQ(CheckSettings(s), "");
  // Refused for the ".." itself, even though the path would resolve to "b" inside the folder.
  s["templatesFolder"] = "a/../b";
  EXPECT_NE(CheckSettings(s), "");
  s = DefaultSettings();
  // Reading fills in a missing key from the defaults; this check refuses it instead.
  s.erase("dailyFormat");
  EXPECT_NE(CheckSettings(s), "");
  EXPECT_NE(CheckSettings(json::array()), "");
}

}  // namespace
}  // namespace quirelle
