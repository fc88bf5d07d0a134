/*
 * Checks the export of a notes folder to Markdown and HTML archives, and the import of files and
 * archives back into one. The export tests fill a temporary folder, open a store on it, gather
 * what the export hands to its sink, and parse those bytes back into entries to compare with the
 * disk or with expected markup. The import tests go the other way: they build archives byte by
 * byte, some of them damaged or hostile, feed them in, and compare the report's imported and
 * skipped names with what landed on disk. One report carries its counts from call to call, so
 * reusing it means one request and a fresh one starts again. Tests that need outside programs or a
 * non-root user skip themselves when these are missing.
 */
#include "notes_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "archive_zip_util.h"
#include "markdown.h"
#include "store.h"
#include "test_util.h"
#include "version.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::ZipEntryInfo;

// A notes folder inside a temporary parent, so that tests can also see
// whether anything was written next to the notes folder.
struct Vault {
  // The order of the members matters: root is built from parent, and the store, declared last, is
  // destroyed first, while the folder it works on is still there.
  TempDir parent;
  fs::path root = parent / "notes";
  std::unique_ptr<Store> store;

  Vault() { fs::create_directories(root); }
  // The vault owns the store and callers only borrow it. A second call would destroy the first
  // store and leave references to it dangling, so each test opens once.
  Store& open() {
    auto s = OpenStore(root);
    EXPECT_TRUE(s.has_value());
    store = std::move(*s);
    return *store;
  }
  void write(const std::string& rel, std::string_view data) {
    WriteFile(root / rel, data);
  }
  // Every file below the notes folder, relative, "/"-separated.
  std::set<std::string> files() const {
    // The walk does not go through links to folders. An error ends it without an exception, and
    // the set then holds what was found until then.
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec)) {
        out.insert(fs::relative(it->path(), root).generic_string());
      }
    }
    return out;
  }
};

// Sets access and modification time alike, and on a link itself rather than on its target. Call it
// after the last write to the file, since a write sets the time anew.
void setMtime(const fs::path& p, time_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(lutimes(p.c_str(), tv), 0);
}

// Collects the whole archive in memory through a sink that accepts every piece. The export must
// succeed, but a failure is only recorded, because the ASSERT macros cannot be used in a function
// that returns a value; the caller still gets the bytes received so far.
std::string exportWith(Result<void> (*fn)(Store&, const ArchiveSink&),
                       Store& store) {
  std::string out;
  auto r = fn(store, [&](std::string_view b) {
    out.append(b);
    return true;
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return out;
}

// Of two entries with one name the later wins, so duplicates have to be looked for in the vector.
// Looking up a missing name with [] on the result adds a blank entry, which is why tests check
// that a page exists or is not empty.
std::map<std::string, ZipEntryInfo> byName(const std::vector<ZipEntryInfo>& v) {
  std::map<std::string, ZipEntryInfo> m;
  for (const auto& e : v) m[e.name] = e;
  return m;
}

// Keeps the archive's order and any duplicates, unlike byName, so it serves the tests of entry
// order.
std::vector<std::string> names(const std::vector<ZipEntryInfo>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

// The DOS date and time fields of a Unix time in local time.
std::pair<uint16_t, uint16_t> dosDateTime(time_t t) {
  // For example 1700000000, in UTC, is 2023-11-14 22:13:20. The date is (123 - 80) << 9 | 11 << 5
  // | 14 = 22382 and the time 22 << 11 | 13 << 5 | 10 = 45482.
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and the DOS year from 1980, hence the 80; tm_mon starts at 0 and the
  // DOS month at 1.
  auto date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) |
                                    ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // The seconds field has five bits and counts steps of two seconds, so an odd second is rounded
  // down.
  auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) |
                                    (tm.tm_sec / 2));
  return {date, time};
}

// ---- Markdown export -----------------------------------------------------

TEST(ExportMarkdown, EntryRulesAndFieldsOfEveryEntry) {
  // The folder holds one of each kind the walk must decide on: notes, other files, hidden files
  // and folders at several depths, an empty folder, links to a file and to a folder, and a pipe.
  Vault v;
  // A byte order mark and CRLF line ends, which an export that tidied text would lose; the entry
  // must match byte for byte.
  const std::string bom_crlf = "\xEF\xBB\xBFline one\r\nline two\r\n";
  v.write("work/plan.md", "plan");
  v.write("top.md", bom_crlf);
  v.write("Notes.MD", "upper");
  // The length is given because the data holds a zero byte; taken as a plain C string it would end
  // after three bytes.
  v.write("img/photo.JPG", std::string("\xFF\xD8\xFF\x00jpeg", 8));
  v.write("Заметка.md", "кириллица");
  v.write(".trash/old.md", "x");
  v.write("a/.hidden/x.md", "x");
  v.write(".secret.md", "x");
  v.write("list.txt", "x");
  v.write("readme.markdown", "x");
  v.write("data.csv", "x");
  v.write("doc.pdf", "x");
  fs::create_directories(v.root / "empty");
  fs::create_symlink("top.md", v.root / "link.md");
  // This link leads to the folder above the notes, where secret.md lies. An export that followed
  // it would carry that file, and would meet the notes folder again from inside.
  fs::create_directory_symlink(v.parent.path(), v.root / "outside");
  WriteFile(v.parent / "secret.md", "outside the notes folder");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so an export
  // that opened it would hang rather than fail.
  ASSERT_EQ(mkfifo((v.root / "pipe.md").c_str(), 0600), 0);
  setMtime(v.root / "work/plan.md", 1700000000);
  Store& store = v.open();

  std::string zip = exportWith(ExportMarkdown, store);
  bool ok = false;
  auto entries = testing::ReadZip(zip, ok);
  ASSERT_TRUE(ok);
  // Walk order: byte order within each folder, a folder's contents right
  // after the folder.
  // The notes and every file beside them (pictures, attachments); no
  // hidden file, link or pipe.
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{
                "Notes.MD", "data.csv", "doc.pdf", "img/photo.JPG", "list.txt",
                "readme.markdown", "top.md", "work/plan.md", "Заметка.md"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);          // Deflate
    EXPECT_NE(e.flags & 0x0008, 0);  // data descriptor
    EXPECT_EQ(ReadFile(v.root / e.name), e.data);
    // The expected times come from the file itself, so the check holds for files whose time the
    // test did not set. The Unix time must match to the second, the DOS fields only to their
    // two-second step.
    struct stat st;
    ASSERT_EQ(stat((v.root / e.name).c_str(), &st), 0);
    EXPECT_TRUE(e.hasUnixTime);
    EXPECT_EQ(e.unixTime, st.st_mtime);
    auto [date, time] = dosDateTime(st.st_mtime);
    EXPECT_EQ(e.dosDate, date);
    EXPECT_EQ(e.dosTime, time);
  }
  auto m = byName(entries);
  EXPECT_NE(m["Заметка.md"].flags & 0x0800, 0);  // UTF-8 name
  EXPECT_EQ(m["top.md"].data, bom_crlf);
  // The loop compares the entry with whatever stat reports; this pins one time to a known number
  // as well.
  EXPECT_EQ(m["work/plan.md"].unixTime, 1700000000);
}

