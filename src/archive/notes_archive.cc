#include "notes_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "markdown.h"
#include "text.h"
#include "version.h"

namespace quirelle {

namespace {

// A picture extension (lower-cased, with its "."), by the renderer's table.
bool isImageExt(std::string_view ext) { return imageTypes().contains(ext); }

// The endings of files imported as notes.
bool isTextExt(std::string_view ext) {
  return ext == ".md" || ext == ".markdown" || ext == ".txt";
}

std::unexpected<Error> archiveError(std::string_view what,
                                    std::string_view detail,
                                    ErrorKind kind = ErrorKind::kArchive) {
  std::string msg(what);
  msg += ": ";
  msg += detail.empty() ? std::string_view("archive error") : detail;
  return std::unexpected(Error{kind, std::move(msg)});
}

// ---- ZIP writer ----------------------------------------------------------

// A ZIP writer streaming into an ArchiveSink through libarchive: Deflate,
// UTF-8 names (general-purpose bit 11), DOS time plus the extended-timestamp
// field 0x5455, data descriptors, the central directory at the end.
class ZipWriter {
 public:
  explicit ZipWriter(const ArchiveSink& sink) : sink_(sink) {}
  // Without an explicit Close the archive is abandoned: nothing more
  // reaches the sink, so a failed export never ends in a central directory
  // that makes it look whole.
  ~ZipWriter() {
    sinkFailed_ = true;
    if (a_ != nullptr) archive_write_free(a_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<void> Open() {
    a_ = archive_write_new();
    if (a_ == nullptr) return archiveError("zip", "out of memory");
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
        archive_write_set_options(a_, "hdrcharset=UTF-8") != ARCHIVE_OK ||
        // Hand every byte to the sink at once: no 10 KiB blocks, no padding.
        archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK) {
      return fail("zip setup");
    }
    if (archive_write_open2(a_, this, nullptr, &ZipWriter::writeCallback,
                            nullptr, nullptr) != ARCHIVE_OK) {
      return fail("zip open");
    }
    return {};
  }

  // Adds one file entry holding exactly `data`.
  Result<void> Add(std::string_view name, const timespec& mtime,
                   std::string_view data) {
    if (auto r = Begin(name, mtime, data.size()); !r) return r;
    if (auto r = Write(name, data); !r) return r;
    return Finish(name);
  }

  // An entry written in pieces: Begin with its exact size, Write the
  // pieces, then Finish. Lets a large entry be made without holding it.
  Result<void> Begin(std::string_view name, const timespec& mtime,
                     size_t size) {
    archive_entry* e = archive_entry_new();
    if (e == nullptr) return archiveError("zip entry", "out of memory");
    archive_entry_set_pathname_utf8(e, std::string(name).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, mtime.tv_sec, mtime.tv_nsec);
    int r = archive_write_header(a_, e);
    archive_entry_free(e);
    if (r != ARCHIVE_OK) return fail("zip entry " + std::string(name));
    return {};
  }

  Result<void> Write(std::string_view name, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min<size_t>(data.size() - off, 1 << 16);
      la_ssize_t w = archive_write_data(a_, data.data() + off, n);
      if (w <= 0) return fail("zip data " + std::string(name));
      off += static_cast<size_t>(w);
    }
    return {};
  }

  Result<void> Finish(std::string_view name) {
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) {
      return fail("zip entry " + std::string(name));
    }
    return {};
  }

  // Writes the central directory.
  Result<void> Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return fail("zip close");
    return {};
  }

