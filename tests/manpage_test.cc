// The manual page (packaging/quirelle.1) stays in step with the program: it
// lists the options that -h lists, with the same help texts, and names the
// version and build date the program prints.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "test_util.h"
#include "version.h"

namespace quirelle {
namespace {

const std::string kManPage =
    std::string(QUIRELLE_SOURCE_DIR) + "/packaging/quirelle.1";

struct OptionDoc {
  bool takesValue = false;
  std::string help;  // first line of the description, as written
};

std::vector<std::string> Names(const std::map<std::string, OptionDoc>& m) {
  std::vector<std::string> names;
  for (const auto& [name, doc] : m) names.push_back(name);
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The roff words of a macro line such as `.BI \-dir " folder"`, quotes
// removed, without the macro itself.
std::vector<std::string> MacroWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string word;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      word = line.substr(i + 1, end - i - 1);
      i = end == std::string::npos ? end : end + 1;
    } else {
      size_t end = line.find(' ', i);
      word = line.substr(i, end - i);
      i = end;
    }
    words.push_back(word);
  }
  return words;
}

std::string Unescape(std::string s) {
  for (size_t at = s.find("\\-"); at != std::string::npos;
       at = s.find("\\-", at)) {
    s.replace(at, 2, "-");
  }
  return s;
}

// Each option of the OPTIONS section: a `.TP` paragraph whose tag names one
// or more options, each `\-name`, and whose first text line is its help.
std::map<std::string, OptionDoc> ManPageOptions(const std::string& page) {
  std::map<std::string, OptionDoc> options;
  std::vector<std::string> lines = Lines(page);
  bool in_section = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(".SH")) in_section = lines[i] == ".SH OPTIONS";
    if (!in_section || lines[i] != ".TP" || i + 2 >= lines.size()) continue;
    std::vector<std::string> names;
    bool takes_value = false;
    for (const std::string& word : MacroWords(lines[i + 1])) {
      std::string w = Unescape(word);
      if (w.starts_with("-")) {
        names.push_back(w.substr(1));
      } else if (w.find_first_not_of(", ") != std::string::npos) {
        takes_value = true;  // a value's placeholder, like " folder"
      }
    }
    for (const std::string& name : names) {
      options[name] = {takes_value, Unescape(lines[i + 2])};
    }
  }
  return options;
}

// The options of the usage listing, "  -name [kind]" with the help text on
// the next line.
std::map<std::string, OptionDoc> UsageOptions(const std::string& usage) {
  std::map<std::string, OptionDoc> options;
  std::vector<std::string> lines = Lines(usage);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("  -")) continue;
    std::string spec = lines[i].substr(3);
    size_t space = spec.find(' ');
    std::string help = lines[i + 1].substr(lines[i + 1].find('\t') + 1);
    // The default, if shown, is the program's business, not the page's.
    if (size_t d = help.find(" (default "); d != std::string::npos) {
      help.resize(d);
    }
    // On the page, help texts are sentences.
    help[0] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    options[spec.substr(0, space)] = {space != std::string::npos, help + "."};
  }
  return options;
}

TEST(ManPage, ListsTheOptionsOfTheUsageWithTheSameHelp) {
  std::string page = testing::ReadFile(kManPage);
  ASSERT_FALSE(page.empty()) << kManPage;
  // Exactly what `quirelle -h` prints.
  ParsedArgs help = ParseArgs({"-h"}, "/home/someone/Quirelle");
  ASSERT_EQ(help.exitCode, 0);
  std::map<std::string, OptionDoc> expected = UsageOptions(help.err);
  ASSERT_EQ(expected.size(), 5u) << help.err;
  // -h and -help are not in the listing itself, but the page explains them.
  std::map<std::string, OptionDoc> documented = ManPageOptions(page);
  for (const char* name : {"h", "help"}) {
    ASSERT_TRUE(documented.contains(name)) << name;
    EXPECT_FALSE(documented[name].takesValue);
    documented.erase(name);
  }
  EXPECT_EQ(Names(documented), Names(expected));
  for (const auto& [name, doc] : expected) {
    SCOPED_TRACE(name);
    if (!documented.contains(name)) continue;
    EXPECT_EQ(documented[name].takesValue, doc.takesValue);
    EXPECT_EQ(documented[name].help, doc.help);
  }
}

TEST(ManPage, NamesTheVersionAndBuildDateOfTheProgram) {
  std::string page = testing::ReadFile(kManPage);
  std::string title;
  for (const std::string& line : Lines(page)) {
    if (line.starts_with(".TH ")) title = line;
  }
  EXPECT_EQ(title, ".TH QUIRELLE 1 " + std::string(kBuildDate) +
                       " \"Quirelle " + std::string(kVersion) +
                       "\" \"User Commands\"");
}

}  // namespace
}  // namespace quirelle