TEST(ExportMarkdown, EmptyFolderGivesValidEmptyArchive) {
  Vault v;
  Store& store = v.open();
  std::string zip = exportWith(ExportMarkdown, store);
  bool ok = false;
  auto entries = testing::ReadZip(zip, ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(entries.empty());
  // An empty archive still needs this record, whose fixed part is 22 bytes, so a single stray byte
  // before or after it would show.
  EXPECT_EQ(zip.size(), 22u);  // only the end-of-directory record
}

TEST(ExportMarkdown, UnreadableFileIsLeftOut) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Vault v;
  v.write("a.md", "a");
  v.write("b.md", "b");
  // The owner loses the right to read b.md, yet exportWith still expects the export to succeed:
  // one unreadable file must not cost the others.
  fs::permissions(v.root / "b.md", fs::perms::none);
  Store& store = v.open();
  bool ok = false;
  auto entries = testing::ReadZip(exportWith(ExportMarkdown, store), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(names(entries), std::vector<std::string>{"a.md"});
}

TEST(ExportMarkdown, StopsWhenTheReceiverGoesAway) {
  Vault v;
  // Twenty notes of varied numbers, so that the archive reaches the sink in at least three pieces.
  // With fewer pieces the refusal below would never happen and the check of refused would fail.
  for (int i = 0; i < 20; ++i) {
    std::string body;
    for (int k = 0; k < 2000; ++k) body += std::to_string(i * k) + " words ";
    v.write("n" + std::to_string(i) + ".md", body);
  }
  Store& store = v.open();
  for (auto fn : {ExportMarkdown, ExportHTML}) {
    size_t calls = 0;
    size_t calls_after_refusal = 0;
    bool refused = false;
    // Calls one and two are accepted and the third returns false. The flag is tested before it is
    // set, so the refusing call itself is not counted and only a call made after it is.
    auto r = fn(store, [&](std::string_view) {
      if (refused) ++calls_after_refusal;
      if (++calls == 3) refused = true;
      return !refused;
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(refused);
    EXPECT_EQ(calls_after_refusal, 0u);
  }
}

// ---- HTML export ---------------------------------------------------------

TEST(RelHref, Table) {
  // The first column is the folder of the page that holds the link, the second the target's path
  // in the archive. From "a/b" to "a/c/x.html" the shared "a" falls away, one "../" leaves "b",
  // and "c/x.html" remains. Special ASCII characters are percent-encoded, while letters outside
  // ASCII stay as they are.
  struct Case {
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"", "work/Plan.html", "work/Plan.html"},
      {"work", "work/Plan.html", "Plan.html"},
      {"work/2024", "index.html", "../../index.html"},
      {"a/b", "a/c/x.html", "../c/x.html"},
      {"work", "My Note.html", "../My%20Note.html"},
      {"a", "a", "../a"},  // the file name is never shared with a folder
      {"x/y", "x/y/z.png", "z.png"},
      {"", "Заметка.html", "Заметка.html"},
      {"", "a#b&c\"d<e>'f?.html", "a%23b%26c%22d%3Ce%3E%27f%3F.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(relHref(c.from, c.to), c.want);
  }
  // This escape covers the slash too, whereas relHref keeps the slashes between folders, so a
  // whole path cannot simply be passed through it.
  EXPECT_EQ(urlPathEscape("aZ09-._~ /%\x7f\x01"), "aZ09-._~%20%2F%25%7F%01");
  EXPECT_EQ(PagePath("work/Plan.md"), "work/Plan.html");
  // Only a lower-case ".md" is replaced; another ending stays and ".html" is added. So "Shout.md"
  // and "Shout.MD" get different pages.
  EXPECT_EQ(PagePath("Shout.MD"), "Shout.MD.html");
}

// The selectors of each rule of a style sheet, those inside a
// "prefers-color-scheme:dark" block apart. Also says whether every brace
// closes.
struct StyleRules {
  // Rules inside an @media block for anything but the dark scheme are counted as light.
  std::set<std::string> light, dark;
  bool balanced = true;
};

// A small scanner for the compact form the export writes, not for CSS at large: only newlines are
// skipped between rules, and a space next to a selector would become part of it. In
// "@media(prefers-color-scheme:dark){a,pre{color:red}}" the first brace opens the block, "a" and
// "pre" go to dark, and the last brace closes the block.
StyleRules parseStyleSheet(std::string_view css) {
  StyleRules rules;
  bool in_media = false, in_dark = false;
  size_t pos = 0;
  for (;;) {
    while (pos < css.size() && (css[pos] == '\n' || css[pos] == '}')) {
      if (css[pos] == '}') {  // only an @media block may end here
        if (!in_media) rules.balanced = false;
        in_media = in_dark = false;
      }
      ++pos;
    }
    if (pos >= css.size()) break;
    size_t open = css.find('{', pos);
    // Text is left but no rule opens, so something is cut off.
    if (open == std::string_view::npos) {
      rules.balanced = false;
      break;
    }
    std::string_view prelude = css.substr(pos, open - pos);
    pos = open + 1;
    // Only the opening brace is consumed, so the loop goes on to read the rules inside the block
    // as ordinary ones. A block within a block counts as unbalanced.
    if (prelude.starts_with("@media")) {
      if (in_media) rules.balanced = false;
      in_media = true;
      in_dark = prelude.find("prefers-color-scheme:dark") != prelude.npos;
      continue;
    }
    // An opening brace before the next closing one means that this rule was never closed and ran
    // into the following one.
    size_t close = css.find('}', pos);
    if (close == std::string_view::npos ||
        css.substr(pos, close - pos).find('{') != std::string_view::npos) {
      rules.balanced = false;
      break;
    }
    pos = close + 1;
    size_t from = 0;
    // The bound is inclusive and a missing comma counts as the end, so the last selector is taken
    // as well. For "th,td" the pieces start at 0 and 3; then from becomes 6, past the size of 5,
    // and the loop ends.
    while (from <= prelude.size()) {
      size_t comma = std::min(prelude.find(',', from), prelude.size());
      std::string selector(prelude.substr(from, comma - from));
      (in_dark ? rules.dark : rules.light).insert(selector);
      from = comma + 1;
    }
  }
  // The text ended inside an @media block.
  if (in_media) rules.balanced = false;
  return rules;
}

// Every element and class that the pages and the renderer produce and that
// the style sheet is there for has a rule, and the dark colour scheme
// covers the body, links, code blocks, tags, quotes and table cells.
TEST(ExportHTML, StyleSheetStylesWhatThePagesProduce) {
  Vault v;
  // One note with a sample of each construct the table below looks for: a missing link, a tag,
  // tasks, a code block, a quote, a table and a picture.
  v.write("A.md",
          "# A\n\n[[Nowhere]] #tag [[B]]\n\n- [ ] open\n- [x] done\n\n"
          "```\ncode\n```\n\n> quoted `inline`\n\n| h |\n|---|\n| c |\n\n"
          "![pic](p.png)\n");
  v.write("B.md", "b\n");
  v.write("p.png", "PNG");
  Store& store = v.open();
  bool ok = false;
  auto entries = testing::ReadZip(exportWith(ExportHTML, store), ok);
  ASSERT_TRUE(ok);
  auto m = byName(entries);
  // Stops here if a file is absent, since the lookups below would otherwise add blank entries and
  // fail with less telling messages.
  ASSERT_TRUE(m.count("style.css") && m.count("A.html") &&
              m.count("index.html"));
  StyleRules rules = parseStyleSheet(m["style.css"].data);
  EXPECT_TRUE(rules.balanced) << m["style.css"].data;
  const std::string pages = m["A.html"].data + m["index.html"].data;

  struct Case {
    const char* selector;
    const char* produced;  // markup in the pages that the rule is for
    bool dark;
  } cases[] = {
      {"body", R"(<body>)", true},
      {"a", R"(<a [^>]*href=)", true},
      {"a.missing", R"(<a class="[^"]*\bmissing\b[^"]*")", false},
      {"a.tag", R"(<a class="tag")", true},
      {"pre", R"(<pre>)", true},
      {"code", R"(<code[ >])", false},
      {"blockquote", R"(<blockquote>)", true},
      {"table", R"(<table>)", false},
      {"th", R"(<th[ >])", true},
      {"td", R"(<td[ >])", true},
      {"img", R"(<img )", false},
      {"li.task", R"(<li class="task[ "])", false},
      {"nav", R"(<nav>)", false},
      {"footer", R"(<footer>)", false},
  };
  // Checks both sides of each pair. If the pages stop producing the markup, the pattern fails and
  // shows that the row is out of date, instead of the test going on to guard a rule nobody needs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_TRUE(std::regex_search(pages, std::regex(c.produced)))
        << "the pages no longer produce what the rule is for";
    EXPECT_TRUE(rules.light.contains(c.selector));
    // Reads as "if dark is set, the dark block must have the selector too"; rows without it demand
    // nothing of the dark scheme.
    EXPECT_TRUE(!c.dark || rules.dark.contains(c.selector)) << "dark scheme";
  }
}

// Pages load the script that shows code, formulas and diagrams, and the
// formulas' style sheet, only when their note needs them, by paths that
// work from the page's folder; the archive carries the files.
TEST(ExportHTML, PagesLoadTheirScriptsOnlyWhenTheirNoteNeedsThem) {
  Vault v;
  v.write("Math.md", "Energy $E = mc^2$.\n");
  v.write("deep/Code.md", "```js\nlet a;\n```\n");
  v.write("deep/Diagram.md", "```mermaid\ngraph TD\n  A --> B\n```\n");
  // Look-alikes that must not trigger the script: dollar amounts, inline code, and backticks in
  // the middle of a line, which open no code block.
  v.write("Plain.md", "Costs $5 and $10, `code` and a ```fence```.\n");
  Store& store = v.open();
  PageScripts scripts;
  scripts.script = "assets/export.js";
  scripts.mathStyle = "assets/katex.css";
  // The paths double as entry names in the archive, and the contents are short markers, so the
  // checks below can tell that each file arrived unchanged.
  scripts.files = {{"assets/export.js", "script"},
                   {"assets/katex.css", "sheet"},
                   {"assets/katex-fonts/Main.woff2", "font"}};
  std::string zip;
  // This export takes a third argument and so does not fit the function pointer of exportWith; the
  // sink is written out here.
  auto sink = [&](std::string_view b) {
    zip.append(b);
    return true;
  };
  ASSERT_TRUE(ExportHTMLWithScripts(store, sink, scripts));
  bool ok = false;
  auto m = byName(testing::ReadZip(zip, ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(m["assets/export.js"].data, "script");
  EXPECT_EQ(m["assets/katex.css"].data, "sheet");
  EXPECT_EQ(m["assets/katex-fonts/Main.woff2"].data, "font");
  const std::string sheet =
      "<link rel=\"stylesheet\" data-katex href=\"assets/katex.css\">";
  const std::string script = "<script defer src=\"assets/export.js\">";
  const std::string deep_script = "<script defer src=\"../assets/export.js\">";
  // Here math says whether the formula style sheet is expected and code whether the script is. A
  // page with a formula needs both, a page with a code block or diagram only the script.
  struct Case {
    const char* page;
    bool math, code;
    std::string script;
  } cases[] = {
      {"Math.html", true, true, script},
      {"deep/Code.html", false, true, deep_script},
      {"deep/Diagram.html", false, true, deep_script},
      {"Plain.html", false, false, script},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string& page = m[c.page].data;
    // A page missing from the archive would appear as an empty string here, and the rows expecting
    // no script would then pass for nothing.
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.find(sheet) != std::string::npos, c.math);
    EXPECT_EQ(page.find(c.script) != std::string::npos, c.code);
    // Looks for a script of any address, so a script loaded by a wrong path is noticed also on the
    // page that should have none.
    EXPECT_EQ(page.find("<script") != std::string::npos, c.code);
    EXPECT_NE(page.find("http-equiv=\"Content-Security-Policy\" "
                        "content=\"default-src 'none'; script-src 'self';"),
              std::string::npos);
  }
  // Without scripts, no page loads any.
  auto plain = byName(testing::ReadZip(exportWith(ExportHTML, store), ok));
  EXPECT_EQ(plain["Math.html"].data.find("<script"), std::string::npos);
  EXPECT_EQ(plain.count("assets/export.js"), 0u);
}

// The order is part of the check: the style sheet comes first and the index last even with nothing
// between them. The list stays, empty, but the tag heading appears only when there are tags.
TEST(ExportHTML, EmptyStoreGivesStyleSheetAndIndexOnly) {
  Vault v;
  Store& store = v.open();
  bool ok = false;
  auto entries = testing::ReadZip(exportWith(ExportHTML, store), ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(names(entries),
            (std::vector<std::string>{"style.css", "index.html"}));
  EXPECT_EQ(entries[0].data, ExportStyleSheet());
  const std::string& index = entries[1].data;
  EXPECT_NE(index.find("<h1>Notes</h1>\n<ul>\n</ul>\n"), std::string::npos);
  EXPECT_EQ(index.find("<h2>Tags</h2>"), std::string::npos);
  EXPECT_NE(
      index.find("<footer>Quirelle " + std::string(kVersion) + " \u00b7 "),
      std::string::npos);
}

// Exports one folder full of awkward names once per test and keeps the result both as a list in
// archive order and as a map by name. The tests below only read it.
class HtmlExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two spellings "#Work" here and "#work" in another note must meet under one tag, while
    // "#a/b" and "#a-b" are different tags that produce the same heading id.
    v.write("work/A.md",
            "Links [[B]] and [[C]] and [[Nowhere]]. #Work #a/b #a-b\n");
    v.write("work/B.md", "# Head\n\n![pic](img/p.png)\n#work/q3\n");
    v.write("work/img/p.png", "PNG");
    v.write("other/C.md", "See [[My Note]] and [[Заметка]] and [[R&D]].\n");
    v.write("My Note.md", "plain\n");
    v.write("Заметка.md", "текст #work\n");
    v.write("R&D.md", "escaped title\n");
    v.write("x.MD", "shout\n");
    // The natural pages of "n.MD" and "n.MD.md" are both "n.MD.html", and that of "index.md" is
    // the index page itself, so these three notes force the export to choose other names.
    v.write("n.MD", "upper\n");
    v.write("n.MD.md", "lower\n");
    v.write("index.md", "a note called index\n");
    v.write("unused.gif", "GIF");
    v.write(".trash/gone.png", "PNG");
    v.write("notes.pdf", "PDF");
    v.write("Files.md", "See [the notes](notes.pdf).\n");
    setMtime(v.root / "work/A.md", 1700000000);
    Store& store = v.open();
    bool ok = false;
    zip = exportWith(ExportHTML, store);
    entries = testing::ReadZip(zip, ok);
    // A fatal failure in SetUp keeps the test's body from running, so the tests need not check
    // again that the archive could be read.
    ASSERT_TRUE(ok);
    m = byName(entries);
  }
  // The reference points into the map and stays valid while other pages are looked up, because
  // std::map never moves its elements. An unknown name is reported and yields an empty page, so
  // the checks that follow fail without a crash.
  const std::string& page(const std::string& name) {
    EXPECT_TRUE(m.count(name)) << name;
    return m[name].data;
  }
  static bool has(const std::string& html, std::string_view s) {
    return html.find(s) != std::string::npos;
  }

  Vault v;
  std::string zip;
  std::vector<ZipEntryInfo> entries;
  std::map<std::string, ZipEntryInfo> m;
};

TEST_F(HtmlExport, EntriesInOrderWithoutDuplicates) {
  // Taken from the list and not from the map, which would have folded duplicates away before they
  // could be counted.
  auto n = names(entries);
  ASSERT_GE(n.size(), 3u);
  EXPECT_EQ(n.front(), "style.css");
  EXPECT_EQ(n.back(), "index.html");
  std::set<std::string> unique(n.begin(), n.end());
  EXPECT_EQ(unique.size(), n.size());
  // Pages in case-insensitive identifier order, then the files beside the
  // notes in the walk's order; hidden files are not copied.
  std::vector<std::string> want = {
      "style.css",   "Files.html",  "index-2.html",   "My Note.html",
      "n.MD-2.html", "n.MD.html",   "other/C.html",   "R&D.html",
      "work/A.html", "work/B.html", "x.MD.html",      "Заметка.html",
      "notes.pdf",   "unused.gif",  "work/img/p.png", "index.html"};
  // The order follows the notes' identifiers, not the page names: "n.MD-2.html" belongs to "n.MD"
  // and so stands before "n.MD.html", the page of "n.MD.md". The file unused.gif is carried
  // although no note links to it.
  EXPECT_EQ(n, want);
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 8);
    EXPECT_TRUE(e.hasUnixTime);
  }
  EXPECT_EQ(m["work/A.html"].unixTime, 1700000000);
  EXPECT_NE(m["Заметка.html"].flags & 0x0800, 0);
}

TEST_F(HtmlExport, PagesLinkRelativelyAcrossFolders) {
  const std::string& a = page("work/A.html");
  EXPECT_TRUE(has(a, "<link rel=\"stylesheet\" href=\"../style.css\">"));
  EXPECT_TRUE(has(a, "<nav><a href=\"../index.html\">\u2190 index</a></nav>"));
  EXPECT_TRUE(has(a, "href=\"B.html\""));
  EXPECT_TRUE(has(a, "href=\"../other/C.html\""));
  EXPECT_TRUE(has(a, "href=\"#\""));  // the missing note
  // The note writes "#Work", but the anchor is in lower case, as the heading's id in the index is;
  // otherwise the link would lead nowhere.
  EXPECT_TRUE(has(a, "href=\"../index.html#tag-work\""));
  EXPECT_TRUE(has(a, "<footer>work/A.md \u00b7 "));
  EXPECT_TRUE(
      a.starts_with("<!doctype html>\n<html><head><meta charset=\"utf-8\">"));
  EXPECT_TRUE(has(a, "<title>A</title>"));

  const std::string& b = page("work/B.html");
  EXPECT_TRUE(has(b, "src=\"img/p.png\""));
  EXPECT_TRUE(has(b, "href=\"../index.html#tag-work-q3\""));

  const std::string& c = page("other/C.html");
  // The same name is escaped in two ways, depending on its place: "&" becomes %26 in an address
  // here and an HTML entity in the titles and link texts of the index.
  EXPECT_TRUE(has(c, "href=\"../My%20Note.html\""));
  EXPECT_TRUE(has(c, "href=\"../Заметка.html\""));
  EXPECT_TRUE(has(c, "href=\"../R%26D.html\""));
}

TEST_F(HtmlExport, IndexListsNotesAndTagSections) {
  const std::string& index = page("index.html");
  // The main list shows a note by its identifier without ".md", folder included; another ending
  // such as ".MD" stays visible. The tag sections below show the bare title, "A" instead of
  // "work/A".
  EXPECT_TRUE(has(index, "<li><a href=\"My%20Note.html\">My Note</a></li>"));
  EXPECT_TRUE(has(index, "<li><a href=\"work/A.html\">work/A</a></li>"));
  EXPECT_TRUE(has(index, "<li><a href=\"x.MD.html\">x.MD</a></li>"));
  EXPECT_TRUE(has(index, "<li><a href=\"R%26D.html\">R&amp;D</a></li>"));
  EXPECT_TRUE(has(index, "<h2>Tags</h2>\n"));
  EXPECT_TRUE(has(index,
                  "<h3 id=\"tag-work\">#work</h3>\n<ul>\n"
                  "<li><a href=\"work/A.html\">A</a></li>\n"
                  "<li><a href=\"Заметка.html\">Заметка</a></li>\n</ul>\n"));
  EXPECT_TRUE(has(index, "<h3 id=\"tag-work-q3\">#work/q3</h3>"));
  // Two tags with the same slug give two headings with the same id.
  EXPECT_TRUE(has(index, "<h3 id=\"tag-a-b\">#a-b</h3>"));
  EXPECT_TRUE(has(index, "<h3 id=\"tag-a-b\">#a/b</h3>"));
  // Tags follow byte order: the hyphen is 0x2D and the slash 0x2F.
  EXPECT_LT(index.find("#a-b</h3>"), index.find("#a/b</h3>"));
  EXPECT_TRUE(has(page("R&D.html"), "<title>R&amp;D</title>"));
}

TEST_F(HtmlExport, CarriesAttachmentsAndLinksThem) {
  EXPECT_EQ(page("notes.pdf"), "PDF");
  EXPECT_TRUE(has(page("Files.html"),
                  "<a class=\"file\" href=\"notes.pdf\">the notes</a>"));
}

TEST_F(HtmlExport, CollidingPagePathsStayApart) {
  // "n.MD.md" keeps its natural page, "n.MD" moves aside; a note "index.md"
  // never shadows the index page.
  EXPECT_TRUE(has(page("n.MD.html"), "lower"));
  EXPECT_TRUE(has(page("n.MD-2.html"), "upper"));
  EXPECT_TRUE(has(page("index-2.html"), "a note called index"));
  // Two list entries read "n.MD", since one note loses its ".md" in the list and the other keeps
  // its whole name; only the address tells them apart.
  const std::string& index = page("index.html");
  EXPECT_TRUE(has(index, "<li><a href=\"n.MD-2.html\">n.MD</a></li>"));
  EXPECT_TRUE(has(index, "<li><a href=\"n.MD.html\">n.MD</a></li>"));
  EXPECT_TRUE(has(index, "<li><a href=\"index-2.html\">index</a></li>"));
}

// Unpacks the export and lets Debian's link checker follow every link and
// image from the index, local files only.
TEST_F(HtmlExport, UnpackedSiteHasNoBrokenLink) {
  // The shell's status is nonzero as soon as one of the two programs cannot be found.
  if (std::system("command -v linkchecker >/dev/null 2>&1 && "
                  "command -v unzip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "linkchecker or unzip missing";
  }
  TempDir out;
  WriteFile(out / "site.zip", zip);
  std::string dir = (out / "site").string();
  std::string cmd = "cd '" + out.path().string() +
                    "' && unzip -q site.zip -d site && "
                    // Run as root, the checker reads as "nobody".
                    "chmod 0755 . && chmod -R a+rX site && "
                    "HOME='" +
                    out.path().string() +
                    "' linkchecker --no-status --no-warnings "
                    "--ignore-url='^https?:' --ignore-url='^mailto:' "
                    "-r 100 'file://" +
                    dir + "/index.html' >report.txt 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << ReadFile(out / "report.txt");
  // Every page and picture was reached: the checker counts the URLs it
  // followed ("N links in M URLs checked").
  std::string report = ReadFile(out / "report.txt");
  // Cuts the number out of the summary line. In "12 links in 34 URLs checked" the match starts at
  // the space after 34, the search backwards finds the space before it, and the two characters
  // between are "34".
  size_t at = report.find(" URLs checked");
  ASSERT_NE(at, std::string::npos) << report;
  size_t start = report.rfind(' ', at - 1) + 1;
  // The folder gives 16 entries, so at least 15 addresses must have been checked. A checker that
  // stopped at the index would report no broken link either, but would fail here.
  EXPECT_GE(std::stoul(report.substr(start, at - start)), entries.size() - 1)
      << report;
}

// Unpacks `entries` below `dir` through the file system, one file each, so
// that a name the file system refuses fails the test.
void unpackTo(const std::vector<ZipEntryInfo>& entries, const fs::path& dir) {
  // An ASSERT leaves only this function, so the caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  for (const auto& e : entries) {
    const fs::path path = dir / e.name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    ASSERT_FALSE(ec) << e.name << ": " << ec.message();
    WriteFile(path, e.data);
    ASSERT_EQ(ReadFile(path), e.data) << e.name;
  }
}

// Turns "My%20Note" into "My Note". A percent sign without two characters after it is copied as it
// is; two characters that do not start with a hex digit make stoi throw.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(
          std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The address and the text of every link of a page, in order.
std::vector<std::pair<std::string, std::string>> anchors(
    const std::string& html) {
  // Relies on the pages' own markup: each link has a quoted address and a closing tag. The address
  // and text come back as raw HTML, with neither percent codes nor entities decoded, and the
  // search resumes behind the text just read.
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = 0; (at = html.find("<a ", at)) != std::string::npos;) {
    size_t href = html.find("href=\"", at) + 6;
    size_t href_end = html.find('"', href);
    size_t text = html.find('>', href_end) + 1;
    size_t text_end = html.find("</a>", text);
    out.emplace_back(html.substr(href, href_end - href),
                     html.substr(text, text_end - text));
    at = text_end;
  }
  return out;
}

