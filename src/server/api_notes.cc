// The JSON API: answer helpers, the note summary, the renderer for the
// browser and the endpoints that read and change single notes, and quit.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "http_parse.h"
#include "large_buffer.h"
#include "markdown.h"
#include "server_routes.h"
#include "text.h"
#include "version.h"

namespace quirelle {

namespace {

// Notes at least this long are rendered beside the writing of the answer.
constexpr size_t kRenderAside = 256 << 10;

}  // namespace

void PlainError(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
}

void storeError(HttpResponse& res, const Error& err) {
  switch (err.kind) {
    case ErrorKind::kBadPath:
      return writeError(res, 400, "bad_path");
    case ErrorKind::kNotFound:
      return writeError(res, 404, "not_found");
    case ErrorKind::kConflict:
      return writeError(res, 409, "conflict");
    case ErrorKind::kExists:
      return writeError(res, 409, "exists");
    case ErrorKind::kTooLarge:
      return writeError(res, 413, "too_large");
    default:
      break;
  }
  writeError(res, 500, err.message);
}

bool onlyPost(HttpResponse& res, const HttpRequest& req) {
  if (req.method != "POST") {
    writeError(res, 405, "POST only");
    return false;
  }
  std::string_view type = req.Header("Content-Type").value_or("");
  if (!type.starts_with("application/json") &&
      !type.starts_with("multipart/form-data")) {
    writeError(res, 415, "unsupported content type");
    return false;
  }
  return true;
}

void WriteMeta(JSONWriter& w, const Note& note, std::string_view snippet) {
  w.BeginObject();
  w.Key("id").String(note.ID);
  w.Key("title").String(note.Title);
  w.Key("folder").String(FolderOf(note.ID));
  w.Key("mtime").String(FormatRFC3339(note.ModTime));
  w.Key("size").Int(note.Size);
  w.Key("tags").BeginArray();
  for (const std::string& t : note.Tags) w.String(t);
  w.EndArray();
  if (!snippet.empty()) w.Key("snippet").String(snippet);
  w.EndObject();
}

void AppendMetaJSON(std::string& out, const Note& note) {
  JSONWriter w(out);
  WriteMeta(w, note);
}

Renderer ServerRoutes::appRenderer(Server& s, std::string_view id) {
  Renderer r;
  r.Dir = FolderOf(id);
  Store* store = &s.store();
  r.Resolve = [store](const std::string& target) {
    NotePtr n = store->Resolve(target);
    if (!n) return std::make_pair(std::string(), false);
    return std::make_pair(n->ID, true);
  };
  r.NoteHref = [](const std::string& note_id, const std::string& heading) {
    std::string href = "#/note/" + EscapeSegment(note_id);
    if (!heading.empty()) href += "/" + EscapeSegment(Slug(heading));
    return href;
  };
  r.MissingHref = [](const std::string& target) {
    return "#/new/" + EscapeSegment(target);
  };
  r.TagHref = [](const std::string& tag) {
    return "#/tag/" + EscapeSegment(tag);
  };
  r.FileSrc = [](const std::string& path) {
    std::string src = "/files/";
    size_t pos = 0;
    while (true) {
      size_t slash = path.find('/', pos);
      src += EscapeSegment(std::string_view(path).substr(pos, slash - pos));
      if (slash == std::string::npos) break;
      src += '/';
      pos = slash + 1;
    }
    return src;
  };
  return r;
}

void ServerRoutes::apiInfo(Server& s, HttpRequest&, HttpResponse& res) {
  JSONWriter w = BeginJSON(res);
  w.BeginObject();
  w.Key("version").String(kVersion);
  w.Key("date").String(kBuildDate);
  w.Key("dir").String(s.store().Root());
  w.Key("notes").Uint(s.store().Sorted().notes->size());
  // Whether earlier versions are kept, and why not when they are not.
  const HistoryState history = HistoryStateOf(s);
  w.Key("history").Bool(history.on);
  if (!history.problem.empty()) {
    w.Key("historyProblem").String(history.problem);
  }
  w.EndObject();
  EndJSON(res);
}

void ServerRoutes::apiNotes(Server& s, HttpRequest&, HttpResponse& res) {
  Store::Listing listing = s.store().Sorted();
  std::shared_ptr<const std::string> body =
      s.notesAnswer_.Find(listing.generation);
  if (!body) {
    // Tens of thousands of notes: written directly rather than through a
    // JSON tree, with the same bytes as a result.
    const std::vector<NotePtr>& notes = *listing.notes;
    auto text = std::make_shared<std::string>("[");
    text->reserve(notes.size() * 300 + 2);
    for (size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) *text += ',';
      AppendMetaJSON(*text, *notes[i]);
    }
    *text += "]\n";
    body = text;
    s.notesAnswer_.Offer(listing.generation, body);
  }
  AnswerSharedJSON(res, std::move(body));
}

