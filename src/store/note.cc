// The note model and identifiers: building a note from its text, titles and
// folders, the rules of valid identifiers and safe file names.
#include "note.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "markdown.h"
#include "text.h"

namespace quirelle {

// ---- Notes ------------------------------------------------------------

uint64_t HashBytes(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes);
}

std::string TitleOf(std::string_view id) {
  size_t slash = id.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? id : id.substr(slash + 1);
  if (name.size() < 3) return std::string(name);
  return std::string(name.substr(0, name.size() - 3));
}

std::string FolderOf(std::string_view id) {
  size_t slash = id.rfind('/');
  return slash == std::string_view::npos ? std::string()
                                         : std::string(id.substr(0, slash));
}

NotePtr BuildNote(std::string id, std::string body, Time mod_time, int64_t size,
                  uint64_t disk_hash) {
  auto note = BuildUnsharedNote(std::move(id), std::move(body), disk_hash);
  note->ModTime = mod_time;
  note->Size = size;
  return note;
}

std::shared_ptr<Note> BuildUnsharedNote(std::string id, std::string body,
                                        uint64_t disk_hash) {
  auto note = std::make_shared<Note>();
  note->Title = TitleOf(id);
  note->ID = std::move(id);
  LinksAndTags lt = ExtractLinksAndTags(body);
  // Exact sizes: the index keeps these lists for every note.
  note->Links = std::move(lt.links);
  note->Links.shrink_to_fit();
  note->Tags = std::move(lt.tags);
  note->Tags.shrink_to_fit();
  // Nearly every text folds character by character into as many bytes
  // (ASCII letters, ß as "ss", Ä, Ё, Σ), each byte where it was; search reads
  // those in place. The others are folded straight into one buffer of the
  // unfolded size, which folding keeps for nearly every text; a text that
  // grows past it (a capital letter whose small form takes more bytes)
  // leaves slack, trimmed here because the index holds every folded text.
  const InPlaceFolding title_folding = FoldingInPlace(note->Title);
  const InPlaceFolding body_folding =
      title_folding.inPlace ? FoldingInPlace(body) : InPlaceFolding{false};
  note->inPlaceFold = title_folding.inPlace && body_folding.inPlace;
  // Search looks for the bytes of other letters only in texts that hold one.
  note->foldsOther = note->inPlaceFold && body_folding.changesOther;
  if (!note->inPlaceFold) {
    note->lower.reserve(note->Title.size() + 1 + body.size());
    FoldAppend(note->lower, note->Title);
    note->lower.push_back('\n');
    FoldAppend(note->lower, body);
    if (note->lower.capacity() - note->lower.size() > 64) {
      note->lower.shrink_to_fit();
    }
  }
  note->Body = std::move(body);
  note->diskHash = disk_hash;
  return note;
}

size_t CutPrefix(std::string_view s, size_t max_chars, size_t max_bytes) {
  size_t pos = 0;
  size_t chars = 0;
  size_t cluster_end = 0;  // the last cluster boundary passed, 0 for none
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  while (pos < s.size()) {
    size_t len;
    auto c = static_cast<utf8proc_int32_t>(DecodeUtf8(s, pos, len));
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, c, &state)) {
      cluster_end = pos;
    }
    if (chars == max_chars || pos + len > max_bytes) {
      return cluster_end > 0 ? cluster_end : pos;
    }
    prev = c;
    pos += len;
    ++chars;
  }
  return pos;
}

std::string FoldedText(const Note& n) {
  if (!n.inPlaceFold) return n.lower;
  std::string text = InPlaceFold(n.Title);
  text.push_back('\n');
  text += InPlaceFold(n.Body);
  return text;
}

NotePtr newNote(std::string id, std::string body, Time mod_time, int64_t size) {
  uint64_t hash = HashBytes(body);
  return BuildNote(std::move(id), std::move(body), mod_time, size, hash);
}

// ---- Identifiers and file names ---------------------------------------

