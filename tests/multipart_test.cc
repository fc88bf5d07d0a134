/*
 * Hand-written multipart/form-data bodies go through the parser, and the tests check the parts
 * that come back, the refusals, and what spilled content leaves open or on disk. `filePart` builds
 * pieces of a body, and `parse` wraps the finished text in a `sourceOf` reader, so one body can be
 * fed in reads of different sizes. The spill test compares counts from /proc/self/fd before,
 * during and after a form's life, so the form has to be destroyed inside its own scope before the
 * last comparison.
 */
#include "multipart.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace quirelle {
namespace {

using testing::TempDir;

// A body source that hands out `body` in pieces of at most `chunk` bytes.
BodySource sourceOf(const std::string& body, size_t chunk) {
  // The position sits behind a shared pointer, so the lambda needs no `mutable`, and copies of the
  // source go on from one common position.
  auto pos = std::make_shared<size_t>(0);
  // The body is captured by reference and must outlive the source. A temporary body passed to
  // `parse` lives until that whole expression ends.
  return [&body, chunk, pos](char* buf, size_t cap) -> Result<size_t> {
    // At the end of the body this gives 0, which marks the end. With a chunk of 3 and a roomy
    // buffer, 7 bytes arrive as 3, 3, 1 and then 0.
    size_t n = std::min({cap, chunk, body.size() - *pos});
    std::copy_n(body.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

Result<std::unique_ptr<MultipartForm>> parse(const std::string& body,
                                             const MultipartLimits& limits = {},
                                             const char* type = kType,
                                             size_t chunk = 1 << 20) {
  return ParseMultipart(type, sourceOf(body, chunk), limits);
}

// The line break after the content belongs to the next delimiter, not to the content. The caller
// appends the closing "--XyZ--"; leaving it out makes a truncated body. Names go in unescaped.
std::string filePart(const std::string& field, const std::string& file,
                     const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"" + file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
         "\r\n";
}

// The count includes ".", ".." and the descriptor opendir itself holds, so single values mean
// little. Compare two counts: the surplus cancels out.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// An empty result stands for "no usable boundary": parameter absent or empty, or a type other than
// multipart/form-data.
TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    const char* type;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=----WebKit12",
       "----WebKit12"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(MultipartBoundary(c.type), c.boundary);
  }
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is the shortest that is too long.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" +
                              std::string(71, 'a')),
            "");
}

