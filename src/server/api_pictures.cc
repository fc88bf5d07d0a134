// The upload endpoints: "/api/picture" stores one uploaded picture (pasted
// or dropped into the editor) in the folder of the note it belongs to, so
// that the note links it by its bare file name; its content must be what its
// ending says. "/api/attachment" does the same for a file of any other kind
// (a note's own ending excepted), which the page only ever offers as a
// download. Nothing is ever replaced.
#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "multipart.h"
#include "server_routes.h"
#include "svg_check.h"
#include "text.h"

namespace quirelle {
namespace {

// The largest request body: one picture of maxNoteSize bytes with room for
// the form's boundaries, part headers and the note field.
constexpr int64_t kMaxPictureBody = maxNoteSize + 64 * 1024;

bool startsWith(std::string_view data, std::string_view magic) {
  return data.substr(0, magic.size()) == magic;
}

// Whether the content's leading bytes (or, for SVG, the whole text) are
// those of the picture type its ending names. `ext` is lower case.
bool contentMatches(std::string_view ext, std::string_view data) {
  if (ext == ".png") return startsWith(data, "\x89PNG\r\n\x1A\n");
  if (ext == ".jpg" || ext == ".jpeg") return startsWith(data, "\xFF\xD8\xFF");
  if (ext == ".gif") {
    return startsWith(data, "GIF87a") || startsWith(data, "GIF89a");
  }
  if (ext == ".webp") {
    return data.size() >= 12 && startsWith(data, "RIFF") &&
           data.substr(8, 4) == "WEBP";
  }
  if (ext == ".avif") {
    // An ISO media file whose "ftyp" box names the AVIF brand, as its
    // major brand or among the compatible ones.
    if (data.size() < 16 || data.substr(4, 4) != "ftyp") return false;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
    size_t box = size_t{byte(0)} << 24 | size_t{byte(1)} << 16 |
                 size_t{byte(2)} << 8 | size_t{byte(3)};
    if (box < 16 || box > data.size()) return false;
    for (size_t k = 8; k + 4 <= box; k += 4) {
      if (k == 12) continue;  // the minor version, not a brand
      std::string_view brand = data.substr(k, 4);
      if (brand == "avif" || brand == "avis") return true;
    }
    return false;
  }
  if (ext == ".svg") return IsSafeSvg(data);
  return false;
}

// "Pasted 2026-12-15 101500": the name of a picture that came without one.
std::string pastedName() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[48];
  std::snprintf(buf, sizeof buf, "Pasted %04d-%02d-%02d %02d%02d%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

// The ending an attachment keeps: a "." and one to sixteen ASCII letters
// and digits, as written; anything else is part of the name.
std::string attachmentEnding(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ending = name.substr(dot);
  if (ending.size() < 2 || ending.size() > 17) return "";
  for (char c : ending.substr(1)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z');
    if (!alnum) return "";
  }
  return std::string(ending);
}

enum class UploadKind { kPicture, kAttachment };

void storeUpload(Server& s, HttpRequest& req, HttpResponse& res,
                 UploadKind kind) {
  if (!onlyPost(res, req)) return;
  MultipartLimits limits;
  limits.maxBody = kMaxPictureBody;
  limits.maxMemory = kMaxPictureBody;
  limits.maxParts = 16;
  BodySource source = RequestBodySource(req);
  auto form =
      ParseMultipart(req.Header("Content-Type").value_or(""), source, limits);
  if (!form) {
    if (form.error().kind == ErrorKind::kOverLimit) {
      return writeError(res, 413, "too_large");
    }
    return writeError(res, 400, "bad upload");
  }

  const MultipartPart* file = nullptr;
  std::string note_id;
  bool pasted = false;
  for (const MultipartPart& part : (*form)->parts) {
    if (part.name() == "file" && part.isFile() && file == nullptr) {
      file = &part;
    } else if (part.name() == "note" && !part.isFile()) {
      note_id = part.Read(4096).value_or("");
    } else if (part.name() == "pasted" && !part.isFile()) {
      pasted = part.Read(8).value_or("") == "1";
    }
  }
  if (file == nullptr) return writeError(res, 400, "no file");
  // The picture goes into the folder of an existing note.
  Result<NotePtr> note = s.store().Get(note_id);
  if (!note) return storeError(res, note.error());

  const std::string& upload = file->fileName();
  std::string ext;
  if (kind == UploadKind::kPicture) {
    size_t dot = upload.rfind('.');
    ext = dot == std::string::npos
              ? ""
              : ToLower(std::string_view(upload).substr(dot));
    if (!imageTypes().contains(ext)) return writeError(res, 400, "bad_type");
  } else {
    // A Markdown file would be a note: notes come in through the import.
    if (EndsWithMd(upload)) return writeError(res, 400, "is_note");
    ext = attachmentEnding(upload);
  }
  Result<std::string> data = file->Read(maxNoteSize);
  if (!data) {
    if (data.error().kind == ErrorKind::kOverLimit) {
      return writeError(res, 413, "too_large");
    }
    return writeError(res, 500, data.error().message);
  }
  if (kind == UploadKind::kPicture && !contentMatches(ext, *data)) {
    return writeError(res, 400, "bad_content");
  }

  std::string stem = upload.substr(0, upload.size() - ext.size());
  stem = pasted || TrimSpace(stem).empty() ? pastedName() : SafeFileName(stem);
  std::string folder = FolderOf((*note)->ID);
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    std::string name = FitFileName(NumberedName(stem, n), ext);
    std::string rel = folder.empty() ? name : folder + "/" + name;
    // The identifier rules and the inside-the-folder test (also through
    // links) apply to the picture as to a note of the same name.
    std::string as_note = rel.substr(0, rel.size() - ext.size()) + ".md";
    Result<std::string> note_path = s.store().fullPath(as_note);
    if (!note_path) return writeError(res, 400, "bad_path");
    std::string abs = note_path->substr(0, note_path->size() - 3) + ext;
    // Exclusive creation: a name taken before or during the write moves on
    // to the next number, so two uploads of one name both keep their file.
    Result<void> written = writeFileAtomic(abs, *data, WriteMode::kCreateOnly);
    if (written) {
      JSONWriter w = BeginJSON(res);
      w.BeginObject();
      w.Key("path").String(rel);
      w.Key("name").String(name);
      w.EndObject();
      EndJSON(res);
      return;
    }
    if (written.error().kind != ErrorKind::kExists) {
      return writeError(res, 500, written.error().message);
    }
  }
  writeError(res, 500, "no free file name");
}

}  // namespace

void ServerRoutes::apiPicture(Server& s, HttpRequest& req, HttpResponse& res) {
  storeUpload(s, req, res, UploadKind::kPicture);
}

void ServerRoutes::apiAttachment(Server& s, HttpRequest& req,
                                 HttpResponse& res) {
  storeUpload(s, req, res, UploadKind::kAttachment);
}

}  // namespace quirelle
