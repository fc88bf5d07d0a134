/*
 * Loads, checks and saves the folder's settings as one JSON object. Reading lays the file's keys
 * over the defaults, then puts the default back for any known key that fails its check. Checking a
 * posted object runs the same per-key checks, but refuses the whole object at the first problem.
 * Writing does no check of its own, so callers run CheckSettings first. No state is kept between
 * calls: each read or write goes back to the file.
 */
#include "folder_settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "note.h"
#include "note_files.h"
#include "text.h"

namespace quirelle {
namespace {

using nlohmann::json;

constexpr size_t kMaxSettingsFile = 1024 * 1024;
constexpr size_t kMaxSearchName = 200;
constexpr size_t kMaxSearchQuery = 4096;

// The problem with a folder setting: "" (the top of the notes folder) or a
// folder a note may live in.
std::string folderProblem(const std::string& key, const json& value) {
  if (!value.is_string()) return key + " must be a text";
  const std::string folder = value.get<std::string>();
  if (folder.empty()) return "";
  // ValidID judges notes, not folders, so a made-up note name is appended: "Journal" is tested as
  // "Journal/x.md".
  if (!ValidID(folder + "/x.md")) {
    return key + " \"" + folder +
           "\" is no folder of the notes folder (no \"..\", no hidden or "
           "empty parts)";
  }
  return "";
}

std::string dailyFormatProblem(const json& settings) {
  const json& format = settings["dailyFormat"];
  if (!format.is_string()) return "dailyFormat must be a text";
  const std::string text = format.get<std::string>();
  if (text.empty()) return "dailyFormat must not be empty";
  if (std::string problem = DateFormatProblem(text); !problem.empty()) {
    return "dailyFormat: " + problem;
  }
  // A sample day's note must be a valid note where the notes live.
  std::string sample;
  // Each capital becomes a digit, so "YYYY-MM-DD" gives "1111-11-11", tested under the default
  // folder as "Journal/1111-11-11.md". The sample need not be a real date; only its shape as a
  // name counts.
  for (size_t i = 0; i < text.size(); ++i) {
    sample += (text[i] >= 'A' && text[i] <= 'Z') ? '1' : text[i];
  }
  // A folder that is not a text counts as no prefix here, since get<std::string>() would throw on
  // it; folderProblem reports it under its own key.
  const json& folder = settings["dailyFolder"];
  const std::string prefix =
      folder.is_string() && !folder.get<std::string>().empty()
          ? folder.get<std::string>() + "/"
          : "";
  if (!ValidID(prefix + sample + ".md")) {
    return "dailyFormat \"" + text + "\" does not make a valid note name";
  }
  return "";
}

std::string templateProblem(const json& value) {
  if (!value.is_string()) return "dailyTemplate must be a text";
  const std::string id = value.get<std::string>();
  // Empty is accepted and means that no template is set.
  if (!id.empty() && !ValidID(id)) {
    return "dailyTemplate \"" + id + "\" is no note of the notes folder";
  }
  return "";
}

std::string searchesProblem(const json& value) {
  if (!value.is_array()) return "savedSearches must be a list";
  std::set<std::string> names;
  for (const json& s : value) {
    // The order matters: is_object and contains come before the lookups, because operator[] on a
    // const json must not be given a missing key.
    if (!s.is_object() || !s.contains("name") || !s.contains("query") ||
        !s["name"].is_string() || !s["query"].is_string()) {
      return "each saved search needs a name and a query, both texts";
    }
    const std::string name = s["name"].get<std::string>();
    if (name.empty() || name.size() > kMaxSearchName) {
      return "a saved search's name must have 1 to 200 characters";
    }
    if (s["query"].get<std::string>().size() > kMaxSearchQuery) {
      return "the query of the saved search \"" + name + "\" is too long";
    }
    // Names are compared byte for byte, so "Work" and "work" can both be kept.
    if (!names.insert(name).second) {
      return "two saved searches are named \"" + name + "\"";
    }
  }
  return "";
}

// Each known key's problem, "" where none, in a fixed order.
std::vector<std::pair<std::string, std::string>> problemsOf(
    const json& settings) {
  // Every known key must be present, as the const lookups do not allow for a missing one.
  // ReadSettings ensures this by starting from the defaults, CheckSettings by testing for each key
  // first.
  return {
      {"dailyFolder", folderProblem("dailyFolder", settings["dailyFolder"])},
      {"dailyFormat", dailyFormatProblem(settings)},
      {"dailyTemplate", templateProblem(settings["dailyTemplate"])},
      {"templatesFolder",
       folderProblem("templatesFolder", settings["templatesFolder"])},
      {"savedSearches", searchesProblem(settings["savedSearches"])},
  };
}

std::filesystem::path settingsPath(const std::string& root) {
  return std::filesystem::path(root) / kSettingsFile;
}

// What the settings file holds: nothing when there is none, else its JSON,
// "discarded" when it cannot be read, is too large or is no JSON.
std::optional<json> readSettingsFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // The size is taken before reading so that an oversized file is never loaded; exactly 1 MiB
  // still passes.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSettingsFile) return json(json::value_t::discarded);
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    text.resize(size);
    // Cut to what was really read, in case the file became shorter after it was measured. If it
    // could not be opened, the text stays empty and parses as discarded.
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
  }
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

// A new setting needs its default here, its check in problemsOf and its name in the list of
// CheckSettings.
json DefaultSettings() {
  return json{{"dailyFolder", "Journal"},
              {"dailyFormat", "YYYY-MM-DD"},
              {"dailyTemplate", ""},
              {"templatesFolder", "Templates"},
              {"savedSearches", json::array()}};
}

std::string DateFormatProblem(std::string_view format) {
  auto letter = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
  };
  std::string unknown;
  for (size_t i = 0; i < format.size();) {
    // Bracketed text is skipped before letters are looked at. In "[Week] W" the scan jumps past
    // "]", lets the space through and reports only "W".
    if (format[i] == '[') {
      const size_t close = format.find(']', i + 1);
      if (close == std::string_view::npos) return "a \"[\" without \"]\"";
      i = close + 1;
      continue;
    }
    bool token = false;
    // Longer tokens come first, or "YYYY" would be taken as two "YY". "YYYYY" matches "YYYY" and
    // leaves one "Y", which is unknown.
    for (std::string_view t : {"YYYY", "YY", "MM", "M", "DD", "D"}) {
      if (format.substr(i, t.size()) == t) {
        i += t.size();
        token = true;
        break;
      }
    }
    if (token) continue;
    const auto c = static_cast<unsigned char>(format[i]);
    if (letter(c)) {
      // The whole character, for the message.
      size_t len =
          c < 0x80 ? 1 : std::max<size_t>(1, Utf8SequenceAt(format, i));
      if (unknown.find(format.substr(i, len)) == std::string::npos) {
        unknown += format.substr(i, len);
      }
      i += len;
      continue;
    }
    ++i;
  }
  if (unknown.empty()) return "";
  return "unknown letters \"" + unknown +
         "\" (known: YYYY, YY, MM, M, DD, D; other text goes between "
         "[ and ])";
}

