// The handlers behind the server's routes and the answer helpers they
// share. Internal to the server's source files (server*.cc, api_*.cc).
#pragma once

#include <string>
#include <string_view>

#include "json_io.h"
#include "markdown.h"
#include "multipart.h"
#include "server.h"
#include "store.h"

namespace quirelle {

// status, "text/plain; charset=utf-8", text + "\n".
void PlainError(HttpResponse& res, int status, std::string_view text);
// The answer for a store failure.
void storeError(HttpResponse& res, const Error& err);
// POST with a JSON or multipart content type; otherwise answers 405 or 415.
bool onlyPost(HttpResponse& res, const HttpRequest& req);

// The JSON summary of a note (noteMeta) as the next value of `w`; the
// snippet member only when `snippet` is not empty.
void WriteMeta(JSONWriter& w, const Note& note, std::string_view snippet = {});
// The same summary at the end of `out`.
void AppendMetaJSON(std::string& out, const Note& note);

// Whether earlier versions of notes are kept, and why not when they are
// not for a reason (the history failed, or could not start); "" when they
// are kept or were turned off on purpose.
struct HistoryState {
  bool on = false;
  std::string problem;
};
HistoryState HistoryStateOf(Server& s);

// The request's body as the multipart reader takes it; a body cut off
// reads as a kDisconnected error.
BodySource RequestBodySource(HttpRequest& req);

// The handlers; each gets a request that passed the guard.
struct ServerRoutes {
  static void route(Server& s, HttpRequest& req, HttpResponse& res);
  static void guard(Server& s, HttpRequest& req, HttpResponse& res);
  static void handleAuth(Server& s, HttpRequest& req, HttpResponse& res);
  static void requireToken(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiRouter(Server& s, HttpRequest& req, HttpResponse& res);

  static void handleIndex(Server& s, HttpRequest& req, HttpResponse& res);
  static void handleAsset(Server& s, HttpRequest& req, HttpResponse& res);
  static void handleFavicon(Server& s, HttpRequest& req, HttpResponse& res);
  static void handleFile(Server& s, HttpRequest& req, HttpResponse& res);

  static Renderer appRenderer(Server& s, std::string_view id);
  static void apiInfo(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiNotes(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiList(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiNote(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiRender(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiRename(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiDelete(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiQuit(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiSearch(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiTags(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiGraph(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiExport(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiImport(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiChanges(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiPicture(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiAttachment(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiSettings(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiHistory(Server& s, HttpRequest& req, HttpResponse& res);
  static void apiHistoryVersion(Server& s, HttpRequest& req, HttpResponse& res);
};

}  // namespace quirelle
