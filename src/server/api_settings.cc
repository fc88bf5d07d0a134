// The folder's settings ("/api/settings"): GET answers them with what was
// wrong with the file, POST takes the whole settings object back, checks it
// and writes it.
#include "folder_settings.h"
#include "json_io.h"
#include "server_routes.h"

namespace quirelle {
namespace {

void answerSettings(HttpResponse& res, const FolderSettings& settings) {
  JSONWriter w = BeginJSON(res);
  w.BeginObject();
  w.Key("settings").Raw(settings.values.dump());
  if (!settings.problem.empty()) w.Key("problem").String(settings.problem);
  w.EndObject();
  EndJSON(res);
}

}  // namespace

void ServerRoutes::apiSettings(Server& s, HttpRequest& req, HttpResponse& res) {
  const std::string& root = s.store().Root();
  if (req.method == "GET") return answerSettings(res, ReadSettings(root));
  if (!onlyPost(res, req)) return;
  std::optional<std::string> body = req.ReadBody(kMaxJSONBody);
  if (!body) return writeError(res, 400, "bad JSON");
  nlohmann::json given = nlohmann::json::parse(*body, nullptr, false);
  if (given.is_discarded()) return writeError(res, 400, "bad JSON");
  if (std::string problem = CheckSettings(given); !problem.empty()) {
    return writeError(res, 400, problem);
  }
  if (Result<void> written = WriteSettings(root, given); !written) {
    return writeError(res, 500, written.error().message);
  }
  answerSettings(res, ReadSettings(root));
}

}  // namespace quirelle