namespace {

// Device names that no part of a path may carry before its first dot.
bool isReserved(std::string_view lower) {
  static constexpr std::array<std::string_view, 22> kReservedNames = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
      "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
      "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  return std::find(kReservedNames.begin(), kReservedNames.end(), lower) !=
         kReservedNames.end();
}

// Whether one part of a path carries a device name before its first dot,
// compared without case and as written (with any blanks): ValidID refuses
// such a part, and SafeFileName never makes one.
bool hasReservedStem(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  return stem.size() <= 4 && isReserved(ToLower(stem));
}

bool isForbiddenInID(char c) {
  return std::strchr("\\:*?\"<>|", c) != nullptr && c != '\0';
}

bool isReplacedInName(char32_t c) {
  return c < 0x80 && c != 0 &&
         std::strchr("/\\:*?\"<>|#[]", static_cast<char>(c)) != nullptr;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F): /files/ refuses
// a name with any of them, and no name needs one.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// `s` without blanks and dots at both ends.
std::string_view trimBlanksAndDots(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool EndsWithMd(std::string_view s) {
  if (s.size() < 3) return false;
  std::string_view end = s.substr(s.size() - 3);
  return end[0] == '.' && (end[1] == 'm' || end[1] == 'M') &&
         (end[2] == 'd' || end[2] == 'D');
}

Result<void> ValidID(std::string_view id) {
  const auto bad = std::unexpected(MakeError(ErrorKind::kBadPath));
  if (id.empty() || id.size() > 400) return bad;
  if (!IsValidUtf8(id)) return bad;
  // Only ASCII letters lower-case to "m" and "d", so the ending can be
  // tested byte by byte.
  if (!EndsWithMd(id)) return bad;
  if (id.front() == '/') return bad;
  for (char c : id) {
    unsigned char b = static_cast<unsigned char>(c);
    if (isForbiddenInID(c) || b < 0x20 || b == 0x7F) return bad;
  }
  // Every part non-empty, not "." or "..", not hidden, no trailing blank or
  // dot: this also means the identifier is in clean form.
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view part = id.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.back() == ' ' ||
        part.back() == '.') {
      return bad;
    }
    if (hasReservedStem(part)) return bad;
    start = end + 1;
  }
  return {};
}

std::string NumberedName(std::string_view stem, int n) {
  std::string out(stem);
  if (n > 1) {
    out.push_back(' ');
    out.append(std::to_string(n));
  }
  return out;
}

namespace {

// A name made from a title keeps at most 120 characters, and leaves room in
// a file name for what may follow it: the number UniqueID adds (at most
// " 9999") and the ".md" ending. A picture's ending (at most five bytes,
// ".jpeg") follows without a number and fits as well.
constexpr size_t kMaxNameChars = 120;
constexpr size_t kMaxNameBytes =
    kMaxFileNameBytes - std::string_view(" 9999.md").size();

// `name` without blanks and dots at both ends, cut to kMaxNameChars and
// kMaxNameBytes.
std::string_view fitName(std::string_view name) {
  std::string_view kept = trimBlanksAndDots(name);
  if (kept.size() > kMaxNameBytes || CountChars(kept) > kMaxNameChars) {
    kept = trimBlanksAndDots(
        kept.substr(0, CutPrefix(kept, kMaxNameChars, kMaxNameBytes)));
  }
  return kept;
}

}  // namespace

std::string SafeFileName(std::string_view title) {
  std::string name;
  std::string_view trimmed = TrimSpace(title);
  for (size_t i = 0; i < trimmed.size();) {
    size_t len;
    char32_t c = DecodeUtf8(trimmed, i, len);
    i += len;
    if (isControl(c)) continue;
    if (isReplacedInName(c)) {
      name.push_back('-');
    } else {
      AppendUtf8(name, c);
    }
  }
  std::string_view kept = fitName(name);
  std::string result =
      kept.empty() ? std::string("Untitled") : std::string(kept);
  // A device name before the first dot makes every identifier with this
  // name invalid, whatever follows it: "-note" goes right after the device
  // name ("con.txt" -> "con-note.txt"), and the name is cut again should
  // that make it too long. The cut keeps the device name with its "-note".
  if (hasReservedStem(result)) {
    result.insert(std::min(result.find('.'), result.size()), "-note");
    result = std::string(fitName(result));
  }
  return result;
}

std::string FitFileName(std::string_view stem, std::string_view ending) {
  std::string name;
  if (stem.size() + ending.size() > kMaxFileNameBytes) {
    const size_t room = kMaxFileNameBytes - ending.size();
    name = stem.substr(0, CutPrefix(stem, stem.size(), room));
  } else {
    name = stem;
  }
  name += ending;
  return name;
}

}  // namespace quirelle