// Parts are compared in body order. Among the look-alikes, "--XyZa" goes on with a letter, "--XyZ
// x" has text after the space and "--XyZ-" has one dash instead of two, so none of them ends the
// part. When both file name forms are present, `filename*` wins, and its %D0%AF decodes as UTF-8
// to "Я".
TEST(Multipart, WellFormedBodies) {
  struct Case {
    const char* what;
    std::string body;
    // name, file name, is file, content for each part
    std::vector<std::tuple<std::string, std::string, bool, std::string>> parts;
  } cases[] = {
      {"one file",
       filePart("files", "a.md", "hello") + "--XyZ--\r\n",
       {{"files", "a.md", true, "hello"}}},
      {"preamble and epilogue",
       "ignored preamble\r\n" + filePart("files", "a.md", "x") +
           "--XyZ--\r\nepilogue",
       {{"files", "a.md", true, "x"}}},
      {"no final line break",
       filePart("files", "a.md", "x") + "--XyZ--",
       {{"files", "a.md", true, "x"}}},
      {"empty content and a plain field",
       filePart("files", "e.txt", "") +
           "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
           "value\r\n--XyZ--\r\n",
       {{"files", "e.txt", true, ""}, {"note", "", false, "value"}}},
      {"file names lose their folders",
       filePart("files", "C:\\Users\\me\\b.md", "1") +
           filePart("files", "dir/sub/c.txt", "2") +
           filePart("files", "\\\\server\\share\\d.md", "3") + "--XyZ--",
       {{"files", "b.md", true, "1"},
        {"files", "c.txt", true, "2"},
        {"files", "d.md", true, "3"}}},
      {"an empty file name is no file",
       filePart("files", "", "") + "--XyZ--",
       {{"files", "", false, ""}}},
      {"extended file name",
       "--XyZ\r\nContent-Disposition: form-data; name=files; "
       "filename=\"fallback.md\"; filename*=UTF-8''%D0%AF.md\r\n\r\nya\r\n"
       "--XyZ--",
       {{"files", "Я.md", true, "ya"}}},
      {"part without headers",
       "--XyZ\r\n\r\nbare\r\n--XyZ--",
       {{"", "", false, "bare"}}},
      {"look-alike boundaries are content",
       filePart("files", "a.md", "line\r\n--XyZa\r\n--XyZ x\r\n--XyZ-") +
           "--XyZ--",
       {{"files", "a.md", true, "line\r\n--XyZa\r\n--XyZ x\r\n--XyZ-"}}},
      {"padding after the boundary",
       "--XyZ  \t\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n"
       "--XyZ--",
       {{"f", "", false, "v"}}},
      {"folded header and odd case",
       "--XyZ\r\ncontent-DISPOSITION: form-data;\r\n name=\"files\"; "
       "filename=\"q\\\"uote.md\"\r\n\r\nq\r\n--XyZ--",
       {{"files", "q\"uote.md", true, "q"}}},
      {"no parts", "--XyZ--\r\n", {}},
  };
  for (const auto& c : cases) {
    // Small chunks split the delimiters across reads. "\r\n--XyZ" is 7 bytes, so chunks of 3
    // spread it over at least three reads, and the parser has to carry a partial match from one
    // read to the next.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + " chunk " + std::to_string(chunk));
      auto form = parse(c.body, {}, kType, chunk);
      ASSERT_TRUE(form.has_value()) << form.error().message;
      // This has to be an ASSERT: the loop below indexes the form's parts by the expected count.
      ASSERT_EQ((*form)->parts.size(), c.parts.size());
      for (size_t i = 0; i < c.parts.size(); ++i) {
        const MultipartPart& p = (*form)->parts[i];
        EXPECT_EQ(p.name(), std::get<0>(c.parts[i]));
        EXPECT_EQ(p.fileName(), std::get<1>(c.parts[i]));
        EXPECT_EQ(p.isFile(), std::get<2>(c.parts[i]));
        auto data = p.Read(1 << 20);
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(*data, std::get<3>(c.parts[i]));
      }
    }
  }
}

TEST(Multipart, MalformedBodiesAreErrors) {
  MultipartLimits small;
  // The two X-Long values, 100 and 300 bytes, exceed this limit, while their whole bodies, 129 and
  // 315 bytes, stay below maxBody. The body limit is therefore not what refuses them.
  small.maxHeaderBytes = 64;
  small.maxParts = 2;
  small.maxBody = 400;
  struct Case {
    const char* what;
    std::string body;
    const char* type;
  } cases[] = {
      {"no boundary parameter", filePart("f", "a", "x") + "--XyZ--",
       "multipart/form-data"},
      {"not multipart", "{}", "application/json"},
      {"no boundary in the body", "just text", kType},
      {"empty body", "", kType},
      {"no final boundary", filePart("f", "a", "x"), kType},
      {"truncated content", "--XyZ\r\n\r\nabc", kType},
      {"truncated headers", "--XyZ\r\nContent-Disposition: form", kType},
      {"truncated after the boundary", "--XyZ", kType},
      {"header line without colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--",
       kType},
      {"oversized header block",
       "--XyZ\r\nX-Long: " + std::string(100, 'h') + "\r\n\r\nx\r\n--XyZ--",
       kType},
      {"oversized header block without end",
       "--XyZ\r\nX-Long: " + std::string(300, 'h'), kType},
      {"too many parts",
       filePart("f", "a", "1") + filePart("f", "b", "2") +
           filePart("f", "c", "3") + "--XyZ--",
       kType},
      {"body over the limit",
       filePart("f", "a", std::string(500, 'x')) + "--XyZ--", kType},
      {"epilogue over the limit",
       filePart("f", "a", "x") + "--XyZ--" + std::string(500, 'e'), kType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse(c.body, small, c.type).has_value());
  }
  // A failing source is an error too.
  BodySource broken = [](char*, size_t) -> Result<size_t> {
    // The error comes on the first read. It must stay distinct from a count of 0, which means the
    // body has ended.
    return std::unexpected(Error{ErrorKind::kFileSystem, "reset"});
  };
  EXPECT_FALSE(ParseMultipart(kType, broken).has_value());
}

