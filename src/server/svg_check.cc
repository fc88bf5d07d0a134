// A small strict XML reader that only says yes or no: one pass, a stack of
// open elements, and a set of the attribute names of the element at hand.
#include "svg_check.h"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "text.h"

namespace quirelle {
namespace {

class SvgCheck {
 public:
  explicit SvgCheck(std::string_view s) : s_(s) {}

  bool ok() {
    if (!IsValidUtf8(s_)) return false;
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    bool root_seen = false;
    while (true) {
      skipSpace();
      if (i_ == s_.size()) return root_seen;
      if (!at("<")) return false;  // text outside the root element
      if (at("<?")) {
        if (!pi()) return false;
      } else if (at("<!--")) {
        if (!comment()) return false;
      } else if (at("<!")) {
        return false;  // a document type declaration, or worse
      } else {
        if (root_seen) return false;  // a second root element
        if (!element()) return false;
        root_seen = true;
      }
    }
  }

 private:
  bool at(std::string_view t) const { return s_.substr(i_).starts_with(t); }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }
  static bool nameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == ':' || c >= 0x80;
  }
  static bool nameChar(unsigned char c) {
    return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  std::string_view name() {
    size_t start = i_;
    if (i_ >= s_.size() || !nameStart(s_[i_])) return {};
    while (i_ < s_.size() && nameChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // Skips past the next `end`; false when there is none.
  bool skipPast(std::string_view end) {
    size_t e = s_.find(end, i_);
    if (e == std::string_view::npos) return false;
    i_ = e + end.size();
    return true;
  }
  bool pi() {
    i_ += 2;
    if (name().empty()) return false;
    return skipPast("?>");
  }
  bool comment() {
    i_ += 4;
    size_t e = s_.find("--", i_);
    if (e == std::string_view::npos || !s_.substr(e).starts_with("-->")) {
      return false;
    }
    i_ = e + 3;
    return true;
  }
  // A reference after "&": "#123;", "#x1F;" or a predefined entity.
  bool reference() {
    ++i_;
    size_t semi = s_.find(';', i_);
    if (semi == std::string_view::npos || semi - i_ > 10) return false;
    std::string_view ref = s_.substr(i_, semi - i_);
    i_ = semi + 1;
    if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" ||
        ref == "quot") {
      return true;
    }
    if (ref.size() < 2 || ref[0] != '#') return false;
    std::string_view digits = ref.substr(1);
    bool hex = digits[0] == 'x';
    if (hex) digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits) {
      bool ok = (c >= '0' && c <= '9') ||
                (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!ok) return false;
    }
    return true;
  }
  // A start tag with its attributes; `empty` tells a "/>" ending.
  bool startTag(std::string_view& tag, bool& empty) {
    ++i_;  // "<"
    tag = name();
    if (tag.empty()) return false;
    // A set, not a list: one element may carry hundreds of thousands of
    // attributes, and comparing each with all before it took minutes.
    std::unordered_set<std::string_view> seen;
    while (true) {
      size_t before = i_;
      skipSpace();
      if (at("/>")) {
        i_ += 2;
        empty = true;
        return true;
      }
      if (at(">")) {
        ++i_;
        empty = false;
        return true;
      }
      if (i_ == before) return false;  // attributes need space between
      std::string_view attr = name();
      if (attr.empty()) return false;
      if (!seen.insert(attr).second) return false;
      skipSpace();
      if (!at("=")) return false;
      ++i_;
      skipSpace();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
      char quote = s_[i_++];
      while (i_ < s_.size() && s_[i_] != quote) {
        if (s_[i_] == '<') return false;
        if (s_[i_] == '&') {
          if (!reference()) return false;
        } else {
          ++i_;
        }
      }
      if (i_ == s_.size()) return false;
      ++i_;
    }
  }
  // The root element and everything inside it, nesting kept on a stack.
  bool element() {
    std::vector<std::string_view> open;
    std::string_view tag;
    bool empty = false;
    if (!startTag(tag, empty)) return false;
    size_t colon = tag.rfind(':');
    if (tag.substr(colon == std::string_view::npos ? 0 : colon + 1) != "svg") {
      return false;
    }
    if (empty) return true;
    open.push_back(tag);
    while (!open.empty()) {
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '&') {
        if (!reference()) return false;
      } else if (c != '<') {
        if (at("]]>")) return false;
        ++i_;
      } else if (at("</")) {
        i_ += 2;
        if (name() != open.back()) return false;
        skipSpace();
        if (!at(">")) return false;
        ++i_;
        open.pop_back();
      } else if (at("<!--")) {
        if (!comment()) return false;
      } else if (at("<![CDATA[")) {
        i_ += 9;
        if (!skipPast("]]>")) return false;
      } else if (at("<?")) {
        if (!pi()) return false;
      } else if (at("<!")) {
        return false;
      } else {
        if (!startTag(tag, empty)) return false;
        if (!empty) open.push_back(tag);
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsSafeSvg(std::string_view data) { return SvgCheck(data).ok(); }

bool SvgMayRunScript(std::string_view data) {
  const std::string lower = AsciiLower(data);
  if (lower.find("script") != std::string::npos ||
      lower.find("foreignobject") != std::string::npos) {
    return true;
  }
  // An attribute "on...=": after a blank, "on", letters, blanks, "=".
  auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  for (size_t at = lower.find("on"); at != std::string::npos;
       at = lower.find("on", at + 1)) {
    if (at == 0 || !blank(lower[at - 1])) continue;
    size_t i = at + 2;
    while (i < lower.size() && letter(lower[i])) ++i;
    if (i == at + 2) continue;
    while (i < lower.size() && blank(lower[i])) ++i;
    if (i < lower.size() && lower[i] == '=') return true;
  }
  return false;
}

}  // namespace quirelle
