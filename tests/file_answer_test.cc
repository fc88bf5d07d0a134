// The steps of answering an attachment request, each on its own: the path
// check, opening inside the folder, the conditional and range decision, and
// streaming. The whole handler is tested through HTTP in server_test.cc.
#include "file_answer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace quirelle {
namespace {

using namespace std::string_view_literals;
using testing::TempDir;
using testing::WriteFile;

TEST(AttachmentPath, KeepsPlainRelativePathsAndRefusesTheRest) {
  struct Case {
    std::string_view request_path;
    std::optional<std::string_view> rel;
  } kCases[] = {
      {"/files/pics/A.PNG", "pics/A.PNG"},
      {"/files/x", "x"},  // the picture type is the caller's check
      {"/files/\xc3\xbc \xc2\xa0x.png", "\xc3\xbc \xc2\xa0x.png"},
      {"/files/a..b/c.png", "a..b/c.png"},
      {"/files/", std::nullopt},
      {"/other/x.png", std::nullopt},
      // Changed by cleaning.
      {"/files/a//b.png", std::nullopt},
      {"/files/./a.png", std::nullopt},
      {"/files/a/../b.png", std::nullopt},
      {"/files/a/", std::nullopt},
      // Hidden, the trash, a drive or a backslash.
      {"/files/.hidden.png", std::nullopt},
      {"/files/.trash/x.png", std::nullopt},
      {"/files/a/.git/x.png", std::nullopt},
      {"/files/C:/x.png", std::nullopt},
      {"/files/a\\b.png", std::nullopt},
      // Control characters: a NUL would end the name where the system
      // opens it, while the ending is read past it.
      {"/files/notes.md\0.png"sv, std::nullopt},
      {"/files/nl\nx.png", std::nullopt},
      {"/files/del\x7fx.png", std::nullopt},
      {"/files/c1\xc2\x85x.png", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request_path);
    EXPECT_EQ(AttachmentPath(c.request_path), c.rel);
  }
}

// The folder as the store holds it: every link resolved.
std::string rootOf(const TempDir& dir) {
  return std::filesystem::canonical(dir.path()).string();
}

TEST(OpenInside, OpensRegularFilesWithinTheFolderOnly) {
  TempDir dir, outside;
  WriteFile(dir / "pics/a.png", "0123456789");
  WriteFile(outside / "secret.png", "secret");
  std::filesystem::create_directories(dir / "dir.png");
  std::filesystem::create_symlink(dir / "pics/a.png", dir / "inner.png");
  std::filesystem::create_symlink(outside / "secret.png", dir / "outer.png");
  std::filesystem::create_symlink(outside.path(), dir / "outdir");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  const std::string root = rootOf(dir);

  auto file = OpenInside(root, "pics/a.png");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  struct stat st;
  ASSERT_EQ(::stat((dir / "pics/a.png").c_str(), &st), 0);
  EXPECT_EQ(file->mtime(), st.st_mtim.tv_sec);
  EXPECT_TRUE(OpenInside(root, "inner.png"));
  for (const char* refused : {"outer.png", "outdir/secret.png", "dir.png",
                              "pipe.png", "missing.png", "pics"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(OpenInside(root, refused));
  }
}

// A file of 17 bytes modified at kTime.
constexpr uint64_t kSize = 17;
constexpr int64_t kTime = 1700000000;

TEST(DecideFileAnswer, ConditionalAndRangeHeaders) {
  const std::string at = FormatHTTPDate(kTime);
  const std::string before = FormatHTTPDate(kTime - 1);
  const std::string after = FormatHTTPDate(kTime + 1);
  const FileAnswer kWhole{200, {0, kSize}};
  const FileAnswer kNotModified{304, {}};
  const FileAnswer kFailed{412, {}};
  const FileAnswer kNoOverlap{416, {}};
  struct Case {
    const char* what;
    std::string method;
    std::vector<HeaderField> headers;
    FileAnswer want;
  } kCases[] = {
      {"plain", "GET", {}, kWhole},
      // If-Modified-Since: whole seconds, GET and HEAD only.
      {"not modified", "GET", {{"If-Modified-Since", at}}, kNotModified},
      {"later date", "HEAD", {{"If-Modified-Since", after}}, kNotModified},
      {"modified since", "GET", {{"If-Modified-Since", before}}, kWhole},
      {"unreadable date", "GET", {{"If-Modified-Since", "today"}}, kWhole},
      {"not for POST", "POST", {{"If-Modified-Since", at}}, kWhole},
      // If-Unmodified-Since: any method; comes first.
      {"modified after", "POST", {{"If-Unmodified-Since", before}}, kFailed},
      {"unmodified", "GET", {{"If-Unmodified-Since", at}}, kWhole},
      {"412 before 304",
       "GET",
       {{"If-Modified-Since", at}, {"If-Unmodified-Since", before}},
       kFailed},
      // No entity tags are sent: If-None-Match sets the dates aside.
      {"tag, not modified",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}},
       kWhole},
      {"tag, modified after",
       "GET",
       {{"If-None-Match", "*"}, {"If-Unmodified-Since", before}},
       kWhole},
      // Ranges: one range is 206, none that overlaps 416, several or a
      // malformed one the whole file; GET and HEAD only.
      {"one range", "GET", {{"Range", "bytes=3-6"}}, {206, {3, 4}}},
      {"suffix", "HEAD", {{"range", "bytes=-3"}}, {206, {14, 3}}},
      {"open end", "GET", {{"Range", "bytes=10-"}}, {206, {10, 7}}},
      {"past the end", "GET", {{"Range", "bytes=100-"}}, kNoOverlap},
      {"several", "GET", {{"Range", "bytes=0-1,5-6"}}, kWhole},
      {"malformed", "GET", {{"Range", "items=0-1"}}, kWhole},
      {"range for POST", "POST", {{"Range", "bytes=3-6"}}, kWhole},
      {"304 before range",
       "GET",
       {{"Range", "bytes=3-6"}, {"If-Modified-Since", at}},
       kNotModified},
      // If-Range: only our own date keeps the range.
      {"If-Range current",
       "GET",
       {{"Range", "bytes=3-6"}, {"If-Range", at}},
       {206, {3, 4}}},
      {"If-Range stale",
       "GET",
       {{"Range", "bytes=3-6"}, {"If-Range", before}},
       kWhole},
      {"If-Range tag",
       "GET",
       {{"Range", "bytes=3-6"}, {"If-Range", "\"x\""}},
       kWhole},
      {"If-Range stale, no overlap",
       "GET",
       {{"Range", "bytes=100-"}, {"If-Range", before}},
       kWhole},
      {"If-Range current, no overlap",
       "GET",
       {{"Range", "bytes=100-"}, {"If-Range", at}},
       kNoOverlap},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HttpRequest req;
    req.method = c.method;
    req.headers = c.headers;
    FileAnswer got = DecideFileAnswer(req, kSize, kTime);
    EXPECT_EQ(got.status, c.want.status);
    if (got.status == 200 || got.status == 206) {
      EXPECT_EQ(got.bytes.start, c.want.bytes.start);
      EXPECT_EQ(got.bytes.length, c.want.bytes.length);
    }
  }
}