namespace {

// The list answer for notes[0, count): the generation, the number of all
// notes, and two arrays in the list's order (newest first): identifiers, and
// modification times in whole seconds since 1970.
std::string listAnswer(const Store::Listing& listing, size_t count) {
  const std::vector<NotePtr>& notes = *listing.notes;
  std::string out;
  out.reserve(count * 48 + 64);
  JSONWriter w(out);
  w.BeginObject();
  w.Key("generation").Uint(listing.generation);
  w.Key("total").Uint(notes.size());
  w.Key("ids").BeginArray();
  for (size_t i = 0; i < count; ++i) w.String(notes[i]->ID);
  w.EndArray();
  w.Key("times").BeginArray();
  for (size_t i = 0; i < count; ++i) {
    w.Int(std::chrono::floor<std::chrono::seconds>(notes[i]->ModTime)
              .time_since_epoch()
              .count());
  }
  w.EndArray();
  w.EndObject();
  out += '\n';
  return out;
}

}  // namespace

void ServerRoutes::apiList(Server& s, HttpRequest& req, HttpResponse& res) {
  Store::Listing listing = s.store().Sorted();
  const size_t total = listing.notes->size();
  const std::string first_text = req.Query("first");
  if (!first_text.empty()) {
    std::optional<uint64_t> first = ParseDecimal(first_text);
    if (!first) return writeError(res, 400, "first must be a whole number");
    const size_t count = static_cast<size_t>(std::min<uint64_t>(*first, total));
    if (count < total) {
      return AnswerSharedJSON(
          res, std::make_shared<const std::string>(listAnswer(listing, count)));
    }
  }
  std::shared_ptr<const std::string> body =
      s.listAnswer_.Find(listing.generation);
  if (!body) {
    body = std::make_shared<const std::string>(listAnswer(listing, total));
    s.listAnswer_.Offer(listing.generation, body);
  }
  AnswerSharedJSON(res, std::move(body));
}