 private:
  static la_ssize_t writeCallback(archive* a, void* ctx, const void* buf,
                                  size_t n) {
    auto* self = static_cast<ZipWriter*>(ctx);
    if (self->sinkFailed_ ||
        !self->sink_(std::string_view(static_cast<const char*>(buf), n))) {
      self->sinkFailed_ = true;
      archive_set_error(a, EPIPE, "the receiver went away");
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  std::unexpected<Error> fail(std::string_view what) {
    if (sinkFailed_) {
      return archiveError(what, "the receiver went away",
                          ErrorKind::kDisconnected);
    }
    const char* msg = archive_error_string(a_);
    return archiveError(what, msg != nullptr ? msg : "");
  }

  const ArchiveSink& sink_;
  archive* a_ = nullptr;
  bool sinkFailed_ = false;
};

// ---- Folder walk ---------------------------------------------------------

// Calls `visit(rel, abs)` for every regular file below `root` whose name
// does not begin with ".", in byte order of the names within each folder,
// a folder's contents right after the folder. Hidden folders are not
// entered, links are not followed, unreadable folders are passed over, and
// names that are not UTF-8 are left out (they cannot be entry names). Stops
// at the first error `visit` returns.
template <typename Visit>
Result<void> walkFiles(const std::string& root, Visit& visit) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  Result<void> result;
  FolderVisitor visitor;
  visitor.sorted = true;
  visitor.folder = [](const WalkEntry& entry) {
    return IsValidUtf8(entry.name) ? WalkNext::kGoOn : WalkNext::kSkip;
  };
  visitor.file = [&](WalkEntry& entry) {
    if (!IsValidUtf8(entry.name)) return WalkNext::kGoOn;
    result = visit(entry.rel, root + "/" + entry.rel);
    return result ? WalkNext::kGoOn : WalkNext::kStop;
  };
  WalkFolder(fd, "", visitor);
  return result;
}

// The largest file beside the notes (a picture, an attachment) that the
// exports carry; each is read whole into memory.
constexpr off_t kMaxCarriedFile = 64 * 1024 * 1024;

// Whether the exports carry the file at `path` beside the notes: a regular
// file of at most kMaxCarriedFile bytes.
bool carried(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size <= kMaxCarriedFile;
}

// Reads the whole regular file at `path` into `out` without following a
// final link; false when it cannot be opened, is no regular file or cannot
// be read. `mtime` gets the modification time of exactly what was read.
bool readRegularFile(const std::string& path, std::string& out,
                     timespec& mtime) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  mtime = st.st_mtim;
  out.clear();
  try {
    out.resize(static_cast<size_t>(st.st_size));
  } catch (const std::exception&) {  // larger than memory allows
    close(fd);
    return false;
  }
  size_t got = 0;
  bool ok = true;
  // Read to the end, not just the size seen: a file growing meanwhile is
  // taken whole.
  for (;;) {
    if (got == out.size()) {
      try {
        out.resize(out.size() + 65536);
      } catch (const std::exception&) {
        ok = false;
        break;
      }
    }
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return ok;
}

// ---- Time texts ----------------------------------------------------------

std::tm localTm(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "2026-03-07 09:15"
std::string localDateTime(time_t t) {
  std::tm tm = localTm(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

timespec toTimespec(Time t) {
  auto ns = t.time_since_epoch().count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

constexpr std::string_view kStyleSheet =
    "body{font:16px/1.6 system-ui,Roboto,sans-serif;max-width:46em;margin:2em "
    "auto;padding:0 1em;color:#1d1b18;background:#fbfaf7}\n"
    "a{color:#2b4fb3}a.missing{color:#9a3b2e;text-decoration:underline "
    "dashed}a.tag{color:#6b5a1f;background:#f1ead3;text-decoration:none;"
    "padding:0 .3em;border-radius:3px}\n"
    "pre{background:#f0eee8;padding:.75em;overflow-x:auto;border-radius:4px}"
    "code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;"
    "font-size:.92em}\n"
    "blockquote{margin:0;border-left:3px solid "
    "#d8d2c4;padding-left:1em;color:#555}table{border-collapse:collapse}th,"
    "td{border:1px solid #d8d2c4;padding:.3em .6em}img{max-width:100%}\n"
    "li.task{list-style:none;margin-left:-1.2em}nav{font-size:.9em;margin-"
    "bottom:2em}footer{font-size:.85em;color:#777;margin-top:3em}\n"
    // Highlighted code, formulas (their source until typeset, marked when
    // they do not parse) and diagrams, as the preview shows them.
    ".hljs-keyword,.hljs-built_in,.hljs-type,.hljs-selector-tag{color:#8a2d8c}"
    ".hljs-string,.hljs-regexp,.hljs-addition{color:#2f6b1f}.hljs-number,"
    ".hljs-literal,.hljs-symbol{color:#a14a00}.hljs-title,.hljs-section,"
    ".hljs-name{color:#1f4fa8}.hljs-attr,.hljs-attribute,.hljs-variable,"
    ".hljs-meta{color:#7a5200}.hljs-comment,.hljs-quote{color:#6b665c;"
    "font-style:italic}\n"
    ".math:not(.typeset){font-family:ui-monospace,Menlo,Consolas,monospace;"
    "font-size:.92em;color:#6b665c}div.math{margin:.8em 0;overflow-x:auto}"
    ":root{--danger:#a23b28}.math-error{text-decoration:underline wavy "
    "var(--danger)}.diagram{margin:.8em "
    "0;overflow-x:auto}.diagram-error{color:#a23b28;font-size:.85em;white-"
    "space:pre-wrap}\n"
    "@media "
    "(prefers-color-scheme:dark){body{color:#e8e4dc;background:#1b1a18}a{"
    "color:#9db4ff}a.tag{color:#e9d9a0;background:#3a3424}pre{background:#"
    "262421}blockquote{border-color:#444;color:#aaa}th,td{border-color:#444}"
    ".hljs-keyword,.hljs-built_in,.hljs-type,.hljs-selector-tag{color:#d59be0}"
    ".hljs-string,.hljs-regexp,.hljs-addition{color:#a6d68a}.hljs-number,"
    ".hljs-literal,.hljs-symbol{color:#f0b27a}.hljs-title,.hljs-section,"
    ".hljs-name{color:#93b4f5}.hljs-attr,.hljs-attribute,.hljs-variable,"
    ".hljs-meta{color:#e3c77d}.hljs-comment,.hljs-quote,.math:not(.typeset)"
    "{color:#a39d91}:root{--danger:#f0a08f}}\n";

// Every page's head opens with its own policy, as the application page has
// one: scripts only from files beside the pages (never inline, so no
// handler a drawing's label might carry runs), pictures, styles and fonts
// from there too; nothing from a network. Inline styles stay allowed: the
// renderer aligns table columns with them and the diagrams bring theirs.
constexpr std::string_view kPageHead =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta "
    "http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self'\"><meta "
    "name=\"viewport\" content=\"width=device-width,initial-scale=1\">";

// The page of a note in the folder `dir` ("" or ending in "/"), named from
// `stem`, with "-<n>" added for n > 1, the stem cut where the page's file
// name would not fit 255 bytes.
std::string pageName(std::string_view dir, std::string_view stem, int n) {
  std::string ending = n > 1 ? "-" + std::to_string(n) + ".html" : ".html";
  std::string p(dir);
  p += FitFileName(stem, ending);
  return p;
}

// Assigns every note its page path. A note whose identifier ends in a
// lower-case ".md" keeps its natural page; so does every other note unless
// that page is taken (the pair "n.MD" and "n.MD.md" both give "n.MD.html")
// or is the index page ("index.md" at the top). Those get the first free
// "<page>-2.html", "<page>-3.html", ..., so no page is lost or shadowed.
// A natural page whose file name is longer than a file system allows
// (the note's own name may use up all 255 bytes, ".html" is longer than
// ".md") has its name cut between characters; such notes come last, so
// every page that fits keeps the path it would have without them, and the
// cut name is numbered like the others when taken.
std::unordered_map<std::string, std::string> assignPages(
    const std::vector<NotePtr>& notes) {
  std::unordered_map<std::string, std::string> pages;
  std::set<std::string> taken = {"index.html"};
  auto natural_first = [](const std::string& id) {
    return id.ends_with(".md") && PagePath(id) != "index.html";
  };
  struct Parts {
    std::string_view dir;   // the folder with its "/", or ""
    std::string_view stem;  // the page's file name without ".html"
    bool fits;
  };
  auto parts = [](const std::string& id) {
    std::string_view rest = id;
    if (rest.ends_with(".md")) rest.remove_suffix(3);
    size_t slash = rest.rfind('/');
    size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
    Parts p{rest.substr(0, cut), rest.substr(cut), false};
    p.fits = pageName("", p.stem, 1).size() == p.stem.size() + 5;  // uncut
    return p;
  };
  auto place = [&](const std::string& id) {
    const Parts p = parts(id);
    std::string page;
    for (int n = 1;; ++n) {
      page = pageName(p.dir, p.stem, n);
      if (taken.count(page) == 0) break;
    }
    taken.insert(page);
    pages.emplace(id, std::move(page));
  };
  for (const NotePtr& n : notes) {
    if (natural_first(n->ID) && parts(n->ID).fits) {
      std::string p = PagePath(n->ID);
      taken.insert(p);
      pages.emplace(n->ID, std::move(p));
    }
  }
  for (const NotePtr& n : notes) {
    if (!natural_first(n->ID) && parts(n->ID).fits) place(n->ID);
  }
  for (const NotePtr& n : notes) {
    if (!parts(n->ID).fits) place(n->ID);
  }
  return pages;
}

// The relative links of one page, for the folder `dir` it lies in.
Renderer pageRenderer(Store& store,
                      const std::unordered_map<std::string, std::string>& pages,
                      const std::string& dir) {
  Renderer r;
  r.Dir = dir;
  r.Resolve = [&store](const std::string& target) {
    NotePtr n = store.Resolve(target);
    if (!n) return std::pair<std::string, bool>("", false);
    return std::pair<std::string, bool>(n->ID, true);
  };
  r.NoteHref = [&pages, &dir](const std::string& id,
                              const std::string& heading) {
    auto it = pages.find(id);
    // A note created after the export began has no page: link nowhere.
    if (it == pages.end()) return std::string("#");
    std::string href = relHref(dir, it->second);
    if (!heading.empty()) {
      href += '#';
      href += Slug(heading);
    }
    return href;
  };
  r.MissingHref = [](const std::string&) { return std::string("#"); };
  r.TagHref = [&dir](const std::string& tag) {
    return relHref(dir, "index.html") + "#tag-" + Slug(tag);
  };
  r.FileSrc = [&dir](const std::string& path) { return relHref(dir, path); };
  return r;
}

// The whole HTML page of one note; with `scripts`, one whose note has
// code with a language, formulas or diagrams loads what shows them.
std::string notePage(Store& store,
                     const std::unordered_map<std::string, std::string>& pages,
                     const PageScripts* scripts, const Note& n) {
  const std::string dir = FolderOf(n.ID);
  Renderer renderer = pageRenderer(store, pages, dir);
  const std::string html = renderer.Render(n.Body);
  std::string page(kPageHead);
  page += "<title>";
  EscapeHTMLTo(page, n.Title);
  page += "</title><link rel=\"stylesheet\" href=\"";
  page += relHref(dir, "style.css");
  page += "\">";
  if (scripts != nullptr) {
    // Only the renderer's own markup holds these: note text is escaped.
    const bool math = html.find("class=\"math") != std::string::npos;
    const bool code = html.find("<code class=\"language-") != std::string::npos;
    if (math) {
      page += "<link rel=\"stylesheet\" data-katex href=\"";
      page += relHref(dir, scripts->mathStyle);
      page += "\">";
    }
    if (math || code) {
      page += "<script defer src=\"";
      page += relHref(dir, scripts->script);
      page += "\"></script>";
    }
  }
  page += "</head><body>\n<nav><a href=\"";
  page += relHref(dir, "index.html");
  page += "\">\u2190 index</a></nav>\n<article>\n";
  page += html;
  page += "</article>\n<footer>";
  EscapeHTMLTo(page, n.ID);
  page += " \u00b7 ";
  page += localDateTime(toTimespec(n.ModTime).tv_sec);
  page += "</footer>\n</body></html>\n";
  return page;
}

// Renders the note pages on helper threads while the caller compresses and
// writes them in page order: rendering and Deflate then overlap. At most
// kWindow finished pages wait in memory. Without threads the caller renders
// each page itself.
class PageMaker {
 public:
  PageMaker(Store& store, const std::vector<NotePtr>& notes,
            const std::unordered_map<std::string, std::string>& pages,
            const PageScripts* scripts)
      : store_(store),
        notes_(notes),
        pages_(pages),
        scripts_(scripts),
        slots_(kWindow) {
    unsigned hw = std::thread::hardware_concurrency();
    unsigned helpers = std::clamp(hw > 1 ? hw - 1 : 1u, 1u, 3u);
    if (notes.size() < 2) helpers = 0;
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none: take() renders itself
      }
    }
  }

  ~PageMaker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  PageMaker(const PageMaker&) = delete;
  PageMaker& operator=(const PageMaker&) = delete;

  // The page of notes[i]; called for i = 0, 1, 2, ... in turn. nullopt when
  // rendering failed (out of memory).
  std::optional<std::string> take(size_t i) {
    if (threads_.empty()) return render(i);
    std::unique_lock lock(mu_);
    Slot& slot = slots_[i % kWindow];
    cv_.wait(lock, [&] { return slot.done; });
    std::optional<std::string> page = std::move(slot.page);
    slot = Slot{};
    taken_ = i + 1;
    lock.unlock();
    cv_.notify_all();
    return page;
  }

 private:
  static constexpr size_t kWindow = 64;

  struct Slot {
    bool done = false;
    std::optional<std::string> page;
  };

  std::optional<std::string> render(size_t i) {
    try {
      return notePage(store_, pages_, scripts_, *notes_[i]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu_);
        // Slot i % kWindow is free once page i - kWindow was taken.
        cv_.wait(lock, [&] {
          return stop_ || next_ >= notes_.size() || next_ < taken_ + kWindow;
        });
        if (stop_ || next_ >= notes_.size()) return;
        i = next_++;
      }
      std::optional<std::string> page = render(i);
      {
        std::lock_guard lock(mu_);
        slots_[i % kWindow].page = std::move(page);
        slots_[i % kWindow].done = true;
      }
      cv_.notify_all();
    }
  }

  Store& store_;
  const std::vector<NotePtr>& notes_;
  const std::unordered_map<std::string, std::string>& pages_;
  const PageScripts* scripts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;  // page i waits in slot i % kWindow
  size_t next_ = 0;          // the next page to render
  size_t taken_ = 0;         // pages handed to the caller
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// ---- Public helpers ------------------------------------------------------

std::string urlPathEscape(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                c == '~' || c >= 0x80;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      AppendHex(out, c, HexCase::kUpper);
    }
  }
  return out;
}

namespace {
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}
}  // namespace