// Collects what the answer sends.
class CaptureSink : public ResponseSink {
 public:
  bool Send(std::string_view data) override {
    sent += data;
    return true;
  }
  std::string sent;
};

// The body of a Content-Length answer, after its header.
std::string bodyOf(const std::string& sent) {
  size_t end = sent.find("\r\n\r\n");
  return end == std::string::npos ? "" : sent.substr(end + 4);
}

// Larger than one read piece, so a range crosses pieces.
TEST(StreamFile, SendsTheRangeAcrossReadPieces) {
  TempDir tmp;
  std::string data;
  for (int i = 0; data.size() < 700 * 1024; ++i) data += std::to_string(i);
  WriteFile(tmp / "big.png", data);
  auto file = OpenInside(rootOf(tmp), "big.png");
  ASSERT_TRUE(file);

  CaptureSink sink;
  HttpResponse res;
  res.sink = &sink;
  ByteRange bytes{1000, 600 * 1024};
  res.contentLength = bytes.length;
  StreamFile(*file, bytes, res);
  EXPECT_TRUE(res.Finish());
  EXPECT_TRUE(res.keepAlive);
  EXPECT_EQ(bodyOf(sink.sent), data.substr(bytes.start, bytes.length));
}

// A file that is shorter than the length promised (it shrank after it was
// opened) cannot keep the promise: the connection must close.
TEST(StreamFile, ShortFileClosesTheConnection) {
  TempDir tmp;
  WriteFile(tmp / "short.png", "0123456789");
  auto file = OpenInside(rootOf(tmp), "short.png");
  ASSERT_TRUE(file);

  CaptureSink sink;
  HttpResponse res;
  res.sink = &sink;
  ByteRange bytes{4, 20};
  res.contentLength = bytes.length;
  StreamFile(*file, bytes, res);
  EXPECT_FALSE(res.keepAlive);
  EXPECT_EQ(bodyOf(sink.sent), "456789");
}

}  // namespace
}  // namespace quirelle
