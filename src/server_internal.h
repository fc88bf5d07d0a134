// Shared pieces of the server's source files: the answer helpers of the
// JSON API and the handlers behind the routes. Not for use outside src/server*.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "markdown.h"
#include "server.h"
#include "store.h"

namespace quirelle {

using ojson = nlohmann::ordered_json;

// The largest JSON request body: a whole note plus room for the other members.
inline constexpr size_t kMaxJSONBody = 8 * 1024 * 1024 + 64 * 1024;

// status, "text/plain; charset=utf-8", text + "\n".
void plainError(HttpResponse& res, int status, std::string_view text);
// 200, "application/json; charset=utf-8", the value + "\n".
void writeJSON(HttpResponse& res, const ojson& value);
// status, the JSON object {"error": text} + "\n".
void writeError(HttpResponse& res, int status, std::string_view text);
// The answer for a store failure.
void storeError(HttpResponse& res, const Error& err);
// POST with a JSON or multipart content type; otherwise answers 405 or 415.
bool onlyPost(HttpResponse& res, const HttpRequest& req);

// One string member of a JSON request and where it goes.
using JSONMember = std::pair<const char*, std::string*>;
// Reads one JSON value of at most kMaxJSONBody bytes into the members
// (missing or null members stay ""); otherwise answers 400 "bad JSON".
bool readJSON(HttpResponse& res, HttpRequest& req,
              std::initializer_list<JSONMember> members);

// The folder part of an identifier: everything before its last "/".
std::string folderOf(std::string_view id);
// The JSON summary of a note, without snippet.
ojson meta(const Note& note);
// The same summary written straight as JSON text, byte for byte what
// dumping meta(note) gives; the fast path of long note lists.
void appendMetaJSON(std::string& out, const Note& note);
// `s` as a JSON string, as the JSON writer would write it (invalid UTF-8 as
// U+FFFD).
void appendJSONString(std::string& out, std::string_view s);

// The handlers; each gets a request that passed the guard.
struct ServerRoutes {
  static void route(Server& s, HttpRequest& req, HttpResponse& res);
  static void guard(Server& s, HttpRequest& req, HttpResponse& res);
  static void handleAuth(Server& s, HttpRequest& req, HttpResponse& res);
  static void requireToken(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiRouter(Server& s, HttpRequest& req, HttpResponse& res);

  static void handleIndex(Server& s, HttpRequest& req, HttpResponse& res);
  static void handleAsset(Server& s, HttpRequest& req, HttpResponse& res);
  static void handleFile(Server& s, HttpRequest& req, HttpResponse& res);

  static Renderer appRenderer(Server& s, std::string_view id);
  static void apiInfo(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiNotes(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiNote(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiRender(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiRename(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiDelete(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiQuit(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiSearch(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiTags(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiExport(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiImport(Server& s, HttpRequest& req, HttpResponse& res);
};

}  // namespace quirelle
