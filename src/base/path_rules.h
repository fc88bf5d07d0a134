// Small rules about paths and file names that every layer shares: whether
// a path lies inside a folder, a name's ending, and which endings are
// pictures. Pure: never touches the disk.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quirelle {

// Whether `target` is `base` itself or lies below it, compared lexically.
bool within(const std::filesystem::path& base,
            const std::filesystem::path& target);

// The ending of a file name or path: from the last "." of its last element
// on, ASCII letters lower-cased (".md", ".png"); "" when that element has
// no ".".
std::string ExtensionOf(std::string_view name);

// The picture extensions (lower case, with the dot) and their media types.
const std::map<std::string, std::string, std::less<>>& imageTypes();

}  // namespace quirelle