// The note identifier a page shows in its footer.
std::string footerID(const std::string& html) {
  // Takes what stands between the footer's opening tag, 8 characters long, and the first middle
  // dot with spaces around it, as in "work/A.md". A page without a footer gives an empty string,
  // which matches no note.
  size_t at = html.find("<footer>");
  if (at == std::string::npos) return "";
  at += 8;
  return html.substr(at, html.find(" \u00b7 ", at) - at);
}

// Note files may take all 255 bytes of a file name, and ".html" is longer
// than ".md": such a page's name is cut between characters, numbered when
// the cut name is taken, and every link follows it. Pages that fit keep
// their names, even where a cut name would want the same page.
TEST(ExportHTML, PageNamesFitAFileNameAndLinksFollowThem) {
  // 83 characters of three bytes are 249, and ".html" makes 254. One more would give 257, over the
  // limit of 255, so this is the longest such name that fits.
  const std::string cjk83 = testing::Repeat("語", 83);  // 249 bytes
  // Each cluster is a four-byte hand and a four-byte skin tone that must stay together.
  const std::string thumbs =
      testing::Repeat("👍🏽", 30);  // 240 bytes, 30 clusters
  struct Case {
    std::string id;    // the note file, at most 255 bytes in its name
    std::string page;  // its page in the archive
    std::string link;  // how the hub links to it
  };
  // With "-2.html" 83 characters would take 256 bytes, so the numbered pages keep 82, for 253. In
  // the thumbs row ".html" leaves room for 250 bytes: 4 + 240 are used, and the next hand alone
  // would fit at 248, but without its skin tone, so the cut comes before it. In the last row 252
  // bytes are cut to 250, which keeps the dot of ".MD" and gives the double dot.
  const std::vector<Case> cases = {
      // 255 bytes in a wide script: cut to 83 characters.
      {testing::Repeat("語", 84) + ".md", cjk83 + ".html",
       testing::Repeat("語", 84)},
      // A page of exactly 255 bytes stays.
      {testing::Repeat("ü", 125) + ".md", testing::Repeat("ü", 125) + ".html",
       testing::Repeat("ü", 125)},
      // A fitting page the cut names below would take keeps it; the two
      // notes that clash after cutting are numbered in page order, the
      // number replacing more of the name.
      {"deep/" + cjk83 + ".md", "deep/" + cjk83 + ".html", "deep/" + cjk83},
      {"deep/" + cjk83 + "乙.md",
       "deep/" + testing::Repeat("語", 82) + "-2.html", "deep/" + cjk83 + "乙"},
      {"deep/" + cjk83 + "甲.md",
       "deep/" + testing::Repeat("語", 82) + "-3.html", "deep/" + cjk83 + "甲"},
      // The cut never parts a character from its modifier.
      {"aaaa" + thumbs + "👍🏽.md", "aaaa" + thumbs + ".html",
       "aaaa" + thumbs + "👍🏽"},
      // An upper-case ending is part of the page name.
      {cjk83 + ".MD", cjk83 + "..html", cjk83 + ".MD"},
  };
  Vault v;
  std::string hub;
  // Each note gets a key, k0, k1 and so on, as the text of the hub's links to it, so that a link
  // found later in a page can be traced to the note it was meant for. The second link, with
  // "-sec", goes to the heading.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    v.write(cases[i].id, "# Sec\nbody of " + key + " [[hub/Hub|back]] #wide\n");
    hub += "[[" + cases[i].link + "|" + key + "]] ";
    hub += "[[" + cases[i].link + "#Sec|" + key + "-sec]]\n";
  }
  v.write("hub/Hub.md", hub);
  Store& store = v.open();
  bool ok = false;
  std::vector<ZipEntryInfo> entries =
      testing::ReadZip(exportWith(ExportHTML, store), ok);
  ASSERT_TRUE(ok);

  std::set<std::string> names_seen;
  for (const auto& e : entries) {
    // The second part of insert's result is false when the name was there before.
    EXPECT_TRUE(names_seen.insert(e.name).second) << "twice: " << e.name;
    for (const auto& part : fs::path(e.name)) {
      // The limit applies to each folder or file name on its own, and native().size() counts
      // bytes, not characters.
      EXPECT_LE(part.native().size(), 255u) << e.name;
    }
  }
  std::map<std::string, std::string> page_of = {{"hub/Hub.md", "hub/Hub.html"}};
  for (const Case& c : cases) {
    page_of[c.id] = c.page;
    EXPECT_TRUE(names_seen.count(c.page)) << c.page;
  }
  TempDir out;
  const fs::path site = out / "site";
  ASSERT_NO_FATAL_FAILURE(unpackTo(entries, site));

  // Every link of every page leads to an unpacked page; a wiki link or a
  // list entry named after a note leads to that note's page.
  std::map<std::string, std::string> id_of_key = {{"back", "hub/Hub.md"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    id_of_key["k" + std::to_string(i)] = cases[i].id;
    id_of_key["k" + std::to_string(i) + "-sec"] = cases[i].id;
    // Rebuilds the text the index shows for a note: ".md" is dropped, while the note ending in
    // ".MD" keeps its whole name.
    std::string shown = cases[i].id;
    if (shown.ends_with(".md")) shown.resize(shown.size() - 3);
    id_of_key[shown] = cases[i].id;  // the index lists identifiers
  }
  std::set<std::string> followed;
  for (const auto& e : entries) {
    if (!e.name.ends_with(".html")) continue;
    const fs::path dir = (site / e.name).parent_path();
    for (const auto& [href, text] : anchors(e.data)) {
      if (href.starts_with("#")) continue;
      // The fragment is cut off before decoding. The other way round, an encoded "#" within a file
      // name would be taken for the start of the fragment.
      const std::string file = percentDecode(href.substr(0, href.find('#')));
      const fs::path target = (dir / file).lexically_normal();
      ASSERT_TRUE(fs::exists(target)) << e.name << " -> " << href;
      auto it = id_of_key.find(text);
      // Links with other texts, such as the one back to the index, only have to lead to a file
      // that exists.
      if (it == id_of_key.end()) continue;
      // The footer names the note a page was made from, so a link that reaches an existing page of
      // the wrong note is caught; the line after it also pins the page's name.
      EXPECT_EQ(footerID(ReadFile(target)), it->second)
          << e.name << " -> " << href << " (" << text << ")";
      EXPECT_EQ(target, (site / page_of[it->second]).lexically_normal());
      if (text.ends_with("-sec")) {
        EXPECT_TRUE(href.ends_with("#sec")) << href;
      }
      followed.insert(text);
    }
  }
  // Without this, pages that had lost their links would pass, because the loop above checks only
  // the links it finds.
  for (const auto& [key, id] : id_of_key) {
    EXPECT_TRUE(followed.count(key)) << "no link " << key << " to " << id;
  }
}

