// The notes folder on disk: the walk, reading note files and open files.
// The atomic write, the trash and the scan are tested through the store
// (store_test.cc).
#include "note_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;
using Strings = std::vector<std::string>;

// Gives -1 if the folder cannot be opened. The walk tests hand the descriptor straight to
// `WalkFolder` and do not close it; the reading test keeps its own and closes it at the end.
int openFolder(const TempDir& dir) {
  return open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(WalkFolder, SortedWalkReportsFoldersFilesAndHiddenNamesNeverLinks) {
  TempDir dir;
  WriteFile(dir / "b.md", "");
  WriteFile(dir / "a/z.txt", "");
  WriteFile(dir / "a/c/d.md", "");
  WriteFile(dir / ".hidden/e.md", "");
  WriteFile(dir / "skip/f.md", "");
  WriteFile(dir / ".qx-tmp-1", "");
  fs::create_symlink(dir / "a", dir / "link");
  fs::create_symlink(dir / "b.md", dir / "link.md");
  Strings seen;
  FolderVisitor visitor;
  visitor.sorted = true;
  // The trailing slash tells folders from files in the one shared list.
  visitor.folder = [&](const WalkEntry& e) {
    seen.push_back(e.rel + "/");
    // A skipped folder is itself still reported: "skip/" is in the expected list, "skip/f.md" is
    // not.
    return e.rel == "skip" ? WalkNext::kSkip : WalkNext::kGoOn;
  };
  visitor.file = [&](WalkEntry& e) {
    seen.push_back(e.rel);
    return WalkNext::kGoOn;
  };
  // This callback returns nothing, so it cannot steer the walk. Hidden folders are named but not
  // entered, which is why e.md does not appear.
  visitor.hidden = [&](int, const char* name) {
    seen.push_back(std::string("hidden ") + name);
  };
  // True means the walk ran to its end; kSkip does not count as stopping it.
  EXPECT_TRUE(WalkFolder(openFolder(dir), "", visitor));
  std::sort(seen.begin(), seen.begin() + 2);  // hidden names: as listed
  // A folder's contents come right after it, before its next sibling: all of "a/" precedes "b.md".
  // Neither link is listed, not even as a hidden name.
  EXPECT_EQ(seen, (Strings{"hidden .hidden", "hidden .qx-tmp-1", "a/", "a/c/",
                           "a/c/d.md", "a/z.txt", "b.md", "skip/"}));

  // A visitor's kStop ends the whole walk; without a file visitor only
  // folders are reported.
  seen.clear();
  visitor.file = {};
  visitor.hidden = {};
  visitor.folder = [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    return WalkNext::kStop;
  };
  // The order is still sorted, so "a" is the first folder met and the one entry recorded.
  EXPECT_FALSE(WalkFolder(openFolder(dir), "", visitor));
  EXPECT_EQ(seen, Strings{"a"});
}

TEST(ReadNoteFile, StatesOfWhatIsFound) {
  TempDir dir;
  WriteFile(dir / "note.md", "\xEF\xBB\xBFline\r\n[[Link]] #tag\r\n");
  // One byte over the largest size that is read.
  WriteFile(dir / "big.md", std::string(maxNoteSize + 1, 'x'));
  fs::create_directory(dir / "folder.md");
  // The target is a readable note, so kAbsent here shows that the link itself is refused.
  fs::create_symlink(dir / "note.md", dir / "link.md");
  struct Case {
    const char* name;
    NoteRead::State state;
  };
  const Case kCases[] = {
      {"note.md", NoteRead::kRead},   {"missing.md", NoteRead::kAbsent},
      {"big.md", NoteRead::kAbsent},  {"folder.md", NoteRead::kAbsent},
      {"link.md", NoteRead::kAbsent},
  };
  int fd = openFolder(dir);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NoteRead r = ReadNoteFile(fd, c.name, c.name);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.id, c.name);
    EXPECT_EQ(r.note != nullptr, c.state == NoteRead::kRead);
    if (c.state == NoteRead::kAbsent) {
      // For a folder, a link or an oversized file too, the error says why there is no note.
      EXPECT_NE(r.error, 0);
    }
  }
  // The note: newlines normalised, the size and hash of the bytes on disk,
  // the file's time.
  NoteRead r = ReadNoteFile(fd, "note.md", "note.md");
  // These are 24 bytes. The body above has 19, as the 3-byte byte order mark and two carriage
  // returns are dropped. Size and hash must come from the 24, or an unchanged file would look
  // changed.
  const std::string disk = "\xEF\xBB\xBFline\r\n[[Link]] #tag\r\n";
  struct stat st;
  ASSERT_EQ(stat((dir / "note.md").c_str(), &st), 0);
  ASSERT_NE(r.note, nullptr);
  EXPECT_EQ(r.note->Body, "line\n[[Link]] #tag\n");
  EXPECT_EQ(r.note->Links, Strings{"Link"});
  EXPECT_EQ(VersionOf(*r.note),
            (FileVersion{ModTimeOf(st), static_cast<int64_t>(disk.size()),
                         HashBytes(disk)}));
  EXPECT_EQ(r.version, VersionOf(*r.note));
  // A version the caller holds builds no note.
  const std::function<bool(const std::string&, const FileVersion&)> known =
      [&](const std::string&, const FileVersion& v) { return v == r.version; };
  NoteReadOptions options;
  // The options hold a pointer, so the function must be a named object that outlives the read.
  options.known = &known;
  NoteRead again = ReadNoteFile(fd, "note.md", "note.md", options);
  EXPECT_EQ(again.state, NoteRead::kKnown);
  EXPECT_EQ(again.note, nullptr);
  // Through folders, never through a link.
  WriteFile(dir / "sub/in.md", "in");
  // Here the link is a folder in the middle of the path, not the last name as with link.md.
  fs::create_directory_symlink(dir / "sub", dir / "via");
  EXPECT_EQ(ReadNoteAt(dir.path(), "sub/in.md").state, NoteRead::kRead);
  EXPECT_EQ(ReadNoteAt(dir.path(), "via/in.md").state, NoteRead::kAbsent);
  close(fd);
}

// Whatever size the reader expects, it reads the whole file.
TEST(ReadOpenFile, AnySizeHintReadsTheWholeFile) {
  TempDir dir;
  const std::string text(200000, 'q');
  WriteFile(dir / "f", text);
  // Far too small, one byte short, exact, one byte over and far over the 200000 bytes.
  const size_t kHints[] = {0, 1, 199999, 200000, 200001, 1 << 20};
  // The old text must be replaced, not appended to. From the second round on, the buffer holds the
  // whole previous read.
  std::string buffer = "left over";
  for (size_t hint : kHints) {
    SCOPED_TRACE(hint);
    // A new descriptor for each hint starts at offset 0, whatever the last read did to its own.
    int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto read = ReadOpenFile(fd, hint, maxNoteSize, buffer);
    // Closed before the assertion, which would leave the test on failure with the descriptor still
    // open.
    close(fd);
    ASSERT_TRUE(read);
    EXPECT_EQ(buffer, text);
  }
  int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  // A file over the limit is refused with an errno value, even when the hint gives no sign of its
  // size.
  auto too_long = ReadOpenFile(fd, 0, 1000, buffer);
  close(fd);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), EFBIG);
}

}  // namespace
}  // namespace quirelle
