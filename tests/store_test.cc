#include "store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store_watch.h"
#include "test_util.h"
#include "text.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::unique_ptr<Store> open(const TempDir& dir) {
  auto store = OpenStore(dir.path());
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

std::vector<std::string> ids(const std::vector<NotePtr>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n->ID);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sets a file's modification time to `sec` seconds and `nsec` nanoseconds.
void setTime(const fs::path& p, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Another program's write of `data` to `p` within the tick of time `t`: the
// file shows the new bytes and that time at once, as a real write in that
// tick leaves it (written beside it under a hidden name, then renamed), so
// that the change watcher never sees the bytes at another time.
void writeInTick(const fs::path& p, std::string_view data, Time t) {
  const fs::path tmp = p.parent_path() / ".other-program";
  WriteFile(tmp, data);
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  setTime(tmp, secs.time_since_epoch().count(), (t - secs).count());
  fs::rename(tmp, p);
}

// Names in a folder that begin with ".qx-tmp-".
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".qx-tmp-")) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// "YYYY-MM-DD_HHMMSS Plan.md" or "... Plan 2.md".
bool isTrashName(const std::string& name) {
  const std::string shape = "dddd-dd-dd_dddddd ";
  if (name.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(name[i]))
                        : name[i] != shape[i]) {
      return false;
    }
  }
  std::string rest = name.substr(shape.size());
  return rest == "Plan.md" || rest == "Plan 2.md";
}

bool is(const auto& result, ErrorKind kind) {
  return !result.has_value() && result.error().kind == kind;
}

TEST(StoreErrors, FixedTextsAndPlatformText) {
  EXPECT_EQ(MakeError(ErrorKind::kBadPath).message, "invalid note path");
  EXPECT_EQ(MakeError(ErrorKind::kNotFound).message, "note not found");
  EXPECT_EQ(MakeError(ErrorKind::kConflict).message, "note changed on disk");
  EXPECT_EQ(MakeError(ErrorKind::kExists).message, "note already exists");
  EXPECT_EQ(MakeError(ErrorKind::kTooLarge).message, "note is too large");
  Error f = FileSystemError("open a.md", EACCES);
  EXPECT_EQ(f.kind, ErrorKind::kFileSystem);
  EXPECT_EQ(f.message, "open a.md: Permission denied");
}

TEST(StoreScan, DecidesWhichFilesAreNotes) {
  TempDir dir;
  const std::string exact(maxNoteSize, 'x');
  WriteFile(dir / "Inbox.MD", "inbox");
  WriteFile(dir / "x.Md", "x");
  WriteFile(dir / "Work/Plan 2025.md", "plan");
  WriteFile(dir / "big.md", exact);
  WriteFile(dir / "too big.md", exact + "x");
  for (const char* name :
       {"Inbox.markdown", "Inbox.txt", ".trash/2025-01-01_120000 Old.md",
        ".hidden/a.md", ".later.md", "con.md", "Aux.notes.md", "Old./a.md",
        "Old /a.md", "a:b.md", ".qx-tmp-123", "md"}) {
    WriteFile(dir / name, "not a note");
  }
  fs::create_symlink(dir / "Inbox.MD", dir / "link.md");
  fs::create_symlink(dir / "Work", dir / "WorkLink");
  ASSERT_EQ(mkfifo((dir / "pipe.md").c_str(), 0600), 0);

  auto store = open(dir);
  EXPECT_EQ(sorted(ids(store->All())),
            (std::vector<std::string>{"Inbox.MD", "Work/Plan 2025.md", "big.md",
                                      "x.Md"}));
  auto inbox = store->Get("Inbox.MD");
  ASSERT_TRUE(inbox);
  EXPECT_EQ((*inbox)->Title, "Inbox");
  EXPECT_EQ((*inbox)->Body, "inbox");
  EXPECT_EQ((*store->Get("Work/Plan 2025.md"))->Title, "Plan 2025");
}

TEST(StoreScan, HiddenRootIsScannedAndTextIsNormalised) {
  TempDir dir;
  const fs::path root = dir / ".notes";
  WriteFile(root / "a.md", "\xEF\xBB\xBFone\r\ntwo\rthree\r\n#Tag [[Link]]");
  auto store = OpenStore(root);
  ASSERT_TRUE(store);
  auto note = (*store)->Get("a.md");
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)->Body, "one\ntwo\rthree\n#Tag [[Link]]");
  EXPECT_EQ((*note)->Size, 32);
  EXPECT_EQ((*note)->Tags, std::vector<std::string>{"tag"});
  EXPECT_EQ((*note)->Links, std::vector<std::string>{"Link"});
  EXPECT_EQ(FoldedText(**note), "a\none\ntwo\rthree\n#tag [[link]]");
  EXPECT_EQ((*store)->Root(), fs::canonical(root).string());
}

