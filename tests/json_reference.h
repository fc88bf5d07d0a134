// The JSON request reader beside the library it replaced, kept as the
// reference: the unit tests and the fuzz target feed both the same bodies
// and expect the same verdict and the same members.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json_io.h"
#include "text.h"

namespace quirelle::testing {

struct Members {
  std::string id, title, body;
  bool operator==(const Members&) const = default;
};

// The library's reader, with the one difference kept on purpose: a zero
// written with an exponent beyond 308 plus its fraction digits ("0e309",
// "0.0e310") is refused, as the reader in use refuses it before it sees
// the value (no client writes such a number).
class ReferenceSax
    : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;
  bool number_float(double value, const std::string& text) {
    const size_t e = text.find_first_of("eE");
    if (value == 0 && e != std::string::npos && text[e + 1] != '-') {
      const size_t dot = text.find('.');
      const long fraction =
          dot == std::string::npos ? 0 : static_cast<long>(e - dot - 1);
      long exponent = 0;
      for (size_t i = e + 1; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          exponent = std::min(exponent * 10 + (text[i] - '0'), 1L << 40);
        }
      }
      if (exponent > 308 + fraction) return false;
    }
    return json_sax_dom_parser::number_float(value, text);
  }
};

// The reader as it was: the whole body repaired, then one value read by the
// library, then the members looked up in the object.
inline std::optional<Members> referenceRead(std::string text) {
  if (text.empty()) return std::nullopt;
  if (!IsValidUtf8(text)) text = ToValidUtf8(text);
  nlohmann::json value;
  ReferenceSax sax(value, false);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false) &&
         !sax.is_errored();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || (!value.is_object() && !value.is_null())) return std::nullopt;
  Members m;
  if (value.is_null()) return m;
  for (auto [name, target] :
       {std::pair{"id", &m.id}, std::pair{"title", &m.title},
        std::pair{"body", &m.body}}) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  return m;
}

// The reader in use, on the same three members.
inline std::optional<Members> newRead(std::string text) {
  Members m;
  if (!ReadJSONText(text,
                    {{"id", &m.id}, {"title", &m.title}, {"body", &m.body}})) {
    return std::nullopt;
  }
  return m;
}

}  // namespace quirelle::testing