// ---- Real readers --------------------------------------------------------

TEST(ArchiveReaders, UnzipAndPythonAgreeWithTheFiles) {
  if (std::system("command -v unzip >/dev/null 2>&1 && "
                  "command -v python3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unzip or python3 missing";
  }
  Vault v;
  v.write("work/plan.md", "plan\r\n");
  v.write("Заметка.md", "\xEF\xBB\xBFтекст");
  v.write("img/a b.png", std::string(100000, 'x'));
  v.write("tagged.md", "#tag [[plan]] ![x](img/a b.png)");
  // An odd second, which the two-second DOS time cannot express.
  setMtime(v.root / "work/plan.md", 1600000001);
  Store& store = v.open();
  TempDir out;
  WriteFile(out / "md.zip", exportWith(ExportMarkdown, store));
  WriteFile(out / "html.zip", exportWith(ExportHTML, store));
  std::string script =
      std::string(QUIRELLE_SOURCE_DIR) + "/tests/archive_check.py";
  for (const char* zip : {"md.zip", "html.zip"}) {
    SCOPED_TRACE(zip);
    std::string path = (out / zip).string();
    // unzip -t unpacks in memory and compares the checksums without writing files.
    EXPECT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null").c_str()), 0);
    std::string mode = std::string(zip) == "md.zip" ? "md" : "html";
    std::string cmd = "python3 '" + script + "' " + mode + " '" + path + "' '" +
                      v.root.string() + "' >'" + (out / "py.txt").string() +
                      "' 2>&1";
    // The script's output goes to a file, so that a failure can show what it complained about.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(out / "py.txt");
  }
}

// ---- Import: single files ------------------------------------------------

TEST(ImportFile, TextsBecomeNewNotesOthersAreSkipped) {
  // One report collects all calls, so the two lists below give the outcome of each call in order.
  // The names cover a repeated name, a Windows path, a trailing slash, names that are empty or
  // only slashes, a device name and a file with nothing but an ending.
  Vault v;
  Store& store = v.open();
  ImportReport report;
  ImportFile(store, "Meeting.txt", "\xEF\xBB\xBFone\r\ntwo\r\n", report);
  ImportFile(store, "Meeting.txt", "again", report);
  ImportFile(store, "C:\\Users\\me\\Notes\\Plan.markdown", "p", report);
  ImportFile(store, "dir/sub/Idea.MD/", "i", report);
  ImportFile(store, "notes.pdf", "%PDF", report);
  ImportFile(store, "photo.png", "PNG", report);
  ImportFile(store, "", "x", report);
  ImportFile(store, "///", "x", report);
  ImportFile(store, "x.zip", "this is not a zip archive", report);
  ImportFile(store, "con.txt", "device", report);
  ImportFile(store, ".md", "no name", report);
  EXPECT_EQ(report.imported, (std::vector<std::string>{
                                 "Meeting.md", "Meeting 2.md", "Plan.md",
                                 "Idea.md", "con-note.md", "Untitled.md"}));
  // A name that leaves nothing to show is still reported, the empty one as "." and the slashes as
  // "/". A file called .zip that is no archive is named itself.
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"notes.pdf", "photo.png",
                                                      ".", "/", "x.zip"}));
  // An imported text loses its byte order mark and its CRLF line ends; the Markdown export above,
  // in contrast, keeps both.
  EXPECT_EQ(ReadFile(v.root / "Meeting.md"), "one\ntwo\n");
  EXPECT_EQ(ReadFile(v.root / "Meeting 2.md"), "again");
}