FolderSettings ReadSettings(const std::string& root) {
  FolderSettings out{DefaultSettings(), ""};
  std::optional<json> read = readSettingsFile(settingsPath(root));
  if (!read) return out;
  if (!read->is_object()) {
    out.problem = std::string(kSettingsFile) +
                  " is not a JSON object; the defaults are used";
    return out;
  }
  // Values are replaced whole, not merged: a savedSearches list in the file takes the place of the
  // default one. Unknown keys are carried along.
  for (auto& [key, value] : read->items()) out.values[key] = value;
  // All problems are worked out before the first default is put back, so a replacement does not
  // change the verdict on a later key. Only the first problem is told, though each failing key is
  // reset.
  for (const auto& [key, problem] : problemsOf(out.values)) {
    if (problem.empty()) continue;
    if (out.problem.empty()) out.problem = problem + "; the default is used";
    out.values[key] = DefaultSettings()[key];
  }
  return out;
}

std::string CheckSettings(const json& settings) {
  if (!settings.is_object()) return "the settings must be a JSON object";
  for (const char* key : {"dailyFolder", "dailyFormat", "dailyTemplate",
                          "templatesFolder", "savedSearches"}) {
    if (!settings.contains(key)) {
      return std::string("the setting ") + key + " is missing";
    }
  }
  for (const auto& [key, problem] : problemsOf(settings)) {
    if (!problem.empty()) return problem;
  }
  return "";
}

Result<void> WriteSettings(const std::string& root, const json& settings) {
  const auto path = settingsPath(root);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(FileSystemError("create .quirelle", ec.value()));
  }
  // A file that was no JSON is kept beside before it is replaced.
  if (std::optional<json> old = readSettingsFile(path)) {
    // This also covers a file that is too large or unreadable, and valid JSON that is not an
    // object, such as a list. If the rename fails, nothing is written and the old file stays in
    // place.
    if (!old->is_object()) {
      std::filesystem::rename(path, path.parent_path() / "settings.broken.json",
                              ec);
      if (ec) {
        return std::unexpected(
            FileSystemError("keep the broken settings file", ec.value()));
      }
    }
  }
  return writeFileAtomic(path, settings.dump(2) + "\n", WriteMode::kReplace);
}

}  // namespace quirelle