void ServerRoutes::apiNote(Server& s, HttpRequest& req, HttpResponse& res) {
  if (req.method == "GET") {
    std::string id = req.Query("id");
    Result<NotePtr> note = s.store().Get(id);
    if (!note) return storeError(res, note.error());
    const Note& n = **note;
    // A large note is rendered on a thread of its own while its text is
    // escaped into the answer.
    std::string html;
    std::exception_ptr render_failure;
    Renderer renderer = appRenderer(s, n.ID);
    std::jthread render;
    if (n.Body.size() >= kRenderAside) {
      try {
        render = std::jthread([&] {
          try {
            html = renderer.Render(n.Body);
          } catch (...) {
            render_failure = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread to spare: rendered below.
      }
    }
    std::vector<NotePtr> backlinks = s.store().Backlinks(n.ID);
    JSONWriter w = BeginJSON(res);
    // The text and its escapes, and room for HTML about twice as long; the
    // HTML is seldom longer.
    size_t text_room = n.Body.size() + n.Body.size() / 8;
    ReserveLarge(res.body,
                 text_room + 2 * n.Body.size() + 512 * (backlinks.size() + 2));
    w.BeginObject();
    w.Key("note");
    WriteMeta(w, n);
    w.Key("body").String(n.Body);
    if (render.joinable()) {
      render.join();
      if (render_failure) std::rethrow_exception(render_failure);
    } else {
      html = renderer.Render(n.Body);
    }
    res.body.reserve(res.body.size() + html.size() + html.size() / 4 +
                     512 * (backlinks.size() + 1));
    w.Key("html").String(html);
    std::string().swap(html);  // not needed while the answer is sent
    w.Key("backlinks").BeginArray();
    for (const NotePtr& b : backlinks) WriteMeta(w, *b);
    w.EndArray().EndObject();
    return EndJSON(res);
  }
  if (req.method != "POST") return writeError(res, 405, "GET or POST");
  if (!onlyPost(res, req)) return;
  std::string id, title, folder, body, mtime, restore, keep;
  if (!readJSON(res, req,
                {{"id", &id},
                 {"title", &title},
                 {"folder", &folder},
                 {"body", &body},
                 {"mtime", &mtime},
                 {"restore", &restore},
                 {"keep", &keep}})) {
    return;
  }
  Result<NotePtr> saved;
  if (!id.empty() && !restore.empty()) {
    // The page puts back a note whose file went away: never over a file.
    saved = s.store().Restore(id, std::move(body));
  } else if (!id.empty()) {
    std::optional<Time> expected;
    if (!mtime.empty()) {
      expected = ParseRFC3339(mtime);
      if (!expected) return writeError(res, 400, "bad mtime");
    }
    // The page put an earlier version back: what it replaces is kept too,
    // however recently the last version was.
    if (!keep.empty()) {
      if (std::shared_ptr<History> history = s.store().history()) {
        history->KeepNextSave(id);
      }
    }
    saved = s.store().Save(id, std::move(body), expected);
  } else {
    if (!folder.empty() && !ValidID(folder + "/x.md")) {
      return writeError(res, 400, "bad_path");
    }
    // Create never replaces a file, so two creations at once give two notes.
    saved = s.store().Create(folder, title, body);
  }
  if (!saved) return storeError(res, saved.error());
  JSONWriter w = BeginJSON(res);
  w.BeginObject().Key("note");
  WriteMeta(w, **saved);
  w.EndObject();
  EndJSON(res);
}

void ServerRoutes::apiRender(Server& s, HttpRequest& req, HttpResponse& res) {
  if (!onlyPost(res, req)) return;
  std::string id, body;
  if (!readJSON(res, req, {{"id", &id}, {"body", &body}})) return;
  if (!id.empty() && !ValidID(id)) return writeError(res, 400, "bad_path");
  // The note's text is not needed once rendered: give its memory back
  // before the answer is written.
  std::string html = appRenderer(s, id).Render(body);
  std::string().swap(body);
  JSONWriter w = BeginJSON(res);
  res.body.reserve(html.size() + html.size() / 4 + 16);
  w.BeginObject().Key("html").String(html).EndObject();
  EndJSON(res);
}

void ServerRoutes::apiRename(Server& s, HttpRequest& req, HttpResponse& res) {
  if (!onlyPost(res, req)) return;
  std::string id, title;
  if (!readJSON(res, req, {{"id", &id}, {"title", &title}})) return;
  Result<Store::Renamed> renamed = s.store().Rename(id, title);
  if (!renamed) return storeError(res, renamed.error());
  JSONWriter w = BeginJSON(res);
  w.BeginObject().Key("id").String(renamed->newID);
  w.Key("updated").BeginArray();
  for (const std::string& u : renamed->updated) w.String(u);
  w.EndArray().EndObject();
  EndJSON(res);
}

void ServerRoutes::apiDelete(Server& s, HttpRequest& req, HttpResponse& res) {
  if (!onlyPost(res, req)) return;
  std::string id;
  if (!readJSON(res, req, {{"id", &id}})) return;
  Result<void> deleted = s.store().Delete(id);
  if (!deleted) return storeError(res, deleted.error());
  BeginJSON(res).BeginObject().Key("ok").Bool(true).EndObject();
  EndJSON(res);
}

void ServerRoutes::apiQuit(Server& s, HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return writeError(res, 405, "POST only");
  BeginJSON(res).BeginObject().Key("ok").Bool(true).EndObject();
  EndJSON(res);
  // The answer goes out first; the shutdown follows on a thread of its own.
  res.keepAlive = false;
  res.Finish();
  if (s.quitting_.exchange(true)) return;  // a repeated quit changes nothing
  auto delay = s.quitDelay;
  OneShot* quit = &s.quit();
  std::thread([quit, delay] {
    std::this_thread::sleep_for(delay);
    quit->Raise();
  }).detach();
}

}  // namespace quirelle