TEST(ImportFile, SizeLimitIsInclusive) {
  Vault v;
  Store& store = v.open();
  ImportReport report;
  ImportFile(store, "exact.md", std::string(maxNoteSize, 'a'), report);
  ImportFile(store, "over.md", std::string(maxNoteSize + 1, 'a'), report);
  EXPECT_EQ(report.imported, std::vector<std::string>{"exact.md"});
  EXPECT_EQ(report.skipped, std::vector<std::string>{"over.md"});
}

// ---- Import: archives ----------------------------------------------------

TEST(CleanArchivePath, Table) {
  // Dot parts, empty parts and a leading drive letter fall away, and another colon becomes a
  // hyphen. A hidden part anywhere, "..." included, rejects the whole path. Reserved device names
  // are altered in folders only: "con/aux.md" gives the folder "con-note" but leaves "aux.md",
  // since the file name is dealt with later in the import.
  struct Case {
    const char* name;
    bool ok;
    std::vector<std::string> folders;
    const char* file;
  } cases[] = {
      {"../../x.md", true, {}, "x.md"},
      {"C:/notes/a.md", true, {"notes"}, "a.md"},
      {"C:\\notes\\a.md", true, {"notes"}, "a.md"},
      {"/etc/passwd.md", true, {"etc"}, "passwd.md"},
      {"Work: 2024/a.md", true, {"Work- 2024"}, "a.md"},
      {" Work / a b.md ", true, {"Work"}, "a b.md"},
      {"a/./b//c.md", true, {"a", "b"}, "c.md"},
      {"con/aux.md", true, {"con-note"}, "aux.md"},
      {"aux.old/a.md", true, {"aux-note.old"}, "a.md"},
      {"vault/.config/app.md", false, {}, ""},
      {"__MACOSX/._a.md", false, {}, ""},
      {".DS_Store", false, {}, ""},
      {"a/.../b.md", false, {}, ""},
      {"../..", false, {}, ""},
      {"", false, {}, ""},
      {"C:", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cleanArchivePath(c.name);
    ASSERT_EQ(got.has_value(), c.ok);
    // A rejected path has no folders or file to compare.
    if (!got) continue;
    EXPECT_EQ(got->folders, c.folders);
    EXPECT_EQ(got->file, c.file);
  }
}

TEST(ImportZip, FoldersImagesAndSystemDebris) {
  Vault v;
  Store& store = v.open();
  std::vector<testing::RawEntry> raw = {
      testing::StoredEntry("Work/", ""),
      testing::StoredEntry("Work/Plan.md", "plan\r\n"),
      testing::StoredEntry("Work/img/a.PNG", "PNG"),
      testing::StoredEntry("__MACOSX/Work/._Plan.md", "junk"),
      testing::StoredEntry(".DS_Store", "junk"),
      testing::StoredEntry("Work/Photo 1.JPG", "JPG"),
  };
  // The upper 16 bits of this field hold the Unix mode, and 040755 marks a folder. Such an entry
  // turns up in neither list of the report.
  raw[0].externalAttrs = 040755u << 16;
  ImportReport report;
  ImportFile(store, "export.zip", testing::BuildZip(raw), report);
  EXPECT_EQ(report.imported,
            (std::vector<std::string>{"Work/Plan.md", "Work/img/a.png",
                                      "Work/Photo 1.jpg"}));
  // What the system left behind is dropped without a word, unlike a file of an unsupported kind,
  // which is listed as skipped.
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(ReadFile(v.root / "Work/Plan.md"), "plan\n");
  EXPECT_EQ(ReadFile(v.root / "Work/img/a.png"), "PNG");
}

TEST(ImportZip, HostileNamesStayInsideTheNotesFolder) {
  Vault v;
  Store& store = v.open();
  // Parent steps, absolute paths, drive letters and device names must all end up as ordinary names
  // below the folder. The literal with the control character is split in two because "\x01b" would
  // be read as one longer hex number.
  std::vector<testing::RawEntry> raw = {
      testing::StoredEntry("../../x.md", "x"),
      testing::StoredEntry("/abs/y.md", "y"),
      testing::StoredEntry("..\\..\\win\\z.md", "z"),
      testing::StoredEntry("D:\\evil.png", "png"),
      testing::StoredEntry("con/aux.txt", "device"),
      testing::StoredEntry("aux.old/a.md", "reserved folder"),
      testing::StoredEntry("nul.png", "device picture"),
      testing::StoredEntry("inner.zip", "PK"),
      testing::StoredEntry("doc.pdf", "%PDF"),
      testing::StoredEntry("a\x01"
                           "b/c.md",
                           "control character"),
  };
  ImportReport report;
  importZip(store, "hostile.zip", testing::BuildZip(raw), report);
  EXPECT_EQ(report.imported, (std::vector<std::string>{
                                 "x.md", "abs/y.md", "win/z.md", "evil.png",
                                 "con-note/aux-note.md", "aux-note.old/a.md",
                                 "nul-note.png", "ab/c.md"}));
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"inner.zip", "doc.pdf"}));
  // Nothing beside the notes folder.
  std::vector<std::string> beside;
  // A file that escaped by one level would show up here as a second name.
  for (const auto& e : fs::directory_iterator(v.parent.path())) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"notes"});
}

