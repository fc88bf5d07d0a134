// Earlier versions of a note: the list and one version's text. Restoring
// one is no call of its own: the page puts the old text into the editor,
// and the ordinary checked save stores it.
#include "http_parse.h"
#include "server_routes.h"

namespace quirelle {

HistoryState HistoryStateOf(Server& s) {
  std::shared_ptr<History> history = s.store().history();
  HistoryState state;
  state.problem = history ? history->Problem() : s.historyOff;
  state.on = history && state.problem.empty();
  return state;
}

void ServerRoutes::apiHistory(Server& s, HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET") return writeError(res, 405, "GET only");
  std::string id = req.Query("id");
  if (!ValidID(id)) return writeError(res, 400, "bad_path");
  std::shared_ptr<History> history = s.store().history();
  std::vector<Version> versions;
  if (history) {
    // Another program's change or a delete that the store took in already
    // may still wait to be written: the list includes it.
    history->Drain();
    Result<std::vector<Version>> listed = history->List(id);
    if (!listed) return storeError(res, listed.error());
    versions = std::move(*listed);
  }
  JSONWriter w = BeginJSON(res);
  w.BeginObject();
  w.Key("id").String(id);
  const HistoryState state = HistoryStateOf(s);
  w.Key("enabled").Bool(state.on);
  if (!state.problem.empty()) w.Key("problem").String(state.problem);
  w.Key("versions").BeginArray();
  for (const Version& v : versions) {
    w.BeginObject();
    w.Key("id").String(v.id);
    w.Key("version").String(v.name);
    w.Key("time").String(FormatRFC3339(v.time));
    w.Key("size").Int(v.size);
    w.Key("reason").String(v.reason);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  EndJSON(res);
}

void ServerRoutes::apiHistoryVersion(Server& s, HttpRequest& req,
                                     HttpResponse& res) {
  if (req.method != "GET") return writeError(res, 405, "GET only");
  std::shared_ptr<History> history = s.store().history();
  if (!history) return writeError(res, 404, "not_found");
  std::string id = req.Query("id");
  std::string name = req.Query("version");
  Result<std::string> text = history->Read(id, name);
  if (!text) return storeError(res, text.error());
  JSONWriter w = BeginJSON(res);
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("version").String(name);
  w.Key("body").String(*text);
  w.EndObject();
  EndJSON(res);
}

}  // namespace quirelle
