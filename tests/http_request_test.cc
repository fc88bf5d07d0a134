// Building the request the handlers see from a parsed request head: the
// host, the decoded path and raw query, and the refusals the connection
// answers itself. The service around it is tested in http_test.cc.
#include "http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirelle {
namespace {

// The path arrives decoded and the query exactly as sent: "%20" becomes a space in the path but
// stays in "q=%20", and a plus is left alone in the path. The fragment is cut first, so in
// "/a#frag?x" the question mark belongs to the fragment and the query is empty. A target with no
// path gets "/".
TEST(BuildRequest, HostPathAndQueryFromTheTarget) {
  struct Case {
    std::string target;
    std::vector<HeaderField> headers;
    // The host keeps its port and its letter case, while a user and password before "@" are
    // dropped: "user:pw@H:2" gives "H:2". With neither a Host header nor an absolute target it is
    // empty, which is not refused here.
    std::string host, path, query;
  } kCases[] = {
      {"/a?x=1&y", {{"Host", "h:1"}}, "h:1", "/a", "x=1&y"},
      {"/", {}, "", "/", ""},
      {"/b%20c+d%2F", {{"host", "h"}}, "h", "/b c+d/", ""},
      {"/a?q=%20", {{"Host", "h"}}, "h", "/a", "q=%20"},
      {"/a#frag?x", {{"Host", "h"}}, "h", "/a", ""},
      {"/a?x#frag", {{"Host", "h"}}, "h", "/a", "x"},
      {"?x=1", {{"Host", "h"}}, "h", "/", "x=1"},
      // Absolute form: the target names the host, the Host header is set
      // aside (RFC 9112, 3.2.2).
      {"http://127.0.0.1:9/api/x?q=1",
       {{"Host", "other"}},
       "127.0.0.1:9",
       "/api/x",
       "q=1"},
      {"http://h:1", {}, "h:1", "/", ""},
      {"http://h:1?q", {}, "h:1", "/", "q"},
      {"HTTPS://user:pw@H:2/x", {{"Host", "other"}}, "H:2", "/x", ""},
      {"svn+ssh://h/x", {}, "h", "/x", ""},
      // Not a scheme before "://": an origin-form path.
      {"/x://y", {{"Host", "h"}}, "h", "/x://y", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto req = BuildRequest("GET", c.target, 11, c.headers);
    ASSERT_TRUE(req) << req.error().text;
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->target, c.target);
    // A Host header that the target overrides is still passed on in the list; only the host field
    // ignores it.
    EXPECT_EQ(req->headers.size(), c.headers.size());
    EXPECT_EQ(req->host, c.host);
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->rawQuery, c.query);
  }
}

// Header names, the coding and the expectation are matched without regard to case, and empty list
// items are skipped, so " , Chunked ," counts as a single "chunked".
TEST(BuildRequest, AcceptsTheVersionsCodingAndExpectationItKnows) {
  struct Case {
    // Major version times ten plus the minor: 10 is HTTP/1.0 and 11 is HTTP/1.1.
    int version;
    std::vector<HeaderField> headers;
  } kCases[] = {
      {10, {}},
      {11, {{"Transfer-Encoding", "chunked"}}},
      {11, {{"transfer-encoding", " , Chunked ,"}}},
      {11, {{"Expect", "100-Continue"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    auto req = BuildRequest("POST", "/p", c.version, c.headers);
    ASSERT_TRUE(req) << req.error().text;
    EXPECT_EQ(req->version, c.version);
  }
}

// Checks run in the order version, transfer coding, Host count, path, expectation. The last four
// cases each break two neighbouring rules, so swapping any two neighbouring checks makes one of
// them fail.
TEST(BuildRequest, RefusalsInTheirOrder) {
  const RequestRefusal kVersion{505, "505 HTTP Version Not Supported"};
  const RequestRefusal kCoding{501, "501 Not Implemented: transfer coding"};
  // This shares status 400 with a bad path, so only the text tells which check refused. Two Host
  // headers are refused even when their values agree, and even when an absolute target would set
  // them aside.
  const RequestRefusal kTwoHosts{400, "400 Bad Request: two Host headers"};
  const RequestRefusal kBad{400, "400 Bad Request"};
  const RequestRefusal kExpect{417, "417 Expectation Failed"};
  struct Case {
    const char* what;
    std::string target;
    int version;
    // Repeated Transfer-Encoding headers count together, so "chunked" sent twice is refused just
    // like a list with a second coding. A parameter after "chunked" is refused as well.
    std::vector<HeaderField> headers;
    RequestRefusal refusal;
  } kCases[] = {
      {"HTTP/2.0", "/", 20, {}, kVersion},
      {"HTTP/0.9", "/", 9, {}, kVersion},
      {"gzip", "/", 11, {{"Transfer-Encoding", "gzip"}}, kCoding},
      {"gzip, chunked",
       "/",
       11,
       {{"Transfer-Encoding", "gzip, chunked"}},
       kCoding},
      {"chunked twice",
       "/",
       11,
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       kCoding},
      {"chunked with a parameter",
       "/",
       11,
       {{"Transfer-Encoding", "chunked;x=1"}},
       kCoding},
      {"two Host headers", "/", 11, {{"Host", "a"}, {"HOST", "a"}}, kTwoHosts},
      {"two Host headers, absolute form",
       "http://h/",
       11,
       {{"Host", "a"}, {"Host", "b"}},
       kTwoHosts},
      {"broken escape", "/%zz", 11, {}, kBad},
      {"asterisk", "*", 11, {}, kBad},
      {"empty target", "", 11, {}, kBad},
      {"scheme starting with a digit", "1http://h/", 11, {}, kBad},
      {"relative path", "x/y", 11, {}, kBad},
      {"unknown expectation", "/", 11, {{"Expect", "later"}}, kExpect},
      // The first refusal that applies wins.
      {"version before coding",
       "/",
       20,
       {{"Transfer-Encoding", "gzip"}},
       kVersion},
      {"coding before hosts",
       "/",
       11,
       {{"Host", "a"}, {"Host", "b"}, {"Transfer-Encoding", "gzip"}},
       kCoding},
      {"hosts before path", "*", 11, {{"Host", "a"}, {"Host", "b"}}, kTwoHosts},
      {"path before expectation", "*", 11, {{"Expect", "later"}}, kBad},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto req = BuildRequest("GET", c.target, c.version, c.headers);
    // Must stop the test here when the request is accepted, since the lines below read the error.
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().status, c.refusal.status);
    EXPECT_EQ(req.error().text, c.refusal.text);
  }
}

}  // namespace
}  // namespace quirelle