TEST(ImportZip, LinksAreNeverUnpackedNorFollowed) {
  Vault v;
  // A link already in the notes folder that leads out of it. Writing "out/pic.png" through it
  // would put the picture beside the notes folder, so both entries below "out/" must be skipped.
  fs::create_directory_symlink(v.parent.path(), v.root / "out");
  Store& store = v.open();
  auto link = testing::StoredEntry("evil.md", "../../etc/passwd");
  // 0120777 is the Unix mode of a symbolic link, and the entry's content is its target. Neither a
  // link nor a note holding the target's path may come of it.
  link.externalAttrs = 0120777u << 16;
  auto link_png = testing::StoredEntry("evil.png", "/etc/passwd");
  link_png.externalAttrs = 0120777u << 16;
  ImportReport report;
  importZip(store, "links.zip",
            testing::BuildZip({link, link_png,
                               testing::StoredEntry("out/pic.png", "PNG"),
                               testing::StoredEntry("out/note.md", "n")}),
            report);
  EXPECT_EQ(report.imported, std::vector<std::string>{});
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{"evil.md", "evil.png", "out/pic.png",
                                      "out/note.md"}));
  EXPECT_FALSE(fs::exists(v.parent / "pic.png"));
  EXPECT_FALSE(fs::exists(v.parent / "note.md"));
  EXPECT_FALSE(fs::is_symlink(v.root / "evil.md"));
}