// A folder large enough to be read on two threads, with the notes put into
// the map while reading goes on: every note must be what newNote builds
// from its file, and the indexes must find each one.
TEST(StoreScan, ManyFilesReadOnTwoThreadsGiveTheNotesOfTheirFiles) {
  TempDir dir;
  const char* const kTexts[] = {
      "",
      "plain",
      "\xEF\xBB\xBF# Head\r\nwith [[Link]] and #Tag\r\n",
      "Straße ЁЛКА 日本語 [[Other|shown]] #tag/Sub",
      "`[[code]]` #real\n```\n#hidden [[hidden]]\n```\n[[After]]",
      "\xFF\xFE bytes [[x]]"};
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    std::string id = (i % 3 == 0 ? "" : "f" + std::to_string(i % 7) + "/") +
                     "n" + std::to_string(i) + ".md";
    std::string text = kTexts[i % std::size(kTexts)];
    text += std::string(static_cast<size_t>(i) * 37, 'x');  // sizes vary
    WriteFile(dir / id, text);
    files[id] = text;
  }
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store);
  ASSERT_EQ((*store)->All().size(), files.size());
  for (const auto& [id, text] : files) {
    SCOPED_TRACE(id);
    auto note = (*store)->Get(id);
    ASSERT_TRUE(note);
    struct stat st;
    ASSERT_EQ(stat((dir / id).c_str(), &st), 0);
    NotePtr want =
        newNote(id, normalizeNewlines(text), ModTimeOf(st), st.st_size);
    EXPECT_EQ((*note)->Body, want->Body);
    EXPECT_EQ((*note)->lower, want->lower);
    EXPECT_EQ((*note)->inPlaceFold, want->inPlaceFold);
    EXPECT_EQ((*note)->Links, want->Links);
    EXPECT_EQ((*note)->Tags, want->Tags);
    EXPECT_EQ((*note)->ModTime, want->ModTime);
    EXPECT_EQ((*note)->Size, want->Size);
    EXPECT_EQ((*note)->diskHash, HashBytes(text));
    EXPECT_EQ((*store)->Resolve(id), *note);
  }
}

// Without the change watcher (here: none of its watches allowed), changes
// made by other programs are found by the rescan of Refresh.
TEST(StoreScan, RescanAfterIntervalSeesChangesButNotSameTimeAndSize) {
  TempDir dir;
  StoreWatch::SetWatchLimitForTesting(0);
  WriteFile(dir / "a.md", "old text");
  WriteFile(dir / "b.md", "bbbb");
  WriteFile(dir / "grows.md", "small");
  setTime(dir / "b.md", 1700000000, 123456789);
  // The scan ends after this instant, so no rescan can come before
  // opened + rescanInterval.
  auto opened = std::chrono::steady_clock::now();
  auto store = open(dir);
  StoreWatch::SetWatchLimitForTesting(-1);
  EXPECT_EQ((*store->Get("b.md"))->ModTime.time_since_epoch().count(),
            1700000000123456789);

  WriteFile(dir / "a.md", "new text, longer");
  WriteFile(dir / "b.md", "BBBB");  // same size, time put back
  setTime(dir / "b.md", 1700000000, 123456789);
  WriteFile(dir / "c.md", "new note");
  WriteFile(dir / "grows.md", std::string(maxNoteSize + 1, 'g'));
  // Within the interval nothing is rescanned. A slow build (sanitizers,
  // load) may already be past it; then there is nothing to check here.
  std::string a_body = (*store->Get("a.md"))->Body;
  bool c_missing = is(store->Get("c.md"), ErrorKind::kNotFound);
  if (std::chrono::steady_clock::now() - opened <= rescanInterval) {
    EXPECT_EQ(a_body, "old text");
    EXPECT_TRUE(c_missing);
  }

  std::this_thread::sleep_for(rescanInterval + std::chrono::milliseconds(50));
  EXPECT_EQ((*store->Get("a.md"))->Body, "new text, longer");
  EXPECT_EQ((*store->Get("b.md"))->Body, "bbbb");
  EXPECT_TRUE(store->Get("c.md"));
  // Too large to be a note, but not gone: whoever had it open is told so.
  EXPECT_TRUE(is(store->Get("grows.md"), ErrorKind::kTooLarge));

  // Removing the folder's content empties the map at the next scan.
  fs::remove(dir / "a.md");
  std::this_thread::sleep_for(rescanInterval + std::chrono::milliseconds(50));
  EXPECT_EQ(sorted(ids(store->All())),
            (std::vector<std::string>{"b.md", "c.md"}));
}

TEST(StoreScan, ListsNewestFirstThenByIdentifier) {
  TempDir dir;
  for (const char* name : {"a.md", "B.md", "new.md"}) WriteFile(dir / name, "");
  setTime(dir / "a.md", 1000, 5);
  setTime(dir / "B.md", 1000, 5);
  setTime(dir / "new.md", 1000, 6);
  auto store = open(dir);
  EXPECT_EQ(ids(store->All()),
            (std::vector<std::string>{"new.md", "B.md", "a.md"}));
  EXPECT_TRUE(is(store->Get("../x.md"), ErrorKind::kBadPath));
  EXPECT_TRUE(is(store->Get("missing.md"), ErrorKind::kNotFound));
}

TEST(StoreScan, CountsTags) {
  TempDir dir;
  WriteFile(dir / "a.md", "#x #y #x");
  WriteFile(dir / "b.md", "#X `#y`");
  auto store = open(dir);
  auto tags = store->Tags();
  EXPECT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags["x"], 2);
  EXPECT_EQ(tags["y"], 1);
}

// The counts kept by every change equal a count over the notes, through a
// random run of saves, creations, deletions, renames and outside edits.
TEST(StoreScan, KeptTagCountsEqualARecount) {
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store);
  std::mt19937 rng(7);
  const std::vector<std::string> pool = {"#a", "#b", "#c", "#D", "`#e`", ""};
  auto body = [&] {
    std::string text;
    for (int i = std::uniform_int_distribution<int>(0, 4)(rng); i > 0; --i) {
      text += pool[rng() % pool.size()] + " ";
    }
    return text;
  };
  auto recount = [](const std::vector<NotePtr>& notes) {
    std::unordered_map<std::string, int> counts;
    for (const NotePtr& note : notes) {
      for (const std::string& tag : note->Tags) ++counts[tag];
    }
    return counts;
  };
  uint64_t generation = store->Generation();
  for (int step = 0; step < 300; ++step) {
    std::vector<NotePtr> all = store->All();
    std::string id =
        all.empty() ? std::string("none.md") : all[rng() % all.size()]->ID;
    std::string name = "n" + std::to_string(rng() % 12);
    switch (rng() % 5) {
      case 0:
        ASSERT_TRUE(store->Create(rng() % 2 ? "" : "sub", name, body()));
        break;
      case 1:
        if (!all.empty()) {
          ASSERT_TRUE(store->Save(id, body(), std::nullopt));
        }
        break;
      case 2:
        if (!all.empty()) {
          ASSERT_TRUE(store->Delete(id));
        }
        break;
      case 3:
        if (!all.empty()) (void)store->Rename(id, name);  // may be taken
        break;
      case 4:
        WriteFile(dir / (name + ".md"), body());
        ASSERT_TRUE(store->Rescan());
        break;
    }
    Store::TagCounts kept = store->CountTags();
    ASSERT_EQ(kept.counts, recount(store->All())) << "step " << step;
    ASSERT_GE(kept.generation, generation);
    generation = kept.generation;
  }
  auto fresh = open(dir);
  EXPECT_EQ(store->Tags(), recount(fresh->All()));
}