TEST(Multipart, BodyOfExactlyTheLimitIsRead) {
  std::string body = filePart("f", "a", "x") + "--XyZ--";
  MultipartLimits limits;
  // The limit is inclusive. This body is 108 bytes of part plus 7 of closing delimiter, so 115 is
  // accepted and 114 refused.
  limits.maxBody = static_cast<int64_t>(body.size());
  EXPECT_TRUE(parse(body, limits).has_value());
  limits.maxBody -= 1;
  EXPECT_FALSE(parse(body, limits).has_value());
}

TEST(Multipart, SpillsToUnnamedTempFilesAboveTheMemoryLimit) {
  TempDir tmp;
  MultipartLimits limits;
  // The limit covers the parts of a form together: the first 60 bytes fit, and the next 60 would
  // make 120.
  limits.maxMemory = 100;
  limits.tempDir = tmp.path().string();
  std::string big(200000, 'b');  // several write chunks
  // The repeating alphabet lets the comparison below notice pieces written in the wrong order,
  // which a run of one letter would hide.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  std::string body = filePart("files", "small.md", std::string(60, 's')) +
                     filePart("files", "second.md", std::string(60, 't')) +
                     filePart("files", "big.md", big) + "--XyZ--";
  int fds_before = openDescriptors();
  {
    // Reads of 777 bytes deliver the big part in more than 250 pieces that do not line up with the
    // part borders.
    auto form = parse(body, limits, kType, 777);
    ASSERT_TRUE(form.has_value()) << form.error().message;
    const auto& parts = (*form)->parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_FALSE(parts[0].spilled());
    EXPECT_TRUE(parts[1].spilled());  // 60 + 60 is over 100 in total
    EXPECT_TRUE(parts[2].spilled());
    EXPECT_EQ(*parts[1].Read(1000), std::string(60, 't'));
    EXPECT_EQ(*parts[2].Read(200000), big);
    EXPECT_EQ(parts[2].size(), 200000);
    // One byte less than the part's size gives an error, not shortened content.
    auto too_small = parts[2].Read(199999);
    ASSERT_FALSE(too_small.has_value());
    EXPECT_EQ(too_small.error().kind, ErrorKind::kOverLimit);
    // The temporary files have no name on disk while the form lives...
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    // One descriptor for each spilled part, parts[1] and parts[2]. A file without a name is freed
    // when its last descriptor closes, so a leak would show in this count and not in the folder.
    EXPECT_EQ(openDescriptors(), fds_before + 2);
  }
  // ...and are gone with the form.
  EXPECT_EQ(openDescriptors(), fds_before);
  // A failed parse leaves nothing open either.
  EXPECT_FALSE(parse(filePart("files", "big.md", big), limits).has_value());
  // The failed body held a 200000-byte part, far above maxMemory, but no closing delimiter, so the
  // error comes at its end, after content that has to spill.
  EXPECT_EQ(openDescriptors(), fds_before);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Multipart, TempFolderThatCannotBeUsedIsAnError) {
  MultipartLimits limits;
  // The 100 bytes of content exceed this, which forces a spill and so the use of the folder.
  limits.maxMemory = 10;
  limits.tempDir = "/nonexistent-folder-for-quirelle-test";
  auto form =
      parse(filePart("files", "a", std::string(100, 'x')) + "--XyZ--", limits);
  EXPECT_FALSE(form.has_value());
}

}  // namespace
}  // namespace quirelle