TEST(ImportZip, ExistingFilesAreNeverReplaced) {
  Vault v;
  v.write("pic.png", "original");
  v.write("Plan.md", "original plan");
  Store& store = v.open();
  ImportReport report;
  importZip(store, "a.zip",
            testing::BuildZip({testing::StoredEntry("pic.png", "new"),
                               testing::StoredEntry("Plan.md", "new plan")}),
            report);
  // A note whose name is taken gets a number, while a picture is skipped; in both cases the file
  // already there keeps its content.
  EXPECT_EQ(report.imported, std::vector<std::string>{"Plan 2.md"});
  EXPECT_EQ(report.skipped, std::vector<std::string>{"pic.png"});
  EXPECT_EQ(ReadFile(v.root / "pic.png"), "original");
  EXPECT_EQ(ReadFile(v.root / "Plan.md"), "original plan");
}

TEST(ImportZip, RacingImportsOfOnePictureWriteItOnce) {
  Vault v;
  Store& store = v.open();
  // Each round uses a fresh name, so both threads compete for a file that does not exist yet. Each
  // has its own report, because the two would otherwise change the same lists at once.
  for (int round = 0; round < 20; ++round) {
    std::string name = "p" + std::to_string(round) + ".png";
    std::string zip1 = testing::BuildZip({testing::StoredEntry(name, "one")});
    std::string zip2 = testing::BuildZip({testing::StoredEntry(name, "two")});
    ImportReport r1, r2;
    std::thread t1([&] { importZip(store, "1.zip", zip1, r1); });
    std::thread t2([&] { importZip(store, "2.zip", zip2, r2); });
    t1.join();
    t2.join();
    ASSERT_EQ(r1.imported.size() + r2.imported.size(), 1u);
    ASSERT_EQ(r1.skipped.size() + r2.skipped.size(), 1u);
    // The content must be that of the import which reported success; a mixture, or the loser's
    // data, fails.
    EXPECT_EQ(ReadFile(v.root / name), r1.imported.empty() ? "two" : "one");
  }
  // Neither the winner nor the loser may leave a temporary file at the top of the notes folder,
  // where these pictures are written.
  for (const auto& f : v.files()) EXPECT_FALSE(f.starts_with(".qx-tmp-")) << f;
}

