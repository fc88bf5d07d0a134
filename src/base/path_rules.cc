/*
 * Answers path questions from the text alone, so symbolic links are not resolved.
 */
#include "path_rules.h"

#include "text.h"

namespace quirelle {

bool within(const std::filesystem::path& base,
            const std::filesystem::path& target) {
  std::filesystem::path rel =
      target.lexically_normal().lexically_relative(base.lexically_normal());
  // Empty when no relative path exists, as between an absolute and a relative path.
  if (rel.empty()) return false;
  if (rel == ".") return true;
  if (rel.is_absolute()) return false;
  // Compares a whole element: from "/notes", "/notes/../etc" gives "../etc" and is outside, while
  // "/notes/..a" is inside.
  return *rel.begin() != "..";
}

std::string ExtensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/c" has no ending.
  if (dot == std::string_view::npos ||
      (slash != std::string_view::npos && dot < slash)) {
    return "";
  }
  return AsciiLower(name.substr(dot));
}

const std::map<std::string, std::string, std::less<>>& imageTypes() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
  };
  return types;
}

}  // namespace quirelle
