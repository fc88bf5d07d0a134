// The picture endpoint: "/api/picture" stores one uploaded picture (pasted
// or dropped into the editor) in the folder of the note it belongs to, so
// that the note links it by its bare file name. The content must be what its
// ending says; nothing is ever replaced.
#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "multipart.h"
#include "server_routes.h"
#include "text.h"

namespace quirelle {
namespace {

// The largest request body: one picture of maxNoteSize bytes with room for
// the form's boundaries, part headers and the note field.
constexpr int64_t kMaxPictureBody = maxNoteSize + 64 * 1024;
// How far a taken name is numbered before giving up.
constexpr int kMaxNumber = 10000;

bool startsWith(std::string_view data, std::string_view magic) {
  return data.substr(0, magic.size()) == magic;
}

// ---- SVG: a small strict well-formedness check ---------------------------
//
// Accepts one XML document whose root element is "svg" (with or without a
// prefix): elements properly nested with matching end tags, attributes
// quoted and unique within their element, character references and the five
// predefined entities only, comments, CDATA sections and processing
// instructions. A document type declaration is refused outright, so no
// entity is ever defined, internal or external.
class SvgCheck {
 public:
  explicit SvgCheck(std::string_view s) : s_(s) {}

  bool ok() {
    if (!IsValidUtf8(s_)) return false;
    if (startsWith(s_, "\xEF\xBB\xBF")) i_ = 3;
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
  if (ext == ".svg") return SvgCheck(data).ok();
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

}  // namespace

void ServerRoutes::apiPicture(Server& s, HttpRequest& req, HttpResponse& res) {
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
  size_t dot = upload.rfind('.');
  std::string ext = dot == std::string::npos
                        ? ""
                        : ToLower(std::string_view(upload).substr(dot));
  if (!imageTypes().contains(ext)) return writeError(res, 400, "bad_type");
  Result<std::string> data = file->Read(maxNoteSize);
  if (!data) {
    if (data.error().kind == ErrorKind::kOverLimit) {
      return writeError(res, 413, "too_large");
    }
    return writeError(res, 500, data.error().message);
  }
  if (!contentMatches(ext, *data)) return writeError(res, 400, "bad_content");

  std::string stem = upload.substr(0, dot);
  stem = pasted || TrimSpace(stem).empty() ? pastedName() : SafeFileName(stem);
  std::string folder = FolderOf((*note)->ID);
  for (int n = 1; n <= kMaxNumber; ++n) {
    std::string numbered = n == 1 ? stem : stem + " " + std::to_string(n);
    std::string name = FitFileName(numbered, ext);
    std::string rel = folder.empty() ? name : folder + "/" + name;
    // The identifier rules and the inside-the-folder test (also through
    // links) apply to the picture as to a note of the same name.
    std::string as_note = rel.substr(0, rel.size() - ext.size()) + ".md";
    Result<std::string> note_path = s.store().fullPath(as_note);
    if (!note_path) return writeError(res, 400, "bad_path");
    std::string abs = note_path->substr(0, note_path->size() - 3) + ext;
    // Exclusive creation: a name taken before or during the write moves on
    // to the next number, so two uploads of one name both keep their file.
    Result<void> written = WriteFileAtomic(abs, *data, WriteMode::kCreateOnly);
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

}  // namespace quirelle