// Equal generations mean equal lists; a change moves the generation on.
TEST(StoreScan, SortedListCarriesItsGeneration) {
  TempDir dir;
  WriteFile(dir / "a.md", "one");
  auto store = open(dir);
  Store::Listing first = store->Sorted();
  Store::Listing again = store->Sorted();
  EXPECT_EQ(first.generation, again.generation);
  EXPECT_EQ(first.notes, again.notes);  // the same list, not a copy
  EXPECT_EQ(store->Generation(), first.generation);
  ASSERT_TRUE(store->Save("a.md", "two", std::nullopt));
  Store::Listing changed = store->Sorted();
  EXPECT_GT(changed.generation, first.generation);
  ASSERT_EQ(changed.notes->size(), 1u);
  EXPECT_EQ((*changed.notes)[0]->Size, 3);
  EXPECT_EQ(ids(*first.notes), ids(*changed.notes));
}

// The graph is kept between calls: a save, a new note and a delete must
// each show in the next answer, and a graph handed out earlier stays as it
// was.
TEST(StoreGraph, FollowsEveryChangeAndKeepsWhatWasHandedOut) {
  TempDir dir;
  WriteFile(dir / "a.md", "[[b]]");
  WriteFile(dir / "b.md", "");
  auto store = open(dir);
  auto ids_of = [](const GraphView& view) {
    std::vector<std::string> out;
    for (uint32_t v : view.nodes) out.push_back(view.graph->NodeID(v));
    return out;
  };
  using Strings = std::vector<std::string>;
  GraphView before = store->FolderGraph({}, 100);
  EXPECT_EQ(ids_of(before), (Strings{"a.md", "b.md"}));
  EXPECT_EQ(store->FolderGraph({}, 100).graph, before.graph);  // kept

  ASSERT_TRUE(store->Save("a.md", "[[c]] [[b]]", std::nullopt));
  // One link each: by identifier, "?" first.
  EXPECT_EQ(ids_of(store->FolderGraph({}, 100)),
            (Strings{"?c", "a.md", "b.md"}));
  ASSERT_TRUE(store->Create("", "c", "[[a]]"));
  auto near = store->Neighbourhood("c.md", 1, 100);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(ids_of(*near), (Strings{"c.md", "a.md"}));
  ASSERT_TRUE(store->Delete("b.md"));
  EXPECT_EQ(ids_of(store->FolderGraph({}, 100)),
            (Strings{"a.md", "c.md", "?b"}));
  EXPECT_EQ(ids_of(before), (Strings{"a.md", "b.md"}));

  EXPECT_TRUE(is(store->Neighbourhood("b.md", 1, 10), ErrorKind::kNotFound));
  EXPECT_TRUE(is(store->Neighbourhood("../b.md", 1, 10), ErrorKind::kBadPath));
}

TEST(StoreScan, OpenFailsWhenFolderCannotBeMade) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  EXPECT_TRUE(is(OpenStore(dir / "file" / "notes"), ErrorKind::kFileSystem));
}

// A save killed between its write and its rename leaves its temporary file:
// the first scan removes those older than kStaleTempAge from every folder it
// walks, and nothing else.
TEST(StoreScan, FirstScanRemovesStaleTemporaryFilesOnly) {
  enum Kind { kFile, kLink, kFolder };
  struct Case {
    const char* path;
    Kind kind;
    bool old;
    bool removed;
  };
  const Case kCases[] = {
      {".qx-tmp-1", kFile, true, true},
      {"sub/deeper/.qx-tmp-2", kFile, true, true},
      {".qx-tmp-fresh", kFile, false, false},  // a save may still own it
      {".qx-tmp-link", kLink, true, false},    // never through a link
      {".qx-tmp-folder", kFolder, true, false},
      {".hidden/.qx-tmp-3", kFile, true, false},  // hidden folders: not walked
      {"sub/qx-tmp-4", kFile, true, false},       // another name
  };
  TempDir dir;
  WriteFile(dir / "target.txt", "kept");
  const time_t old = time(nullptr) - 11 * 60;
  for (const Case& c : kCases) {
    const fs::path p = dir / c.path;
    fs::create_directories(p.parent_path());
    if (c.kind == kFile) WriteFile(p, "part of a note");
    if (c.kind == kLink) fs::create_symlink(dir / "target.txt", p);
    if (c.kind == kFolder) fs::create_directory(p);
    struct timespec times[2] = {{old, 0}, {old, 0}};
    if (c.old) {
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  setTime(dir / "target.txt", old, 0);
  OpenReport report;
  auto store = OpenStore(dir.path(), &report);
  ASSERT_TRUE(store);
  EXPECT_EQ(report.removedTemps, 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(
        fs::symlink_status(dir / c.path).type() == fs::file_type::not_found,
        c.removed);
  }
  EXPECT_EQ(ReadFile(dir / "target.txt"), "kept");

  // Only the first scan removes them: a rescan may meet a running save's.
  WriteFile(dir / ".qx-tmp-5", "part of a note");
  setTime(dir / ".qx-tmp-5", old, 0);
  ASSERT_TRUE((*store)->Rescan());
  EXPECT_TRUE(fs::exists(dir / ".qx-tmp-5"));
  store->reset();
  OpenReport again;
  ASSERT_TRUE(OpenStore(dir.path(), &again));
  EXPECT_EQ(again.removedTemps, 1);
  EXPECT_FALSE(fs::exists(dir / ".qx-tmp-5"));
}

TEST(Identifiers, ValidID) {
  const std::string at400 = std::string(397, 'a') + ".md";
  const std::vector<std::string> valid = {
      "a.md",       "A.MD",    "Work/Plan 2025.md", "console.md", "com10.md",
      "x#y [z].md", "lpt0.md", "Ёлка.md",           at400};
  for (const auto& id : valid) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(ValidID(id));
  }
  const std::vector<std::string> refused = {
      "",         "a" + at400,   "a.txt",      "a.md/",
      "/a.md",    "a//b.md",     "./a.md",     "a/../b.md",
      ".md",      "x/.git/a.md", "Old /a.md",  "Old./a.md",
      "con.md",   "CON.MD",      "con.txt.md", "com1/a.md",
      "a:b.md",   "a\\b.md",     "a?.md",      "a\t.md",
      "a\x7F.md", "a\xFF.md",    "nul.txt.md", "aux.backup/x.md",
      "a.md ",    "a.md."};
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is(ValidID(id), ErrorKind::kBadPath));
  }
}