std::string relHref(std::string_view from, std::string_view to) {
  std::vector<std::string_view> from_parts;
  if (!from.empty()) from_parts = splitSlash(from);
  std::vector<std::string_view> to_parts = splitSlash(to);
  size_t shared = 0;
  while (shared < from_parts.size() && shared + 1 < to_parts.size() &&
         from_parts[shared] == to_parts[shared]) {
    ++shared;
  }
  std::string out;
  for (size_t i = shared; i < from_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = shared; i < to_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += urlPathEscape(to_parts[i]);
  }
  return out;
}

std::string PagePath(std::string_view id) {
  if (id.ends_with(".md")) {
    id.remove_suffix(3);
  }
  std::string p(id);
  p += ".html";
  return p;
}

std::string_view ExportStyleSheet() { return kStyleSheet; }

std::string LocalDate(time_t t) {
  std::tm tm = localTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// ---- Markdown export -----------------------------------------------------

Result<void> ExportMarkdown(Store& store, const ArchiveSink& write) {
  ZipWriter zip(write);
  if (auto r = zip.Open(); !r) return r;
  std::string data;  // one file at a time, reused
  auto visit = [&](const std::string& rel,
                   const std::string& abs) -> Result<void> {
    // The notes, and the files beside them: pictures and attachments.
    if (ExtensionOf(rel) != ".md" && !carried(abs)) return {};
    timespec mtime{};
    // A file that vanished or cannot be opened is left out silently.
    if (!readRegularFile(abs, data, mtime)) return {};
    return zip.Add(rel, mtime, data);
  };
  Result<void> walked = walkFiles(store.Root(), visit);
  Result<void> closed = zip.Close();
  if (!walked) return walked;
  return closed;
}

// ---- HTML export ---------------------------------------------------------

namespace {

Result<void> exportHTML(Store& store, const ArchiveSink& write,
                        const PageScripts* scripts) {
  ZipWriter zip(write);
  if (auto r = zip.Open(); !r) return r;

  std::vector<NotePtr> notes = store.All();
  // Page order: identifiers lower-cased, in byte order; the identifier
  // itself breaks ties so the order is always the same.
  {
    std::vector<std::pair<std::string, NotePtr>> keyed;
    keyed.reserve(notes.size());
    for (NotePtr& n : notes) keyed.emplace_back(ToLower(n->ID), std::move(n));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second->ID < b.second->ID;
    });
    for (size_t i = 0; i < keyed.size(); ++i) {
      notes[i] = std::move(keyed[i].second);
    }
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);

  if (auto r = zip.Add("style.css", now, kStyleSheet); !r) return r;
  if (scripts != nullptr) {
    for (const PageAsset& f : scripts->files) {
      if (auto r = zip.Add(f.path, now, f.data); !r) return r;
    }
  }

  const auto pages = assignPages(notes);
  std::map<std::string, std::vector<const Note*>> by_tag;

  PageMaker maker(store, notes, pages, scripts);
  for (size_t i = 0; i < notes.size(); ++i) {
    const Note& n = *notes[i];
    std::optional<std::string> page = maker.take(i);
    if (!page) return archiveError("render " + n.ID, "out of memory");
    if (auto r = zip.Add(pages.at(n.ID), toTimespec(n.ModTime), *page); !r) {
      return r;
    }
    for (const std::string& tag : n.Tags) by_tag[tag].push_back(&n);
  }

  std::string data;
  auto visit = [&](const std::string& rel,
                   const std::string& abs) -> Result<void> {
    // The files beside the notes: pictures and attachments.
    if (ExtensionOf(rel) == ".md" || !carried(abs)) return {};
    timespec mtime = now;
    if (!readRegularFile(abs, data, mtime)) return {};
    return zip.Add(rel, mtime, data);
  };
  if (auto r = walkFiles(store.Root(), visit); !r) return r;

  // The index lists every note and every tag's notes, so it grows with the
  // folder: it is made twice, once only to count its bytes (the entry's
  // size comes first in the archive), then written in pieces.
  auto makeIndex = [&](auto&& emit) {
    emit(kPageHead);
    emit(
        "<title>Quirelle</title><link rel=\"stylesheet\" "
        "href=\"style.css\"></head><body>\n<h1>Notes</h1>\n<ul>\n");
    std::string part;
    auto item = [&](const Note* n, std::string_view text) {
      part = "<li><a href=\"";
      part += relHref("", pages.at(n->ID));
      part += "\">";
      EscapeHTMLTo(part, text);
      part += "</a></li>\n";
      emit(part);
    };
    for (const NotePtr& n : notes) {
      std::string_view shown = n->ID;
      if (shown.ends_with(".md")) {
        shown.remove_suffix(3);
      }
      item(n.get(), shown);
    }
    emit("</ul>\n");
    if (!by_tag.empty()) {
      emit("<h2>Tags</h2>\n");
      for (const auto& [tag, tagged] : by_tag) {
        part = "<h3 id=\"tag-";
        EscapeHTMLTo(part, Slug(tag));
        part += "\">#";
        EscapeHTMLTo(part, tag);
        part += "</h3>\n<ul>\n";
        emit(part);
        for (const Note* n : tagged) item(n, n->Title);
        emit("</ul>\n");
      }
    }
    part = "<footer>Quirelle ";
    part += kVersion;
    part += " \u00b7 ";
    part += LocalDate(now.tv_sec);
    part += "</footer>\n</body></html>\n";
    emit(part);
  };
  size_t index_size = 0;
  makeIndex([&](std::string_view piece) { index_size += piece.size(); });
  if (auto r = zip.Begin("index.html", now, index_size); !r) return r;
  std::string buffer;
  Result<void> written;
  auto flush = [&] {
    if (written && !buffer.empty()) written = zip.Write("index.html", buffer);
    buffer.clear();
  };
  makeIndex([&](std::string_view piece) {
    buffer += piece;
    if (buffer.size() >= (1 << 16)) flush();
  });
  flush();
  if (!written) return written;
  if (auto r = zip.Finish("index.html"); !r) return r;
  return zip.Close();
}

}  // namespace

