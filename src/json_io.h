// JSON in and out of the API: reading a request body into string members
// and writing answers. Every JSON answer is written through here.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "http.h"

namespace quirelle {

using ojson = nlohmann::ordered_json;

// The largest JSON request body: a whole note plus room for the other members.
inline constexpr size_t kMaxJSONBody = 8 * 1024 * 1024 + 64 * 1024;

// 200, "application/json; charset=utf-8", the value + "\n".
void writeJSON(HttpResponse& res, const ojson& value);
// status, the JSON object {"error": text} + "\n".
void writeError(HttpResponse& res, int status, std::string_view text);

// One string member of a JSON request and where it goes.
using JSONMember = std::pair<const char*, std::string*>;
// Reads one JSON value of at most kMaxJSONBody bytes into the members
// (missing or null members stay ""); otherwise answers 400 "bad JSON".
bool readJSON(HttpResponse& res, HttpRequest& req,
              std::initializer_list<JSONMember> members);

// `s` as a JSON string, as the JSON writer would write it (invalid UTF-8 as
// U+FFFD).
void appendJSONString(std::string& out, std::string_view s);

}  // namespace quirelle