TEST(Identifiers, SafeFileName) {
  struct Case {
    std::string title;
    std::string want;
  };
  const std::string letters200(200, 'b');
  const std::string l119(119, 'c');
  const Case kCases[] = {
      {"  Shopping list \t", "Shopping list"},
      {"a/b: c?", "a-b- c-"},
      {"#tag [x]", "-tag -x-"},
      {"...hidden...", "hidden"},
      {"", "Untitled"},
      {"   ", "Untitled"},
      {"...", "Untitled"},
      {"con", "con-note"},
      {"LPT1", "LPT1-note"},
      {"con.txt", "con-note.txt"},
      {"a\tb", "ab"},
      {"x\u0080y\u0085z\u009Fw", "xyzw"},  // C1 controls
      {"\u009B", "Untitled"},
      {"no\u00A0break", "no\u00A0break"},  // just past the C1 controls
      {"x\xFFy", "x\xEF\xBF\xBDy"},
      {letters200, std::string(120, 'b')},
      {l119 + " more", l119},
      {"Q3: plan?", "Q3- plan-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(SafeFileName(c.title), c.want);
  }
}

// ValidID refuses a device name before the first dot of any part of an
// identifier, whatever follows the dot: "Aux. notes" once made "Aux.
// notes.md" and was refused. "-note" goes right after such a name; a name
// that is no device name before its first dot stays as it is.
TEST(Identifiers, SafeFileNameMovesADeviceNameBeforeTheFirstDot) {
  struct Case {
    std::string title;
    std::string want;
  };
  const Case kCases[] = {
      {"Aux. notes", "Aux-note. notes"},
      {"con.backup", "con-note.backup"},
      {"nul.2024", "nul-note.2024"},
      {"aux.old", "aux-note.old"},  // the stem of the picture aux.old.png
      {"com1.txt", "com1-note.txt"},
      {"..Prn..x", "Prn-note..x"},
      {"CON", "CON-note"},
      {"lpt9", "lpt9-note"},
      {"con" + std::string(117, ' ') + "x", "con-note"},  // cut to "con"
      // Longer by "-note", then cut again to 120 characters.
      {"con." + std::string(200, 'b'), "con-note." + std::string(111, 'b')},
      // No device name before the first dot, as ValidID compares.
      {"con .x", "con .x"},
      {"auxiliary", "auxiliary"},
      {"console.md", "console.md"},
      {"com10.x", "com10.x"},
      {"lpt0", "lpt0"},
      {"x.con", "x.con"},
      {"my con.aux", "my con.aux"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    const std::string name = SafeFileName(c.title);
    EXPECT_EQ(name, c.want);
    EXPECT_TRUE(ValidID(name + ".md"));
  }
}

// Titles put together from pieces that each trouble the name rule: the
// name made from any of them, numbered or not, in a folder or not, is a
// valid identifier, and making a name from it again changes nothing.
TEST(Identifiers, SafeFileNameAlwaysMakesAValidIdentifier) {
  const std::vector<std::string> pieces = {
      "con", "AUX", "Nul", "com1", "LpT9", "com10",  "x",      " ",
      ".",   "..",  "\t",  "/",    ":",    "\u00E9", "\u0085", "#"};
  int checked = 0;
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        for (const auto& d : pieces) {
          const std::string title = a + b + c + d;
          const std::string name = SafeFileName(title);
          const bool ok = ValidID(name + ".md") &&
                          ValidID("Folder/" + name + " 9999.md") &&
                          SafeFileName(name) == name;
          if (!ok) ADD_FAILURE() << "title \"" << title << "\" -> " << name;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 16 * 16 * 16 * 16);
}

// `s` repeated `n` times.
TEST(Identifiers, SafeFileNameFitsWideScriptsIntoAFileName) {
  // A file name holds 255 bytes: the name leaves room for " 9999" and
  // ".md", and is cut between characters, never inside one, nor between a
  // character and the marks that belong to it.
  const std::string cjk = "\u6f22";                  // 3 bytes
  const std::string emoji = "\U0001F600";            // 4 bytes
  const std::string thumb = "\U0001F44D\U0001F3FD";  // with a skin tone
  const std::string flag = "\U0001F1E9\U0001F1EA";   // two regional letters
  const std::string accented = "e\u0301";            // e and a combining mark
  struct Case {
    std::string title;
    std::string want;
  };
  const Case kCases[] = {
      {testing::Repeat(cjk, 90), testing::Repeat(cjk, 82)},
      {testing::Repeat(emoji, 70), testing::Repeat(emoji, 61)},
      {testing::Repeat(thumb, 70), testing::Repeat(thumb, 30)},
      {testing::Repeat(flag, 40), testing::Repeat(flag, 30)},
      {"x" + testing::Repeat(accented, 100),
       "x" + testing::Repeat(accented, 59)},
      {testing::Repeat(cjk, 82) + " " + testing::Repeat(cjk, 10),
       testing::Repeat(cjk, 82)},
      {testing::Repeat(cjk, 81) + "  " + cjk, testing::Repeat(cjk, 81)},
      {std::string(300, 'b'), std::string(120, 'b')},
      {"e" + testing::Repeat("\u0301", 300),
       "e" + testing::Repeat("\u0301", 119)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    std::string name = SafeFileName(c.title);
    EXPECT_EQ(name, c.want);
    EXPECT_LE(name.size() + std::string_view(" 9999.md").size(), 255u);
    EXPECT_TRUE(IsValidUtf8(name));
  }
}

TEST(Identifiers, LongTitlesInWideScriptsMakeNotes) {
  TempDir dir;
  auto store = open(dir);
  const std::string cjk90 = testing::Repeat("\u6f22", 90);
  const std::string emoji70 = testing::Repeat("\U0001F600", 70);
  for (const std::string& title : {cjk90, emoji70}) {
    SCOPED_TRACE(title);
    auto first = store->Create("", title, "one");
    ASSERT_TRUE(first) << first.error().message;
    auto second = store->Create("", title, "two");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE((*second)->ID.ends_with(" 2.md"));
    EXPECT_EQ(ReadFile(dir / (*second)->ID), "two");
    auto imported = store->Import("", title + ".txt", "three");
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(ReadFile(dir / *imported), "three");
  }
  ASSERT_TRUE(store->Save("Short.md", "s", std::nullopt));
  auto renamed =
      store->Rename("Short.md", testing::Repeat("\U0001F44D\U0001F3FD", 70));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(ReadFile(dir / renamed->newID), "s");
  // The trash name adds a time stamp: a note whose file name already takes
  // all 255 bytes still goes into the trash, under a shortened name.
  const std::string longest = testing::Repeat("\u6f22", 84) + ".md";
  ASSERT_EQ(longest.size(), 255u);
  WriteFile(dir / longest, "long");
  ASSERT_TRUE(store->Rescan());
  ASSERT_TRUE(store->Delete(longest));
  ASSERT_TRUE(store->Delete(renamed->newID));
  std::vector<std::string> trashed;
  for (const auto& e : fs::directory_iterator(dir / ".trash")) {
    trashed.push_back(ReadFile(e.path()));
    EXPECT_LE(e.path().filename().string().size(), 255u);
    EXPECT_TRUE(IsValidUtf8(e.path().filename().string()));
  }
  EXPECT_EQ(sorted(trashed), (std::vector<std::string>{"long", "s"}));
}

TEST(Identifiers, Within) {
  EXPECT_TRUE(within("/n/notes", "/n/notes"));
  EXPECT_TRUE(within("/n/notes", "/n/notes/a/b.md"));
  EXPECT_TRUE(within("/n/notes", "/n/notes/.../x.md"));
  EXPECT_FALSE(within("/n/notes", "/n/notes2"));
  EXPECT_FALSE(within("/n/notes", "/n/notes/../x"));
  EXPECT_FALSE(within("/n/notes", "/n"));
}

TEST(Identifiers, FullPathRefusesLinks) {
  TempDir dir;
  TempDir outside;
  WriteFile(dir / "notes/in.md", "x");
  fs::create_symlink(outside.path(), dir / "notes/out");
  fs::create_symlink(dir / "notes/in.md", dir / "notes/link.md");
  fs::create_directory(dir / "notes/sub");
  auto store = OpenStore(dir / "notes");
  ASSERT_TRUE(store);
  Store& s = **store;
  EXPECT_TRUE(is(s.fullPath("out/x.md"), ErrorKind::kBadPath));
  EXPECT_TRUE(is(s.fullPath("out/new/deeper/x.md"), ErrorKind::kBadPath));
  EXPECT_TRUE(is(s.fullPath("link.md"), ErrorKind::kBadPath));
  EXPECT_TRUE(is(s.fullPath("con.md"), ErrorKind::kBadPath));
  auto fresh = s.fullPath("New folder/deep/Idea.md");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, s.Root() + "/New folder/deep/Idea.md");
  EXPECT_FALSE(fs::exists(dir / "notes/New folder"));
  // Saving through the outside link writes nothing there.
  EXPECT_TRUE(is(s.Save("out/x.md", "x", std::nullopt), ErrorKind::kBadPath));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(Identifiers, UniqueIDNumbersFreeNames) {
  TempDir dir;
  auto store = open(dir);
  EXPECT_EQ(*store->UniqueID("", "Plan"), "Plan.md");
  ASSERT_TRUE(store->Save("Plan.md", "1", std::nullopt));
  EXPECT_EQ(*store->UniqueID("", "Plan"), "Plan 2.md");
  ASSERT_TRUE(store->Save("Plan 2.md", "2", std::nullopt));
  EXPECT_EQ(*store->UniqueID("", " Plan "), "Plan 3.md");
  EXPECT_EQ(*store->UniqueID("Work", "Plan"), "Work/Plan.md");
  // A file the scan does not index still holds its name.
  WriteFile(dir / "Odd.md", std::string(maxNoteSize + 1, 'x'));
  EXPECT_EQ(*store->UniqueID("", "Odd"), "Odd 2.md");
  EXPECT_EQ(store->UniqueID("", "con.txt").value_or(""), "con-note.txt.md");
  EXPECT_TRUE(is(store->UniqueID("../x", "a"), ErrorKind::kBadPath));
}

TEST(StoreSave, ConflictTestAtFullPrecision) {
  TempDir dir;
  auto store = open(dir);
  auto first = store->Save("a.md", "one", std::nullopt);
  ASSERT_TRUE(first);
  auto second = store->Save("a.md", "two", (*first)->ModTime);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*store->Get("a.md"))->Body, "two");
  // Reusing the older time conflicts, even one nanosecond off.
  setTime(dir / "a.md", 1700000000, 1);
  EXPECT_TRUE(
      is(store->Save("a.md", "x",
                     Time(std::chrono::nanoseconds(1700000000000000000))),
         ErrorKind::kConflict));
  EXPECT_EQ(ReadFile(dir / "a.md"), "two");
  EXPECT_EQ((*store->Get("a.md"))->Body, "two");
  // Without an expected time a save always writes.
  ASSERT_TRUE(store->Save("a.md", "three", std::nullopt));
  EXPECT_EQ(ReadFile(dir / "a.md"), "three");
  // A missing file is no conflict: the save re-creates it.
  fs::remove(dir / "a.md");
  EXPECT_TRUE(store->Save("a.md", "back", (*second)->ModTime));
}

TEST(StoreSave, SameTickEditByAnotherProgramConflicts) {
  TempDir dir;
  auto store = open(dir);
  auto saved = store->Save("a.md", "mine", std::nullopt);
  ASSERT_TRUE(saved);
  const Time t = (*saved)->ModTime;
  // Another program writes the same number of bytes within the same tick.
  writeInTick(dir / "a.md", "them", t);
  EXPECT_TRUE(is(store->Save("a.md", "mine 2", t), ErrorKind::kConflict));
  EXPECT_EQ(ReadFile(dir / "a.md"), "them");
  // The refused save shows the other program's version at once, without
  // waiting for the next rescan, so "load the version on disk" gets it.
  EXPECT_EQ((*store->Get("a.md"))->Body, "them");
}

TEST(StoreSave, ConflictMakesTheVersionOnDiskVisibleAtOnce) {
  TempDir dir;
  auto store = open(dir);
  auto saved = store->Save("a.md", "mine", std::nullopt);
  ASSERT_TRUE(saved);
  WriteFile(dir / "a.md", "theirs, longer");
  setTime(dir / "a.md", 1700000000, 5);
  EXPECT_TRUE(is(store->Save("a.md", "mine 2", (*saved)->ModTime),
                 ErrorKind::kConflict));
  auto now = store->Get("a.md");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->Body, "theirs, longer");
  EXPECT_EQ((*now)->ModTime,
            Time(std::chrono::nanoseconds(1700000000000000005)));
  // Saving against the time just loaded goes through.
  EXPECT_TRUE(store->Save("a.md", "merged", (*now)->ModTime));
}