Result<void> ExportHTML(Store& store, const ArchiveSink& write) {
  return exportHTML(store, write, nullptr);
}

Result<void> ExportHTMLWithScripts(Store& store, const ArchiveSink& write,
                                   const PageScripts& scripts) {
  return exportHTML(store, write, &scripts);
}

// ---- Import --------------------------------------------------------------

std::optional<ArchivePath> cleanArchivePath(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  std::vector<std::string> kept;
  for (std::string_view raw : splitSlash(n)) {
    std::string_view part = TrimSpace(raw);
    if (part.empty() || part == "." || part == "..") continue;
    if (part.front() == '.' || part == "__MACOSX") return std::nullopt;
    if (part.back() == ':') continue;  // a drive such as "C:"
    kept.emplace_back(part);
  }
  if (kept.empty()) return std::nullopt;
  ArchivePath out;
  out.file = std::move(kept.back());
  kept.pop_back();
  for (const std::string& folder : kept) {
    out.folders.push_back(SafeFileName(folder));
  }
  return out;
}

void ImportFile(Store& store, std::string_view name, std::string_view data,
                ImportReport& report, const ImportLimits& limits) {
  // Only the last path element of the name counts.
  std::string base(name);
  std::replace(base.begin(), base.end(), '\\', '/');
  if (base.empty()) {
    base = ".";
  } else {
    size_t end = base.find_last_not_of('/');
    if (end == std::string::npos) {
      base = "/";
    } else {
      base.resize(end + 1);
      size_t slash = base.rfind('/');
      if (slash != std::string::npos) base.erase(0, slash + 1);
    }
  }
  std::string ext = ExtensionOf(base);
  if (isTextExt(ext)) {
    const auto size = static_cast<int64_t>(data.size());
    if (size > limits.maxEntrySize) {
      report.skipped.push_back(base);
      return;
    }
    // A text counts against the request's byte limit like an archive
    // entry: once over, every later file of the request is skipped.
    report.bytesRead += std::max(size, limits.minEntryBytes);
    if (report.bytesRead > limits.maxBytes) {
      report.skipped.push_back(base);
      return;
    }
    auto id = store.Import("", base, data);
    if (id) {
      report.imported.push_back(*id);
    } else {
      report.skipped.push_back(base);
    }
  } else if (ext == ".zip") {
    importZip(store, base, data, report, limits);
  } else {
    report.skipped.push_back(base);
  }
}

