// The settings that travel with the notes: one small JSON file in a hidden
// folder of the notes folder (".quirelle/settings.json"), so that a synced or
// copied folder keeps them. Where daily notes live and how they are named,
// which template they start from, where templates live, and the saved
// searches. Keys this version does not know are kept as they are.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.h"

namespace quirelle {

// The settings file, relative to the notes folder.
inline constexpr std::string_view kSettingsFile = ".quirelle/settings.json";

// The settings of a folder without a settings file.
nlohmann::json DefaultSettings();

// The settings as read, and what was wrong with the file ("" when nothing).
struct FolderSettings {
  nlohmann::json values;  // an object: every known key, and the unknown ones
  std::string problem;
};

// Reads the folder's settings. No file: the defaults. A file that is no JSON
// object: the defaults, and the problem said. A known key of the wrong type
// or value: its default, and the problem said; the other keys as read.
FolderSettings ReadSettings(const std::string& root);

// What is wrong with settings the page sends (an object holding every known
// key, unknown ones too), as a sentence; "" when nothing.
std::string CheckSettings(const nlohmann::json& settings);

// Writes checked settings, through a temporary file and a rename. A file
// that was no JSON is first kept beside as "settings.broken.json" (an
// earlier one of that name is replaced), so that nothing of it is lost.
Result<void> WriteSettings(const std::string& root,
                           const nlohmann::json& settings);

// The problem with a date format, "" when none: the format may hold the
// letters of YYYY, YY, MM, M, DD and D, and any other text only between
// square brackets ("[Week] W" is refused, "[Week]" is fine).
std::string DateFormatProblem(std::string_view format);

}  // namespace quirelle
