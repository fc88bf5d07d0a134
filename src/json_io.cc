#include "json_io.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "text.h"

namespace quirelle {
namespace {

using json = nlohmann::json;

std::string dumpJSON(const ojson& value) {
  // Invalid UTF-8 in a note becomes U+FFFD instead of failing the answer.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void writeJSON(HttpResponse& res, const ojson& value) {
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = dumpJSON(value) + "\n";
}

void writeError(HttpResponse& res, int status, std::string_view text) {
  ojson err = ojson::object();
  err["error"] = std::string(text);
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = dumpJSON(err) + "\n";
}

bool readJSON(HttpResponse& res, HttpRequest& req,
              std::initializer_list<JSONMember> members) {
  std::optional<std::string> body = req.ReadBody(kMaxJSONBody);
  if (!body || body->empty()) {
    writeError(res, 400, "bad JSON");
    return false;
  }
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing.
  if (!IsValidUtf8(*body)) *body = ToValidUtf8(*body);
  json value;
  nlohmann::detail::json_sax_dom_parser<json> sax(value, false);
  bool ok = false;
  try {
    // One value; whatever follows it is not examined.
    ok = json::sax_parse(*body, &sax, json::input_format_t::json,
                         /*strict=*/false) &&
         !sax.is_errored();
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok && !value.is_object() && !value.is_null()) ok = false;
  if (ok && value.is_object()) {
    for (const auto& [name, target] : members) {
      auto it = value.find(name);
      if (it == value.end() || it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
        break;
      }
      *target = it->get<std::string>();
    }
  }
  if (!ok) {
    writeError(res, 400, "bad JSON");
    return false;
  }
  return true;
}

namespace {

// The length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) {
    return i + k < s.size() && (b(k) & 0xC0) == 0x80;
  };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  size_t mark = out.size();
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceAt(s, i);
      if (n == 0) {
        // Rare: let the JSON writer choose the replacements.
        out.resize(mark);
        out += dumpJSON(ojson(std::string(s)));
        return;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        AppendHex(out, c, HexCase::kLower);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace quirelle