namespace {

// libarchive hands out UTF-8 entry names only under a UTF-8 character
// type; switch this thread (not the process) to one while reading.
class Utf8Locale {
 public:
  Utf8Locale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_ != static_cast<locale_t>(0)) old_ = uselocale(loc_);
  }
  ~Utf8Locale() {
    if (loc_ != static_cast<locale_t>(0)) {
      uselocale(old_);
      freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t old_ = static_cast<locale_t>(0);
};

// Reads the current entry, at most `cap` + 1 bytes, so that an entry that
// inflates beyond its declared size is stopped by the bytes actually read.
// False when the entry cannot be read (damage, unknown method, bad CRC).
bool readEntry(archive* a, int64_t cap, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    int64_t room = cap + 1 - static_cast<int64_t>(out.size());
    if (room <= 0) return true;
    if (static_cast<int64_t>(want) > room) want = static_cast<size_t>(room);
    la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

void importZip(Store& store, std::string_view name, std::string_view data,
               ImportReport& report, const ImportLimits& limits) {
  Utf8Locale utf8;
  archive* a = archive_read_new();
  if (a == nullptr) {
    report.skipped.emplace_back(name);
    return;
  }
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    report.skipped.emplace_back(name);
    return;
  }
  int64_t entries = 0;
  // The byte limit holds for the whole request: every archive of it adds
  // to the one count in the report.
  int64_t& bytes = report.bytesRead;
  std::string content;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_FATAL || r == ARCHIVE_RETRY || e == nullptr) {
      // The directory itself is damaged from here on; what came before
      // stays imported.
      report.skipped.emplace_back(name);
      break;
    }
    const char* raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) raw = archive_entry_pathname(e);
    if (raw == nullptr) continue;  // no usable name
    std::string entry_name(raw);
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR || (!entry_name.empty() && entry_name.back() == '/')) {
      continue;
    }
    auto clean = cleanArchivePath(entry_name);
    if (!clean) continue;
    std::string ext = ExtensionOf(clean->file);
    bool is_text = isTextExt(ext);
    bool is_image = isImageExt(ext);
    // Links and other special entries are never unpacked.
    if ((!is_text && !is_image) || (type != AE_IFREG && type != 0)) {
      report.skipped.push_back(entry_name);
      continue;
    }
    if (++entries > limits.maxEntries) {
      report.skipped.push_back(entry_name);
      continue;
    }
    // Past the byte limit every later entry is skipped; reading it first
    // would only cost time.
    if (bytes > limits.maxBytes || (r != ARCHIVE_OK && r != ARCHIVE_WARN) ||
        !readEntry(a, limits.maxEntrySize, content) ||
        static_cast<int64_t>(content.size()) > limits.maxEntrySize) {
      report.skipped.push_back(entry_name);
      continue;
    }
    bytes +=
        std::max(static_cast<int64_t>(content.size()), limits.minEntryBytes);
    if (bytes > limits.maxBytes) {
      report.skipped.push_back(entry_name);
      continue;
    }
    std::string folder;
    for (const std::string& f : clean->folders) {
      if (!folder.empty()) folder += '/';
      folder += f;
    }
    if (!folder.empty() && !ValidID(folder + "/x.md")) {
      report.skipped.push_back(entry_name);
      continue;
    }
    if (is_text) {
      auto id = store.Import(folder, clean->file, content);
      if (id) {
        report.imported.push_back(*id);
      } else {
        report.skipped.push_back(entry_name);
      }
      continue;
    }
    // A picture: its name made safe, the ending lower-cased.
    const std::string& file = clean->file;
    size_t dot = file.rfind('.');
    std::string image = SafeFileName(file.substr(0, dot)) + ext;
    std::string rel = folder.empty() ? image : folder + "/" + image;
    // The identifier rules and the inside-the-folder test (also through
    // links) apply to the picture as to a note of the same name.
    auto note_path =
        store.fullPath(rel.substr(0, rel.size() - ext.size()) + ".md");
    if (!note_path) {
      report.skipped.push_back(entry_name);
      continue;
    }
    std::string abs = note_path->substr(0, note_path->size() - 3) + ext;
    struct stat st;
    if (lstat(abs.c_str(), &st) == 0 || errno != ENOENT) {
      report.skipped.push_back(entry_name);
      continue;
    }
    // The final step refuses to replace anything that appeared meanwhile.
    if (!writeFileAtomic(abs, content, WriteMode::kCreateOnly)) {
      report.skipped.push_back(entry_name);
      continue;
    }
    report.imported.push_back(rel);
  }
  archive_read_free(a);
}

}  // namespace quirelle