TEST(ImportZip, EntryAndByteLimits) {
  Vault v;
  Store& store = v.open();
  ImportLimits limits;
  limits.maxEntries = 3;
  std::vector<testing::RawEntry> raw;
  for (int i = 1; i <= 5; ++i) {
    raw.push_back(testing::StoredEntry("t" + std::to_string(i) + ".md", "x"));
    // The unsupported file sits between t2 and t3 and does not use up one of the three places: t3
    // still gets in and t4 is the first refused.
    if (i == 2) raw.push_back(testing::StoredEntry("skip.pdf", "x"));
  }
  ImportReport report;
  importZip(store, "many.zip", testing::BuildZip(raw), report, limits);
  EXPECT_EQ(report.imported,
            (std::vector<std::string>{"t1.md", "t2.md", "t3.md"}));
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{"skip.pdf", "t4.md", "t5.md"}));

  // Too large entries do not count toward the byte limit; the entry that
  // goes over it and every later one are skipped.
  ImportLimits bytes;
  // With these numbers a.md brings the count to 10, big.md is over the entry size and adds
  // nothing, b.md makes 20, and c.md would make 30, over 25. The single byte of d.md would still
  // fit, but once the limit is hit nothing more is taken. A minEntryBytes of 1 lets each entry
  // count by its real size.
  bytes.maxEntrySize = 10;
  bytes.maxBytes = 25;
  bytes.minEntryBytes = 1;
  ImportReport r2;
  importZip(
      store, "bytes.zip",
      testing::BuildZip({testing::StoredEntry("a.md", std::string(10, 'a')),
                         testing::StoredEntry("big.md", std::string(11, 'b')),
                         testing::StoredEntry("b.md", std::string(10, 'b')),
                         testing::StoredEntry("c.md", std::string(10, 'c')),
                         testing::StoredEntry("d.md", "d")}),
      r2, bytes);
  EXPECT_EQ(r2.imported, (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(r2.skipped, (std::vector<std::string>{"big.md", "c.md", "d.md"}));
}

TEST(ImportZip, ByteLimitHoldsForTheWholeRequest) {
  // Every file of one request adds to one report, and to one byte count:
  // many archives together import no more than one may.
  Vault v;
  Store& store = v.open();
  ImportLimits limits;
  limits.maxEntrySize = 10;
  limits.maxBytes = 25;
  limits.minEntryBytes = 1;
  ImportReport report;
  importZip(store, "one.zip",
            testing::BuildZip({testing::StoredEntry("a.md", "aaaaaaaaaa"),
                               testing::StoredEntry("b.md", "bbbbbbbbbb")}),
            report, limits);
  // The count stands at 20 from the first archive, so c.md would make 30. From then on the report
  // refuses everything, even the one-byte d.png and, through another function, e.md.
  importZip(store, "two.zip",
            testing::BuildZip({testing::StoredEntry("c.md", "cccccccccc"),
                               testing::StoredEntry("d.png", "d")}),
            report, limits);
  ImportFile(store, "e.md", "e", report, limits);
  EXPECT_EQ(report.imported, (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{"c.md", "d.png", "e.md"}));
  EXPECT_FALSE(fs::exists(v.root / "c.md"));
  EXPECT_FALSE(fs::exists(v.root / "d.png"));

  // A single text counts as well, and a new request starts afresh.
  ImportReport next;
  ImportFile(store, "f.md", "ffffffffff", next, limits);
  ImportFile(store, "g.md", "gggggggggg", next, limits);
  ImportFile(store, "h.md", "hhhhhhhhhh", next, limits);
  EXPECT_EQ(next.imported, (std::vector<std::string>{"f.md", "g.md"}));
  EXPECT_EQ(next.skipped, std::vector<std::string>{"h.md"});
}

TEST(ImportZip, EmptyEntriesCountAgainstTheByteLimit) {
  // Empty files cost nothing to send but a block and an entry each to keep:
  // each one counts as minEntryBytes, so archives of them stop at the limit.
  Vault v;
  Store& store = v.open();
  ImportLimits limits;
  // The limit holds ten empty files: all eight of the first archive and two of the second, which
  // leaves six skipped.
  limits.maxBytes = 10 * limits.minEntryBytes;
  std::vector<testing::RawEntry> empties;
  for (int i = 0; i < 8; ++i) {
    empties.push_back(
        testing::StoredEntry("e" + std::to_string(i) + ".md", ""));
  }
  ImportReport report;
  importZip(store, "one.zip", testing::BuildZip(empties), report, limits);
  importZip(store, "two.zip", testing::BuildZip(empties), report, limits);
  EXPECT_EQ(report.imported.size(), 10u);
  EXPECT_EQ(report.skipped.size(), 6u);
}

// The Deflate data and CRC of one entry of a libarchive-made archive.
testing::RawEntry deflatedEntry(std::string name, const std::string& content) {
  // Lets the library compress the content, reads the archive back and cuts out the compressed
  // bytes, so that a test can put them under a header of its own, with a false size for instance.
  std::string zip = testing::DeflateZip({{"x", content}});
  bool ok = false;
  auto info = testing::ReadZip(zip, ok);
  EXPECT_TRUE(ok);
  const auto& e = info.at(0);
  size_t local = e.localOffset;
  // The local header has the name's length at offset 26 and the extra field's at 28, low byte
  // first; the data starts after its 30 fixed bytes and both fields. The casts keep bytes above
  // 127 from turning negative.
  size_t name_len = static_cast<unsigned char>(zip[local + 26]) |
                    static_cast<unsigned char>(zip[local + 27]) << 8;
  size_t extra_len = static_cast<unsigned char>(zip[local + 28]) |
                     static_cast<unsigned char>(zip[local + 29]) << 8;
  testing::RawEntry raw;
  raw.name = std::move(name);
  raw.method = 8;
  raw.crc = e.crc;
  raw.declaredSize = static_cast<uint32_t>(e.size);
  raw.externalAttrs = 0100644u << 16;
  raw.data = zip.substr(local + 30 + name_len + extra_len, e.compressedSize);
  return raw;
}

TEST(ImportZip, DamagedAndHostileArchives) {
  Vault v;
  Store& store = v.open();
  ImportLimits limits;
  limits.maxEntrySize = 1000;

  // An entry claiming 10 bytes that inflates to 100,000 is stopped by the
  // bytes actually read.
  auto bomb = deflatedEntry("bomb.md", std::string(100000, 'z'));
  // The header now lies about the size, 10 instead of 100,000. Trusting it would let the entry
  // past the limit of 1000.
  bomb.declaredSize = 10;
  auto bad_crc = testing::StoredEntry("crc.md", "content");
  // One flipped bit in the stored checksum; the content itself is intact.
  bad_crc.crc ^= 1;
  auto unknown = testing::StoredEntry("method.md", "content");
  unknown.method = 99;
  auto good = testing::StoredEntry("good.md", "fine");
  ImportReport report;
  importZip(store, "bad.zip", testing::BuildZip({bomb, bad_crc, unknown, good}),
            report, limits);
  // The sound entry comes last, so this also shows that three bad entries before it do not end the
  // import.
  EXPECT_EQ(report.imported, std::vector<std::string>{"good.md"});
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{"bomb.md", "crc.md", "method.md"}));

  // Truncated archives and non-archives name the archive.
  std::string whole = testing::BuildZip(
      {testing::StoredEntry("a.md", "a"), testing::StoredEntry("b.md", "b")});
  // Cut in half, cut within the 22-byte end record, empty, a bare signature, and zeros alone. Each
  // gets its own report, which must name the archive and nothing else.
  for (std::string bytes :
       {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 5),
        std::string(), std::string("PK\x05\x06", 4), std::string(5000, '\0')}) {
    ImportReport r;
    importZip(store, "cut.zip", bytes, r);
    EXPECT_EQ(r.skipped, std::vector<std::string>{"cut.zip"});
    EXPECT_TRUE(r.imported.empty());
  }

  // Junk before the archive: the entries are still found or the archive is
  // named; nothing else happens.
  ImportReport junk;
  // The offsets in the directory are now 1000 bytes off. The names a.md and b.md are still free,
  // since none of the cut archives imported anything, so a reader that copes with the shift gives
  // exactly these names.
  importZip(store, "junk.zip", std::string(1000, 'j') + whole, junk);
  EXPECT_TRUE(junk.skipped == std::vector<std::string>{"junk.zip"} ||
              junk.imported == (std::vector<std::string>{"a.md", "b.md"}))
      << junk.skipped.size() << " " << junk.imported.size();
  for (const auto& f : v.files()) EXPECT_FALSE(f.starts_with(".qx-tmp-")) << f;
}

TEST(ImportZip, OverlappingEntriesAreBoundedByTheLimits) {
  Vault v;
  Store& store = v.open();
  // Fifty directory records that all point at the one local entry.
  std::string one = testing::BuildZip({testing::StoredEntry("a.md", "same")});
  // These signatures mark the start of the directory and of the end record. The one directory
  // record lies between them and can be copied as it is, each copy pointing at the same local
  // entry.
  size_t cd = one.find("PK\x01\x02");
  size_t eocd = one.find("PK\x05\x06");
  ASSERT_NE(cd, std::string::npos);
  std::string record = one.substr(cd, eocd - cd);
  std::string zip = one.substr(0, cd);
  for (int i = 0; i < 50; ++i) zip += record;
  std::string end = one.substr(eocd);
  // Both counts are 16 bits wide with the low byte first; 50 fits in the low byte, and the high
  // byte is already zero from the count of 1.
  end[8] = end[10] = 50;  // entries on this disk, entries in total
  // The directory's size, four bytes from offset 12, has to grow with the copies. Its starting
  // offset stays right, because the directory still begins where it did.
  uint32_t cd_size = static_cast<uint32_t>(record.size() * 50);
  for (int k = 0; k < 4; ++k)
    end[12 + k] = static_cast<char>(cd_size >> (8 * k));
  zip += end;
  ImportLimits limits;
  limits.maxEntries = 10;
  ImportReport report;
  importZip(store, "overlap.zip", zip, report, limits);
  // The reader may fold records of one offset into one entry; either way
  // at most the limit is imported.
  EXPECT_GE(report.imported.size(), 1u);
  EXPECT_LE(report.imported.size(), 10u);
  EXPECT_LE(report.imported.size() + report.skipped.size(), 50u);
}

}  // namespace
}  // namespace quirelle