TEST(StoreList, AllFollowsEveryChange) {
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store->Save("a.md", "a", std::nullopt));
  setTime(dir / "a.md", 1700000000, 0);
  ASSERT_TRUE(store->Rescan());
  ASSERT_EQ(store->All().size(), 1u);
  ASSERT_TRUE(store->Save("b.md", "b", std::nullopt));
  auto all = store->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->ID, "b.md");
  ASSERT_TRUE(store->Delete("b.md"));
  all = store->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->ID, "a.md");
}

TEST(StoreSave, WritesBytesExactlyAndCreatesFolders) {
  TempDir dir;
  auto store = open(dir);
  const std::string body = "\xEF\xBB\xBFline\r\n#tag";
  auto note = store->Save("New folder/Idea.md", body, std::nullopt);
  ASSERT_TRUE(note);
  EXPECT_EQ(ReadFile(dir / "New folder/Idea.md"), body);
  EXPECT_EQ((*note)->Body, body);
  EXPECT_EQ((*note)->Size, static_cast<int64_t>(body.size()));
  EXPECT_EQ((*note)->Tags, std::vector<std::string>{"tag"});
  struct stat st;
  ASSERT_EQ(stat((dir / "New folder/Idea.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)),
            (*note)->ModTime);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST(StoreSave, SizeLimitComesFirst) {
  TempDir dir;
  auto store = open(dir);
  const std::string exact(maxNoteSize, 'x');
  EXPECT_TRUE(store->Save("big.md", exact, std::nullopt));
  EXPECT_TRUE(is(store->Save("big.md", exact + "y", std::nullopt),
                 ErrorKind::kTooLarge));
  EXPECT_TRUE(is(store->Save("../bad", exact + "y", std::nullopt),
                 ErrorKind::kTooLarge));
  EXPECT_EQ(fs::file_size(dir / "big.md"), exact.size());
}

const char* g_fail_step = nullptr;
int failAt(std::string_view step) { return step == g_fail_step ? EIO : 0; }

TEST(StoreSave, FailedWriteLeavesEverythingAsItWas) {
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store->Save("Work/a.md", "before", std::nullopt));
  for (const char* step : {"create", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    g_fail_step = step;
    SetWriteHookForTesting(failAt);
    auto r = store->Save("Work/a.md", "after", std::nullopt);
    auto created = store->Save("Work/b.md", "new", std::nullopt);
    SetWriteHookForTesting(nullptr);
    ASSERT_TRUE(is(r, ErrorKind::kFileSystem));
    EXPECT_NE(r.error().message.find("Input/output error"), std::string::npos);
    EXPECT_TRUE(is(created, ErrorKind::kFileSystem));
    EXPECT_EQ(ReadFile(dir / "Work/a.md"), "before");
    EXPECT_FALSE(fs::exists(dir / "Work/b.md"));
    EXPECT_EQ((*store->Get("Work/a.md"))->Body, "before");
    EXPECT_TRUE(is(store->Get("Work/b.md"), ErrorKind::kNotFound));
    EXPECT_TRUE(tempFiles(dir.path()).empty());
  }
  // A failed flush of the folder after the rename is reported, never
  // turned into success. The new text is in the file by then, and the
  // next read shows it like any change made on disk.
  g_fail_step = "syncdir";
  SetWriteHookForTesting(failAt);
  auto r = store->Save("Work/a.md", "after", std::nullopt);
  SetWriteHookForTesting(nullptr);
  EXPECT_TRUE(is(r, ErrorKind::kFileSystem));
  EXPECT_EQ((*store->Get("Work/a.md"))->Body, ReadFile(dir / "Work/a.md"));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// A large note is built beside the writing of its file, and the same-tick
// test reads the file back: both must end as they do for a small note.
TEST(StoreSave, LargeNotesSaveAndConflictLikeSmallOnes) {
  for (size_t size : {size_t{40}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    TempDir dir;
    auto store = open(dir);
    std::string body = "[[Other]] #big\n";
    body.resize(size, 'x');
    auto saved = store->Save("a.md", body, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE((*saved)->Body == body);
    EXPECT_EQ((*saved)->Size, static_cast<int64_t>(size));
    EXPECT_EQ((*saved)->Tags, std::vector<std::string>{"big"});
    EXPECT_EQ((*saved)->Links, std::vector<std::string>{"Other"});
    EXPECT_TRUE(FoldedText(**saved) == "a\n" + fold(body));
    struct stat st;
    ASSERT_EQ(stat((dir / "a.md").c_str(), &st), 0);
    const Time t = Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    EXPECT_EQ((*saved)->ModTime, t);
    EXPECT_EQ(store->Get("a.md").value(), *saved);

    // Unchanged on disk: the same-tick test passes.
    body[20] = 'y';
    auto again = store->Save("a.md", body, t);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(ReadFile(dir / "a.md") == body);

    // Another program writes as many bytes within the same tick.
    const Time t2 = (*again)->ModTime;
    std::string theirs = body;
    theirs[size - 1] = 'z';
    writeInTick(dir / "a.md", theirs, t2);
    EXPECT_TRUE(is(store->Save("a.md", body + "!", t2), ErrorKind::kConflict));
    EXPECT_TRUE(ReadFile(dir / "a.md") == theirs);
    EXPECT_TRUE((*store->Get("a.md"))->Body == theirs);
    // A large note's bytes were written before the test refused them: the
    // written copy is gone.
    EXPECT_TRUE(tempFiles(dir.path()).empty());

    // A failed flush leaves file and store as they were.
    g_fail_step = "sync";
    SetWriteHookForTesting(failAt);
    auto failed = store->Save("a.md", body, std::nullopt);
    SetWriteHookForTesting(nullptr);
    EXPECT_TRUE(is(failed, ErrorKind::kFileSystem));
    EXPECT_TRUE(ReadFile(dir / "a.md") == theirs);
    EXPECT_TRUE((*store->Get("a.md"))->Body == theirs);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
  }
}

// What another program does to the note while a save writes and flushes
// its new bytes, run from the write's "close" step.
void (*g_meanwhile)() = nullptr;
int runMeanwhile(std::string_view step) {
  if (step == "close" && g_meanwhile) std::exchange(g_meanwhile, nullptr)();
  return 0;
}
fs::path g_note;

// A save refuses to replace what another program wrote after the conflict
// test looked: the file is looked at again just before the rename.
TEST(StoreSave, EditLandingWhileTheSaveWritesConflicts) {
  struct Case {
    const char* name;
    void (*meanwhile)();
    bool conflict;
    const char* after;  // the file's text once the save ended
  };
  const Case cases[] = {
      {"replaced by rename",
       [] {
         WriteFile(g_note.parent_path() / ".their-tmp", "theirs");
         fs::rename(g_note.parent_path() / ".their-tmp", g_note);
       },
       true, "theirs"},
      {"written in place", [] { WriteFile(g_note, "theirs, longer"); }, true,
       "theirs, longer"},
      {"deleted", [] { fs::remove(g_note); }, false, "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open(dir);
    auto saved = store->Save("a.md", "first", std::nullopt);
    ASSERT_TRUE(saved);
    g_note = dir / "a.md";
    g_meanwhile = c.meanwhile;
    SetWriteHookForTesting(runMeanwhile);
    auto r = store->Save("a.md", "mine", (*saved)->ModTime);
    SetWriteHookForTesting(nullptr);
    EXPECT_EQ(is(r, ErrorKind::kConflict), c.conflict);
    EXPECT_EQ(ReadFile(g_note), c.after);
    EXPECT_EQ((*store->Get("a.md"))->Body, c.after);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
  }
  // A file created meanwhile where there was none is not replaced either.
  TempDir dir;
  auto store = open(dir);
  g_note = dir / "new.md";
  g_meanwhile = [] { WriteFile(g_note, "theirs"); };
  SetWriteHookForTesting(runMeanwhile);
  auto r = store->Save("new.md", "mine", Time(std::chrono::seconds(1)));
  SetWriteHookForTesting(nullptr);
  EXPECT_TRUE(is(r, ErrorKind::kConflict));
  EXPECT_EQ(ReadFile(g_note), "theirs");
}

TEST(StoreSave, ReadOnlyFolderGivesClearError) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store->Save("ro/a.md", "before", std::nullopt));
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = store->Save("ro/a.md", "after", std::nullopt);
  EXPECT_TRUE(is(r, ErrorKind::kFileSystem));
  EXPECT_EQ(ReadFile(dir / "ro/a.md"), "before");
  EXPECT_EQ((*store->Get("ro/a.md"))->Body, "before");
}

TEST(StoreWrite, CreateOnlyNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "a.md", "old");
  EXPECT_TRUE(is(writeFileAtomic(dir / "a.md", "new", WriteMode::kCreateOnly),
                 ErrorKind::kExists));
  EXPECT_EQ(ReadFile(dir / "a.md"), "old");
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  EXPECT_TRUE(writeFileAtomic(dir / "x/b.md", "b", WriteMode::kCreateOnly));
  EXPECT_EQ(ReadFile(dir / "x/b.md"), "b");
  EXPECT_TRUE(writeFileAtomic(dir / "a.md", "new"));
  EXPECT_EQ(ReadFile(dir / "a.md"), "new");
}

TEST(StoreDelete, MovesIntoTrashWithTimeStampedName) {
  TempDir dir;
  WriteFile(dir / "Work/Plan.md", "plan");
  WriteFile(dir / "Plan.md", "top plan");
  auto store = open(dir);
  ASSERT_TRUE(store->Delete("Work/Plan.md"));
  ASSERT_TRUE(store->Delete("Plan.md"));  // same name, same second
  EXPECT_TRUE(is(store->Get("Work/Plan.md"), ErrorKind::kNotFound));
  EXPECT_TRUE(is(store->Delete("Work/Plan.md"), ErrorKind::kNotFound));
  EXPECT_TRUE(is(store->Delete("../x.md"), ErrorKind::kBadPath));
  EXPECT_TRUE(fs::is_directory(dir / "Work"));

  std::vector<std::string> trashed;
  std::vector<std::string> contents;
  for (const auto& e : fs::directory_iterator(dir / ".trash")) {
    trashed.push_back(e.path().filename().string());
    contents.push_back(ReadFile(e.path()));
  }
  ASSERT_EQ(trashed.size(), 2u);
  EXPECT_EQ(sorted(contents), (std::vector<std::string>{"plan", "top plan"}));
  // Both deletions usually fall in one second; the second then gets " 2".
  for (const auto& t : trashed) EXPECT_TRUE(isTrashName(t)) << t;
  EXPECT_TRUE(store->All().empty());
}

TEST(StoreDelete, OnlyANoteFileIsDeleted) {
  TempDir dir;
  // A folder can carry a note's name (an archive entry "Proj.md/inner.md"
  // makes one); so can a pipe.
  WriteFile(dir / "Proj.md/inner.md", "inner");
  ASSERT_EQ(mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  auto store = open(dir);
  EXPECT_TRUE(is(store->Delete("Proj.md"), ErrorKind::kNotFound));
  EXPECT_TRUE(is(store->Delete("pipe.md"), ErrorKind::kNotFound));
  EXPECT_EQ(ReadFile(dir / "Proj.md/inner.md"), "inner");
  EXPECT_TRUE(store->Get("Proj.md/inner.md"));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.md"));
  EXPECT_FALSE(fs::exists(dir / ".trash"));
}

TEST(StoreImport, NumbersNamesAndNormalisesNewlines) {
  TempDir dir;
  auto store = open(dir);
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  };
  const Case kCases[] = {
      {"", "Meeting.txt", "Meeting.md"},     {"", "Meeting.md", "Meeting 2.md"},
      {"", "con.txt", "con-note.md"},        {"", ".md", "Untitled.md"},
      {"", "a.b.markdown", "a.b.md"},        {"", "README", "README.md"},
      {"Sub/Deep", "x.md", "Sub/Deep/x.md"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto id = store->Import(c.folder, c.name,
                            "\xEF\xBB\xBF"
                            "a\r\nb\r\n");
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, c.want);
    EXPECT_EQ(ReadFile(dir / c.want), "a\nb\n");
  }
  EXPECT_TRUE(is(store->Import("", "x.txt", std::string(maxNoteSize + 1, 'x')),
                 ErrorKind::kTooLarge));
  EXPECT_EQ(store->Import("", "con.txt.txt", "x").value_or(""),
            "con-note.txt.md");
}

TEST(StoreCreate, TitlesWithADeviceNameBeforeTheFirstDotMakeNotes) {
  TempDir dir;
  auto store = open(dir);
  struct Case {
    const char* title;
    const char* want;
  };
  const Case kCases[] = {
      {"Aux. notes", "Aux-note. notes.md"},
      {"con.backup", "con-note.backup.md"},
      {"nul.2024", "nul-note.2024.md"},
      {"Aux. notes", "Aux-note. notes 2.md"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    auto note = store->Create("", c.title, "body");
    ASSERT_TRUE(note) << note.error().message;
    EXPECT_EQ((*note)->ID, c.want);
    EXPECT_EQ(ReadFile(dir / c.want), "body");
  }
}

TEST(StoreCreate, RacingCreationsNeverOverwrite) {
  TempDir dir;
  auto store = open(dir);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> created(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto note = store->Create("", "Plan", "body " + std::to_string(i));
      if (note) created[i] = (*note)->ID;
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> unique = sorted(created);
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  ASSERT_EQ(unique.size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ReadFile(dir / created[i]), "body " + std::to_string(i));
  }
  // A file written behind the store's back is never replaced either.
  WriteFile(dir / "Fresh.md", "theirs");
  auto note = store->Create("", "Fresh", "mine");
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)->ID, "Fresh 2.md");
  EXPECT_EQ(ReadFile(dir / "Fresh.md"), "theirs");
}

}  // namespace
}  // namespace quirelle
