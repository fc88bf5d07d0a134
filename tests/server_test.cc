// The server through real HTTP on 127.0.0.1: the guard, login and key
// check, path cleaning, the page, client files and attachments, and every
// JSON endpoint with its failure answers.
#include "server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "file_answer.h"
#include "http_parse.h"
#include "server_client.h"
#include "test_util.h"
#include "version.h"
#include "web_files.h"

namespace quirelle {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpReply;
using testing::RawConn;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Both stand-alone values are 64 characters of one letter, so a test can build near misses from
// them: one character cut off, one added, or the last one changed. They differ from each other so
// that a test can tell which of the two opened the server.
const std::string kKey(64, 'a');
const std::string kCode(64, 'c');  // the one-time login code

// Each test gets its own temporary folder, with a store, a server and an HTTP service on top of
// it, the service running on a thread of its own. Tests talk to it through send(), which opens a
// new connection per request; api() adds the key header and page() adds the session cookie,
// because the two are checked for different targets. The server works on the store, the service on
// the server's handler and the thread on the service, so they are built in that order and taken
// down in reverse.
class ServerTest : public ::testing::Test {
 protected:
  // This also runs from reopen(), on a folder that already holds the test's files, so it must not
  // assume that the folder is empty. The ASSERT lines leave early on a failure, with the later
  // members still empty, and TearDown() has to cope with that.
  void SetUp() override {
    // The content is 17 bytes long, 7 letters and 10 digits, and the attachment test counts on
    // both the length and the position of each byte.
    WriteFile(dir_ / "pics/A.PNG", "PNGDATA0123456789");
    auto opened = OpenStore(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    // The listener comes before the server because the server takes its port as an argument and
    // builds its own host name and login addresses from it. Asking for port 0 leaves the choice to
    // the system, so the real number has to be read back.
    auto listener = Listen(0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    server_ = std::make_unique<Server>(*store_, port_, kKey, kCode);
    server_->quitDelay = 10ms;
    // The login code ages by `age_`, not by waiting.
    age_ = 0;
    // The function reads age_ anew at each call, so a test can move the server's clock while the
    // service is running. It is installed before the service starts, so no request runs on another
    // clock. With age_ at 0 it gives plain steady_clock time.
    server_->now = [this] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(age_);
    };
    HttpSettings settings;
    settings.errorHeaders = SecurityHeaders();
    // The listener is moved into the service here, which is why port_ was copied from it earlier.
    // The settings have to be complete by this point as well, since they are moved too.
    service_ = std::make_unique<HttpService>(
        std::move(*listener), server_->Handler(), std::move(settings));
    // Serve() holds its thread until Shutdown() is called, so it cannot run on the test's own
    // thread, which has to send the requests.
    thread_ = std::thread([this] { (void)service_->Serve(); });
  }
  // GoogleTest calls this even when SetUp() stopped halfway, so service_ may be null and thread_
  // may not have been started; both are checked. It may also run twice in one test, once from
  // reopen() and once at the end.
  void TearDown() override {
    // Waits for running requests however slow the build: the server must
    // not be freed under them.
    if (service_) {
      // This is an EXPECT, not an ASSERT, so that the join and the resets below still run after a
      // failure. Leaving early would keep thread_ joinable, and destroying or reassigning a
      // joinable std::thread ends the whole program.
      EXPECT_TRUE(service_->Shutdown(60s)) << "requests still run";
    }
    // The join has to come before service_.reset(), because the thread's function is still inside
    // a call on the service until Serve() returns.
    if (thread_.joinable()) thread_.join();
    service_.reset();
    // The server goes before the store, since it was built on a reference to *store_.
    server_.reset();
    store_.reset();
  }
  // Starts over on the folder as it is now: the store rescans only after a
  // second, and tests should not wait for it.
  // Keeps versions in `state` from now on, with a note Plan.md holding "one".
  void keepHistoryIn(const TempDir& state) {
    // The history lives in `state`, apart from the notes folder, so its files cannot show up as
    // notes. An ASSERT here returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test too. reopen() makes a new store that has no
    // history, so a test needing both must reopen first.
    auto history = History::Open(state.path() / "h");
    ASSERT_TRUE(history);
    store_->UseHistory(std::move(*history));
    // The note is written after the history is in place, and the Rescan() makes the store see it
    // at once, so that the next save finds "one" as the text it replaces.
    WriteFile(dir_ / "Plan.md", "one");
    ASSERT_TRUE(store_->Rescan());
  }
  // dir_ and its files stay, while everything else is made anew: the port may change, and with it
  // host() and own(), and age_ goes back to 0. Values a test copied from the old server must not
  // be used afterwards. SetUp() is virtual, so a derived fixture prepares its own files again as
  // well.
  void reopen() {
    TearDown();
    SetUp();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The name the browser reaches the program by, with the port.
  std::string own() const {
    return server_->OwnHost() + ":" + std::to_string(port_);
  }
  // A login at the program's own name.
  HttpReply login(const std::string& target, const std::string& extra = "") {
    // The Host line is written here, so send() is told to leave out its own. Two Host lines would
    // be answered with 400 before the login is looked at.
    return send("GET", target, "Host: " + own() + "\r\n" + extra, "",
                /*with_host=*/false);
  }

  // One request; `extra` holds raw header lines, each ending in "\r\n".
  HttpReply send(const std::string& method, const std::string& target,
                 const std::string& extra, const std::string& body = "",
                 bool with_host = true) {
    // The request is put together as raw text and sent unchanged, so a test can leave out the Host
    // line, double it or send odd header values, which an ordinary HTTP library might correct or
    // refuse.
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (with_host) raw += "Host: " + host() + "\r\n";
    raw += extra;
    if (!body.empty() || method == "POST") {
      // A POST states its length even when the body is empty, as "Content-Length: 0". Other
      // methods get the line only when they have a body, so a plain GET goes out without one.
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    RawConn conn(port_);
    EXPECT_TRUE(conn.ok() && conn.Send(raw));
    // The reader has to know about HEAD: such an answer may state a Content-Length, 17 for the
    // test picture, without any bytes following, and Read() would otherwise wait for them until
    // its time runs out.
    auto reply = conn.Read(method == "HEAD");
    EXPECT_TRUE(reply) << method << " " << target;
    // Without an answer the caller gets an empty reply with status 0, so its own checks fail with
    // a message and the test does not end in an access to an empty optional.
    return reply.value_or(HttpReply{});
  }
  HttpReply api(const std::string& method, const std::string& target,
                const std::string& body = "",
                const std::string& type = "application/json") {
    // The right key goes along with each call, so tests of a missing or wrong key have to use
    // send() instead.
    std::string extra = "X-Quirelle-Token: " + kKey + "\r\n";
    // An empty `type` sends no Content-Type line at all. That is used both to provoke the 415
    // answer and to show that the reading endpoints take a POST without one. A GET does not get
    // the line, whatever `type` says.
    if (!type.empty() && method != "GET")
      extra += "Content-Type: " + type + "\r\n";
    return send(method, target, extra, body);
  }
  HttpReply page(const std::string& method, const std::string& target,
                 const std::string& extra = "") {
    // The session value is asked of the server at each call rather than kept, so that this still
    // works after reopen() has made a new server.
    return send(method, target,
                "Cookie: qx_session=" + server_->session() + "\r\n" + extra);
  }
  // Text that is not JSON makes this throw, which fails the test at once. It suits answers whose
  // status was already checked.
  static json parse(const HttpReply& r) { return json::parse(r.body); }
  static std::string error(const HttpReply& r) {
    // The third argument turns exceptions off: bad text gives a discarded value, for which
    // is_object() is false. The body is then returned in angle brackets, for example
    // "<forbidden\n>", so a failed comparison shows what the server really sent.
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                                                : "<" + r.body + ">";
  }

  // The folder is the one member that reopen() leaves alone, which is what lets a test restart the
  // server on the same files. It is declared first, so it is destroyed last, after everything that
  // works on it.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
  int port_ = 0;
  // Atomic, because the test thread writes it while threads that answer requests may be reading it
  // through the server's clock.
  std::atomic<int64_t> age_{0};  // seconds added to the server's clock
};

// The security headers of every answer; pictures and the application page
// have policies of their own, checked where they are served.
void expectSecurityHeaders(const HttpReply& r) {
  // header() gives "" for a header that is missing, so an absent one fails the comparison just
  // like a wrong value.
  for (const HeaderField& h : SecurityHeaders()) {
    // Only the policy is passed over for pictures in SVG and for the application page, which is
    // recognised by the nonce marker in its body. The other headers are still compared on those
    // answers.
    if (h.name == "Content-Security-Policy" &&
        (r.header("Content-Type") == "image/svg+xml" ||
         r.body.find("qx-style-nonce") != std::string::npos)) {
      continue;
    }
    EXPECT_EQ(r.header(h.name), h.value) << h.name << " on " << r.status;
  }
}

// ---- Guard, login, key check, routes
// ------------------------------------------

TEST_F(ServerTest, GuardRefusesOtherHostsOriginsAndSites) {
  // The cases go through the guard's inputs one after another. Host must name this server with its
  // port, in upper or lower case. Origin may be missing or empty, but "null" or another host is
  // refused, even a name of the same pattern such as quirelle-1.localhost. Of the Sec-Fetch-Site
  // values, same-origin and none pass, while same-site and cross-site do not, except for the
  // login.
  std::string p = std::to_string(port_);
  // An empty `body` means that the text is not compared, as in the cases that pass. `headers`
  // holds the Host line itself, so one case can leave it out altogether.
  struct Case {
    std::string target;
    std::string headers;  // raw lines after the request line
    int status;
    std::string body;
  } kCases[] = {
      {"/api/info", "Host: evil.example:" + p + "\r\n", 421,
       "unexpected Host header\n"},
      {"/api/info", "Host: 127.0.0.1\r\n", 421, "unexpected Host header\n"},
      {"/api/info", "", 421, "unexpected Host header\n"},
      {"/api/info", "Host: LOCALHOST:" + p + "\r\n", 200, ""},
      {"/api/info",
       "Host: localhost:" + p + "\r\nOrigin: http://evil.example\r\n", 403,
       "cross-origin request refused\n"},
      {"/api/info", "Host: localhost:" + p + "\r\nOrigin: null\r\n", 403,
       "cross-origin request refused\n"},
      {"/api/info",
       "Host: localhost:" + p + "\r\nOrigin: HTTP://LOCALHOST:" + p + "\r\n",
       200, ""},
      {"/api/info", "Host: localhost:" + p + "\r\nOrigin: \r\n", 200, ""},
      {"/api/info",
       "Host: localhost:" + p + "\r\nSec-Fetch-Site: same-site\r\n", 403,
       "cross-site request refused\n"},
      {"/api/info",
       "Host: localhost:" + p + "\r\nSec-Fetch-Site: cross-site\r\n", 403,
       "cross-site request refused\n"},
      {"/api/info",
       "Host: localhost:" + p + "\r\nSec-Fetch-Site: same-origin\r\n", 200, ""},
      {"/api/info", "Host: localhost:" + p + "\r\nSec-Fetch-Site: none\r\n",
       200, ""},
      {"/api/info", "Host: " + own() + "\r\nOrigin: http://" + own() + "\r\n",
       200, ""},
      {"/api/info",
       "Host: " + own() + "\r\nOrigin: http://quirelle-1.localhost:" + p +
           "\r\n",
       403, "cross-origin request refused\n"},
      {"/api/info", "Host: quirelle-1.localhost:" + p + "\r\n", 421,
       "unexpected Host header\n"},
      // The login passes from any site: it needs the key, and the opener's
      // page on disk reaches it cross-site.
      {"/auth?token=" + kKey,
       "Host: localhost:" + p + "\r\nSec-Fetch-Site: same-site\r\n", 303, ""},
      {"/auth?token=" + kKey,
       "Host: " + own() + "\r\nSec-Fetch-Site: cross-site\r\n", 200, ""},
      {"/auth?token=x", "Host: " + own() + "\r\nSec-Fetch-Site: cross-site\r\n",
       403, "wrong token\n"},
      // An absolute-form target is judged by its own host.
      {"http://evil.example:" + p + "/api/info", "Host: " + host() + "\r\n",
       421, "unexpected Host header\n"},
      {"http://127.0.0.1:" + p + "/api/info", "Host: evil.example\r\n", 200,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    // The right key is sent in each case, so a request that the guard lets through gets its real
    // answer. Without it, a 401 would hide whether the guard had passed the request.
    HttpReply r = send("GET", c.target,
                       c.headers + "X-Quirelle-Token: " + kKey + "\r\n", "",
                       /*with_host=*/false);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    expectSecurityHeaders(r);
  }
  // send() adds its own Host line here, so the request carries two equal and correct ones. It has
  // no key either, so the 400 also shows that this refusal comes before the key check, which would
  // answer 401.
  HttpReply two = send("GET", "/api/info", "Host: " + host() + "\r\n");
  EXPECT_EQ(two.status, 400);
  expectSecurityHeaders(two);
}

TEST_F(ServerTest, LoginSetsTheSessionCookieAndRedirects) {
  HttpReply ok = login("/auth?token=" + kKey);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("Location"), "/");
  // The cookie holds a value of its own, never the key: a cookie that
  // reaches another server does not open the API.
  const std::string session = server_->session();
  EXPECT_EQ(session.size(), 64u);
  EXPECT_NE(session, kKey);
  EXPECT_EQ(ok.header("Set-Cookie"),
            "qx_session=" + session + "; Path=/; HttpOnly; SameSite=Strict");
  expectSecurityHeaders(ok);
  // The two values are tried in each other's place: the key does not work as a cookie (403), and
  // the session value does not work as a key (401). Whoever holds one of them cannot get by with
  // it where the other is needed.
  EXPECT_EQ(send("GET", "/", "Cookie: qx_session=" + kKey + "\r\n").status,
            403);
  EXPECT_EQ(
      send("GET", "/api/info", "X-Quirelle-Token: " + session + "\r\n").status,
      401);
  // Under 127.0.0.1 or localhost, whose cookies go to every port there,
  // the login moves to the program's own name and sets nothing.
  for (const std::string& name :
       {host(), "localhost:" + std::to_string(port_)}) {
    SCOPED_TRACE(name);
    HttpReply moved = send("GET", "/auth?token=" + kKey,
                           "Host: " + name + "\r\n", "", /*with_host=*/false);
    EXPECT_EQ(moved.status, 303);
    // The address still carries the key, so the browser's next request logs in at the program's
    // own name, and the cookie is set there.
    EXPECT_EQ(moved.header("Location"),
              "http://" + own() + "/auth?token=" + kKey);
    EXPECT_FALSE(moved.has("Set-Cookie"));
  }
  // Reached from another site (the opener's page on disk), the login goes
  // on to the page through a page of this origin, so that the Strict cookie
  // goes along.
  HttpReply hop =
      login("/auth?token=" + kKey, "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(hop.status, 200);
  // Both ways of logging in set the very same cookie; they differ in how the browser gets on to
  // "/", by a 303 or by a page that refreshes itself.
  EXPECT_EQ(hop.header("Set-Cookie"), ok.header("Set-Cookie"));
  EXPECT_NE(hop.body.find("<meta http-equiv=\"refresh\" content=\"0;url=/\">"),
            std::string::npos);
  // The targets cover no query, an empty value, the right key with one more character, and a text
  // of the right length with other content. A comparison of a prefix, or of the length alone,
  // would let one of them through.
  for (const std::string& target : std::vector<std::string>{
           "/auth", "/auth?token=", "/auth?token=" + kKey + "0",
           "/auth?token=" + std::string(64, 'b')}) {
    SCOPED_TRACE(target);
    HttpReply bad = login(target);
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.body, "wrong token\n");
    EXPECT_FALSE(bad.has("Set-Cookie"));
    expectSecurityHeaders(bad);
  }
  // The check is also called directly, without HTTP. Leaving out the first character gives 63,
  // which must not pass.
  EXPECT_TRUE(server_->tokenOK(kKey));
  EXPECT_FALSE(server_->tokenOK(kKey.substr(1)));
  // The port is part of the name because browsers keep cookies by host and not by port. On port
  // 8080 the name would be quirelle-8080.localhost, so two servers on one machine do not receive
  // each other's session cookies.
  EXPECT_EQ(server_->OwnHost(),
            "quirelle-" + std::to_string(port_) + ".localhost");
  EXPECT_EQ(server_->StartURL(), "http://" + own() + "/auth?token=" + kKey);
}

TEST_F(ServerTest, LoginCodeLogsInOnceLikeTheKey) {
  // The opener's address carries the one-time code, whereas StartURL() carries the key itself.
  EXPECT_EQ(server_->OpenerURL(), "http://" + own() + "/auth?token=" + kCode);
  // A refused code must look just like a wrong key, with the same status and text and no cookie,
  // so the answer does not tell whether a code was wrong, used or too old.
  auto expectRefused = [](const HttpReply& r) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "wrong token\n");
    EXPECT_FALSE(r.has("Set-Cookie"));
  };
  // The wrong codes are 63 characters long, 65 characters long, and 64 characters that differ in
  // the last one only.
  for (const std::string& wrong :
       {kCode.substr(1), kCode + "c", std::string(63, 'c') + "d"}) {
    SCOPED_TRACE(wrong);
    expectRefused(login("/auth?token=" + wrong));
  }
  // Wrong guesses did not use the code up.
  EXPECT_FALSE(server_->LoginCodeSpent());
  HttpReply ok = login("/auth?token=" + kCode);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("Location"), "/");
  EXPECT_TRUE(server_->LoginCodeSpent());
  EXPECT_EQ(ok.header("Set-Cookie"), "qx_session=" + server_->session() +
                                         "; Path=/; HttpOnly; SameSite=Strict");
  expectSecurityHeaders(ok);
  // The code must not travel on in any header, such as Location, nor in the body checked after the
  // loop. Otherwise it could end up in the address of the page that the browser opens next.
  for (const auto& [name, value] : ok.headers) {
    EXPECT_EQ(value.find(kCode), std::string::npos) << name;
  }
  EXPECT_EQ(ok.body.find(kCode), std::string::npos);
  // Used: refused like any wrong key.
  expectRefused(login("/auth?token=" + kCode));
  // The key logs in any number of times, before and after the code's use.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(login("/auth?token=" + kKey).status, 303);
  }
}

TEST_F(ServerTest, LoginCodeExpiresAfterItsLifetime) {
  // age_ counts seconds, so the lifetime's count is used directly and one second is added to get
  // past it. No waiting is involved.
  age_ = kLoginCodeLifetime.count() + 1;
  EXPECT_TRUE(server_->LoginCodeSpent());
  HttpReply late = login("/auth?token=" + kCode);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, "wrong token\n");
  EXPECT_FALSE(late.has("Set-Cookie"));
  EXPECT_EQ(login("/auth?token=" + kKey).status, 303);
  // Refused for its age alone: the same unused code a little younger works.
  age_ = kLoginCodeLifetime.count() - 1;
  // Moving the clock back by two seconds makes the same code good again. So its age has to be
  // worked out at each question, and neither LoginCodeSpent() nor the refused login may have
  // marked it as used. The clock beneath age_ keeps running, so the one second left is also the
  // time that this part of the test may take.
  EXPECT_FALSE(server_->LoginCodeSpent());
  EXPECT_EQ(login("/auth?token=" + kCode).status, 303);
}

TEST_F(ServerTest, LoginCodeHasOneWinnerAmongRacingRequests) {
  // Threads released together try the code on a fresh server, many times
  // over, so that a check and a later mark would let two of them in.
  for (int round = 0; round < 200; ++round) {
    // This server is not served over HTTP: the threads call UseLoginCode() directly, which brings
    // the two calls closer together than two connections would. A new one is needed in each round
    // because its code can be won once.
    Server racing(*store_, port_, kKey, kCode);
    std::atomic<int> ready{0}, winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        ++ready;
        // Each thread counts itself in and then spins until both have arrived, so they leave the
        // loop at nearly the same moment. Blocking here would add a wake-up delay that spreads
        // them apart.
        while (ready < 2) {
        }
        if (racing.UseLoginCode(kCode)) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    // `winners` is read after both joins, so the count is final. The ASSERT ends the test at the
    // first round with none or two, and no thread is left running at that point.
    ASSERT_EQ(winners, 1) << "round " << round;
  }
  // Without a code nothing, not even an empty text, is one.
  Server none(*store_, port_, kKey);
  EXPECT_FALSE(none.UseLoginCode(""));
}

TEST_F(ServerTest, APINeedsTheKeyHeaderNotTheCookie) {
  // A browser adds the cookie to requests by itself, even to those that another page caused,
  // whereas the key header has to be set by a script that knows the key. That is why the cookie
  // alone gets 401 here.
  HttpReply cookie_only = page("GET", "/api/notes");
  EXPECT_EQ(cookie_only.status, 401);
  EXPECT_EQ(cookie_only.header("Content-Type"),
            "application/json; charset=utf-8");
  EXPECT_EQ(cookie_only.body,
            "{\"error\":\"missing or wrong session token\"}\n");
  expectSecurityHeaders(cookie_only);
  HttpReply wrong =
      send("GET", "/api/notes", "X-Quirelle-Token: " + kKey + "x\r\n");
  EXPECT_EQ(wrong.status, 401);
  HttpReply unknown = api("GET", "/api/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // Without the key, an unknown path gets 401 and not 404, so the key check comes before the
  // lookup, and a caller without the key cannot find out which endpoints exist.
  HttpReply unknown_no_key = send("GET", "/api/nothing", "");
  EXPECT_EQ(unknown_no_key.status, 401);
  // The key header alone does not open the page or the attachments.
  HttpReply header_only =
      send("GET", "/files/pics/A.PNG", "X-Quirelle-Token: " + kKey + "\r\n");
  EXPECT_EQ(header_only.status, 403);
  EXPECT_EQ(header_only.body, "forbidden\n");
}

TEST_F(ServerTest, RouterRedirectsUncleanPaths) {
  struct Case {
    std::string target;
    std::string location;
  } kCases[] = {
      {"/files/a//b.png", "/files/a/b.png"},
      {"/files/a//b.png?x=1&y", "/files/a/b.png?x=1&y"},
      {"/assets/./app.js", "/assets/app.js"},
      {"/api/../api/notes", "/api/notes"},
      {"/api", "/api/"},
      {"/assets?q=1", "/assets/?q=1"},
      {"/files", "/files/"},
      {"//", "/"},
      {"/a%20b/../c%2Fd", "/c/d"},
      {"/x/%3F/..//y", "/x/y"},
      {"/%C3%BC//x", "/%C3%BC/x"},
  };
  // The path is decoded first, then cleaned, then encoded again, and the query is carried over as
  // it stands. For "/x/%3F/..//y" the "%3F" segment is taken back by "..", and the double slash
  // becomes one, leaving "/x/y". In "c%2Fd" the decoded slash becomes a real one. No key or cookie
  // is sent, so the redirect comes before those checks.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    HttpReply r = send("GET", c.target, "");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    expectSecurityHeaders(r);
  }
}

// ---- Page, client files, attachments
// ------------------------------------------------

TEST_F(ServerTest, IndexNeedsTheCookieAndFillsThePlaceholders) {
  // The refusal is a page for a person, not a bare text: it has parts marked as Russian and
  // German, and it must hold neither the key nor a script.
  HttpReply no_cookie = send("GET", "/", "");
  EXPECT_EQ(no_cookie.status, 403);
  EXPECT_EQ(no_cookie.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(no_cookie.body.find("lang=\"ru\""), std::string::npos);
  EXPECT_NE(no_cookie.body.find("lang=\"de\""), std::string::npos);
  EXPECT_EQ(no_cookie.body.find(kKey), std::string::npos);
  EXPECT_EQ(no_cookie.body.find("<script"), std::string::npos);
  expectSecurityHeaders(no_cookie);
  HttpReply wrong_cookie =
      send("GET", "/", "Cookie: other=1; qx_session=zz\r\n");
  EXPECT_EQ(wrong_cookie.status, 403);

  HttpReply ok = page("GET", "/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "text/html; charset=utf-8");
  // A placeholder left in the text would mean that a value was not filled in. The two checks after
  // this look for the values themselves.
  EXPECT_EQ(ok.body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(ok.body.find("{{VERSION}}"), std::string::npos);
  // The page hands the key to its own scripts in a content attribute. It is therefore given out
  // only against the session cookie, which the login sets.
  EXPECT_NE(ok.body.find("content=\"" + kKey + "\""), std::string::npos);
  EXPECT_NE(ok.body.find("content=\"" + std::string(kVersion) + "\""),
            std::string::npos);
  expectSecurityHeaders(ok);
  // The first qx_session cookie counts, also among other cookies.
  const std::string session = server_->session();
  EXPECT_EQ(send("GET", "/",
                 "Cookie: a=b; qx_session=" + session + "; qx_session=x\r\n")
                .status,
            200);
  EXPECT_EQ(
      send("GET", "/", "Cookie: qx_session=x; qx_session=" + session + "\r\n")
          .status,
      403);
  // Even with the cookie, the page is served at "/" alone and not at any path that happens to be
  // unknown.
  HttpReply other = page("GET", "/notes");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

// The page's policy admits style elements that carry a nonce of its own
// answer (the diagrams' styles), and nothing else inline.
TEST_F(ServerTest, PageAdmitsStyleElementsWithItsOwnNonceOnly) {
  // A missing marker gives an empty string, so the check of the length fails with a clear message
  // instead of the search going on from npos.
  auto nonce_of = [](const std::string& body) {
    const std::string marker = "name=\"qx-style-nonce\" content=\"";
    size_t at = body.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    // `at` points just past the opening quote of the value, so the distance to the next quote is
    // the length of the nonce.
    return body.substr(at, body.find('"', at) - at);
  };
  HttpReply first = page("GET", "/");
  HttpReply second = page("GET", "/");
  const std::string nonce = nonce_of(first.body);
  EXPECT_EQ(nonce.size(), 64u);
  // Two answers must not share a nonce, since a value that can be read in one page would otherwise
  // admit styles in the next.
  EXPECT_NE(nonce, nonce_of(second.body));
  const std::string policy = first.header("Content-Security-Policy");
  // The nonce read from the body must be the one named in the header of the same answer. If the
  // two came apart, the browser would drop the style elements that the page means to allow.
  EXPECT_EQ(policy, PagePolicy(nonce));
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'nonce-" + nonce + "';"),
            std::string::npos);
  // This one search rules out 'unsafe-inline' and 'unsafe-eval' alike, in every part of the
  // policy.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // Every other answer keeps the plain policy.
  EXPECT_EQ(page("GET", "/assets/app.js").header("Content-Security-Policy"),
            SecurityHeaders()[0].value);
}

TEST_F(ServerTest, AssetsServeTheCarriedFiles) {
  // The request has neither cookie nor key: the client files are open to anyone who passes the
  // guard, so nothing secret may be put into them.
  HttpReply js = send("GET", "/assets/app.js", "");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  expectSecurityHeaders(js);
  EXPECT_EQ(send("GET", "/assets/app.css", "").header("Content-Type"),
            "text/css; charset=utf-8");
  EXPECT_EQ(send("GET", "/assets/icon.svg", "").header("Content-Type"),
            "image/svg+xml");
  // Asked for by the browser on pages that name no icon, such as a refusal.
  HttpReply favicon = send("GET", "/favicon.ico", "");
  EXPECT_EQ(favicon.status, 200);
  EXPECT_EQ(favicon.header("Content-Type"), "image/svg+xml");
  HttpReply index = send("GET", "/assets/index.html", "");
  EXPECT_EQ(index.status, 200);
  // The file comes out byte for byte as it is carried, without the filling in that "/" does. The
  // key therefore cannot be had by asking for the page under /assets/, where no cookie is needed.
  for (const WebFile& f : WebFiles()) {
    if (f.name == "index.html") {
      EXPECT_EQ(index.body, f.data);
    }
  }
  // The libraries carried in a folder of their own.
  HttpReply lib = send("GET", "/assets/vendor/d3-force.js", "");
  EXPECT_EQ(lib.status, 200);
  EXPECT_EQ(lib.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(lib.body.starts_with("// Built by scripts/vendor.sh"));
  // These are folders with and without the slash at the end, a hidden name, an unknown folder and
  // unknown files. No listing is given for a folder.
  for (const char* bad :
       {"/assets/", "/assets/.x", "/assets/a/b", "/assets/nope.js",
        "/assets/vendor/", "/assets/vendor", "/assets/vendor/nope.js"}) {
    SCOPED_TRACE(bad);
    HttpReply r = send("GET", bad, "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(ServerTest, AttachmentsAreServedWithConditionalAndRangeSupport) {
  // page() sends the session cookie that attachments need. The ending is matched whatever its
  // case: "A.PNG" still gets the type image/png.
  HttpReply png = page("GET", "/files/pics/A.PNG");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.body, "PNGDATA0123456789");
  expectSecurityHeaders(png);
  std::string modified = png.header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  HttpReply head = page("HEAD", "/files/pics/A.PNG");
  EXPECT_EQ(head.status, 200);
  // The stated length is that of the whole file, although no body follows.
  EXPECT_EQ(head.header("Content-Length"), "17");

  // The file's own time sent back means "not changed since" and gives 304. A date from 1994, which
  // is older than the file, gives the whole file again.
  HttpReply same = page("GET", "/files/pics/A.PNG",
                        "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(same.status, 304);
  expectSecurityHeaders(same);
  HttpReply older =
      page("GET", "/files/pics/A.PNG",
           "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(older.status, 200);

  // Both ends of a range count. In "PNGDATA0123456789", counted from 0, the bytes 3 to 6 are
  // "DATA". "bytes=-3" means the last three, "789", and a start at 100 lies behind the 17 bytes,
  // so the answer is 416 with the real size.
  HttpReply part = page("GET", "/files/pics/A.PNG", "Range: bytes=3-6\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "DATA");
  EXPECT_EQ(part.header("Content-Range"), "bytes 3-6/17");
  HttpReply tail = page("GET", "/files/pics/A.PNG", "Range: bytes=-3\r\n");
  EXPECT_EQ(tail.body, "789");
  HttpReply past = page("GET", "/files/pics/A.PNG", "Range: bytes=100-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */17");
  // If-Range asks for the part only if the file is still the one of that date. The date does not
  // match, so the range is ignored and the whole file comes with 200; otherwise a client could
  // join parts of two different versions.
  HttpReply stale_if_range =
      page("GET", "/files/pics/A.PNG",
           "Range: bytes=3-6\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(stale_if_range.status, 200);

  // No reopen() is needed after this: attachments are served from the disk and not from the
  // store's list of notes.
  WriteFile(dir_ / "x.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  HttpReply svg = page("GET", "/files/x.svg");
  EXPECT_EQ(svg.status, 200);
  // Drawings get a policy of their own: inline styles are allowed because SVG files commonly carry
  // them, while scripts and outside content are not, and the sandbox keeps the drawing out of the
  // page's origin.
  EXPECT_EQ(svg.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");

  HttpReply no_cookie = send("GET", "/files/pics/A.PNG", "");
  EXPECT_EQ(no_cookie.status, 403);
  EXPECT_EQ(no_cookie.body, "forbidden\n");
}

TEST_F(ServerTest, FilesRefuseNotesHiddenFilesAndWhatLiesOutside) {
  TempDir outside;
  // The files made here really exist, so a 404 below comes from a rule and not from a missing
  // file. They cover a note, a hidden folder, a hidden file, a folder with a picture's name, and
  // links that lead out of the notes folder, to a file and to a folder.
  WriteFile(outside / "secret.png", "SECRET");
  WriteFile(dir_ / "notes.md", "# hi");
  WriteFile(dir_ / ".trash/x.png", "trash");
  WriteFile(dir_ / ".hidden.png", "hidden");
  WriteFile(dir_ / "inside.png", "inside");
  std::filesystem::create_directories(dir_ / "x.png");
  std::filesystem::create_symlink(outside / "secret.png", dir_ / "out.png");
  std::filesystem::create_symlink(outside.path(), dir_ / "outdir");
  std::filesystem::create_symlink(dir_ / "inside.png", dir_ / "link.png");
  // Opening a pipe for reading waits until somebody writes to it, and here nobody does. A server
  // that opened it in the plain way would hang on this request instead of answering 404.
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  // Each refusal is the same 404 that a missing file gets, so the answer does not tell whether
  // there is something at that path.
  for (const char* bad :
       {"/files/notes.md", "/files/.trash/x.png", "/files/.hidden.png",
        "/files/C:/x.png", "/files/a%5Cb.png", "/files/out.png",
        "/files/outdir/secret.png", "/files/x.png", "/files/missing.png",
        "/files/pics/A.txt", "/files/pics", "/files/", "/files/pipe.png"}) {
    SCOPED_TRACE(bad);
    HttpReply r = page("GET", bad);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    expectSecurityHeaders(r);
  }
  // A link that stays inside the folder is fine.
  EXPECT_EQ(page("GET", "/files/link.png").body, "inside");
}

// A file that is not a picture (an uploaded page, a drawing with script)
// is only ever a download: never shown in the page's origin, never run.
TEST_F(ServerTest, FilesThatAreNoPicturesAreDownloadsThatNeverRun) {
  // An ending does not decide everything: "evil.svg" is well-formed SVG, but it holds a script and
  // is therefore sent as a download, unlike the plain drawing in the attachments test.
  WriteFile(dir_ / "page.html", "<script>alert(1)</script>");
  WriteFile(dir_ / "evil.svg",
            "<svg xmlns='http://www.w3.org/2000/svg'><script>x()</script>"
            "</svg>");
  WriteFile(dir_ / "Docs/Report.PDF", "%PDF-1.7");
  WriteFile(dir_ / "list.txt", "a\nb\n");
  // This name needs both forms of the header's file name. In the plain form each byte outside
  // ASCII and each quote becomes "_": "Ü" and "ï" are two bytes each, which gives "__n__ _q_.bin".
  // The second form keeps the real name, percent-encoded as UTF-8.
  WriteFile(dir_ / "Ünï \"q\".bin", "bytes");
  struct Case {
    std::string path, type, disposition;
  } kCases[] = {
      {"/files/page.html", "application/octet-stream",
       "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"/files/evil.svg", "application/octet-stream",
       "attachment; filename=\"evil.svg\"; filename*=UTF-8''evil.svg"},
      {"/files/Docs/Report.PDF", "application/pdf",
       "attachment; filename=\"Report.PDF\"; filename*=UTF-8''Report.PDF"},
      {"/files/list.txt", "text/plain; charset=utf-8",
       "attachment; filename=\"list.txt\"; filename*=UTF-8''list.txt"},
      {"/files/%C3%9Cn%C3%AF%20%22q%22.bin", "application/octet-stream",
       "attachment; filename=\"__n__ _q_.bin\"; "
       "filename*=UTF-8''%C3%9Cn%C3%AF%20%22q%22.bin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpReply r = page("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Disposition"), c.disposition);
    // The policy is compared directly, since downloads have a stricter one than that of
    // SecurityHeaders(), and expectSecurityHeaders() would refuse it.
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'none'; sandbox");
    // Without "nosniff" a browser might look at the bytes and treat the file as a page after all,
    // in spite of its type.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(page("GET", "/files/page.html").body, "<script>alert(1)</script>");
  // A picture is still a picture.
  EXPECT_EQ(page("GET", "/files/pics/A.PNG").header("Content-Disposition"), "");
}

// Opening a path stops at a NUL while the ending check sees the whole
// path, so "notes.txt\0.svg" once served a note as a picture. Control
// characters of any kind are refused, also where such a file exists.
TEST_F(ServerTest, AttachmentPathsWithControlCharactersAreRefused) {
  // Files with the control characters in their names are really created, so that the refusals
  // below cannot be put down to missing files. "\xc2\x85" is the UTF-8 form of U+0085, which a
  // check of single bytes below 0x20 would not catch.
  WriteFile(dir_ / "notes.txt", "a note");
  WriteFile(dir_ / "nl\nx.png", "newline");
  WriteFile(dir_ / "tab\tx.png", "tab");
  WriteFile(dir_ / "del\x7fx.png", "delete");
  WriteFile(dir_ / "c1\xc2\x85x.png", "next line");
  for (const char* bad :
       {"/files/notes.txt%00.svg", "/files/notes.txt%00/x.png",
        "/files/nl%0Ax.png", "/files/tab%09x.png", "/files/del%7Fx.png",
        "/files/c1%C2%85x.png"}) {
    SCOPED_TRACE(bad);
    HttpReply r = page("GET", bad);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(page("GET", "/files/pics/A.PNG").status, 200);
}

// ---- JSON API
// -------------------------------------------------------------------------

TEST_F(ServerTest, InfoAndNotesList) {
  WriteFile(dir_ / "Work/Plan.md", "plan #work #Todo");
  WriteFile(dir_ / "Empty.md", "");
  // The files were written behind the store's back, so the server is started over to have them
  // found.
  reopen();
  HttpReply info = api("GET", "/api/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(info.body.back(), '\n');
  json i = parse(info);
  EXPECT_EQ(i["version"], std::string(kVersion));
  EXPECT_EQ(i["date"], std::string(kBuildDate));
  EXPECT_EQ(i["dir"], store_->Root());
  // The picture that SetUp() puts into the folder is not counted.
  EXPECT_EQ(i["notes"], 2);

  // The list also answers a POST, here without a body and without a content type.
  HttpReply notes = api("POST", "/api/notes", "", "");
  ASSERT_EQ(notes.status, 200);
  json list = parse(notes);
  ASSERT_EQ(list.size(), 2u);
  for (const json& m : list) {
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_FALSE(m.contains("snippet"));
    EXPECT_TRUE(m["tags"].is_array());
    if (m["id"] == "Work/Plan.md") {
      EXPECT_EQ(m["title"], "Plan");
      EXPECT_EQ(m["folder"], "Work");
      EXPECT_EQ(m["tags"], json::array({"work", "todo"}));
      EXPECT_EQ(m["size"], 16);
    } else {
      EXPECT_EQ(m["folder"], "");
      EXPECT_EQ(m["tags"], json::array());
    }
  }
  // Members in their fixed order.
  std::string first = notes.body.substr(0, notes.body.find(",\"tags\""));
  // The order is looked up in the raw text, because nlohmann::json sorts the members of an object
  // by name and a parsed answer would have lost it.
  EXPECT_LT(first.find("\"id\""), first.find("\"title\""));
  EXPECT_LT(first.find("\"title\""), first.find("\"folder\""));
  EXPECT_LT(first.find("\"folder\""), first.find("\"mtime\""));
  EXPECT_LT(first.find("\"mtime\""), first.find("\"size\""));
}

// The compact list holds what the whole list holds for each row (the
// identifier and the time in seconds), in the same order; its first rows
// alone on request.
TEST_F(ServerTest, CompactListMatchesTheWholeList) {
  auto compact = [&](const std::string& query) {
    HttpReply r = api("GET", "/api/list" + query);
    EXPECT_EQ(r.status, 200) << query;
    return parse(r);
  };
  json empty = compact("");
  // An empty folder gives empty arrays rather than null, so a reader can go over them without a
  // special case.
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["ids"], json::array());
  EXPECT_EQ(empty["times"], json::array());
  EXPECT_EQ(compact("?first=5")["ids"], json::array());

  // The names contain what a list might garble in writing or encoding: spaces, "%20", "#", "&",
  // brackets, separators, an upper-case ending, and letters of two, three and four bytes in UTF-8.
  const std::string kNames[] = {"Plain.md",
                                "Work/Deep/a b.md",
                                "Amp & co's (1) [x] {y} #z %20 +.md",
                                "Upper.MD",
                                "\u00fcn\u00ef \u65e5\u672c \U0001F600.md",
                                "semi;colon, comma=equals@at~.md",
                                "\u0416\u0443\u043a.md"};
  int n = 0;
  for (const std::string& name : kNames) {
    WriteFile(dir_ / name, "text " + std::to_string(n));
    // Each file gets a time 1000 seconds after the one before it, so the order by time is certain
    // even though all are written within an instant. The increment of `n` sits in this statement,
    // after its use in the text above.
    std::filesystem::last_write_time(
        dir_ / name, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                         std::chrono::seconds(1700000000 + 1000 * n++))));
  }
  reopen();
  json whole = parse(api("GET", "/api/notes"));
  json all = compact("");
  // The sizes are checked with ASSERT before the loop, which indexes both lists.
  ASSERT_EQ(all["total"], std::size(kNames));
  ASSERT_EQ(all["ids"].size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(all["ids"][i], whole[i]["id"]);
    // The newest note comes first, so the times run backwards: with seven notes, row 0 has
    // 1700000000 + 6000 and row 6 has 1700000000.
    EXPECT_EQ(all["times"][i],
              1700000000 + 1000 * static_cast<int>(whole.size() - 1 - i));
  }
  // The number stays the same while nothing changes, whatever part of the list is asked for, and
  // it grows with a change, as the end of the test checks.
  EXPECT_EQ(all["generation"], compact("?first=3")["generation"]);
  struct Case {
    std::string query;
    size_t rows;
  } kCases[] = {{"?first=0", 0},
                {"?first=1", 1},
                {"?first=3", 3},
                {"?first=7", 7},
                {"?first=99999999999999999", 7}};
  // `total` counts all the notes even when fewer rows are sent. A number larger than the list,
  // however large, just gives the whole list.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    json part = compact(c.query);
    EXPECT_EQ(part["total"], 7);
    ASSERT_EQ(part["ids"].size(), c.rows);
    ASSERT_EQ(part["times"].size(), c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      EXPECT_EQ(part["ids"][i], all["ids"][i]);
    }
  }
  // A sign, a letter or a fraction is refused with 400 and not read as far as it goes; "1.5" must
  // not count as 1.
  for (const char* bad : {"?first=-1", "?first=x", "?first=1.5"}) {
    HttpReply r = api("GET", std::string("/api/list") + bad);
    EXPECT_EQ(r.status, 400) << bad;
  }

  // A change shows in the next answer.
  ASSERT_EQ(api("POST", "/api/note", R"({"title":"New","body":"x"})").status,
            200);
  json after = compact("");
  EXPECT_EQ(after["total"], 8);
  // The new note carries the present time, which is later than the fixed times above, so it stands
  // first.
  EXPECT_EQ(after["ids"][0], "New.md");
  EXPECT_GT(after["generation"], all["generation"]);
}

TEST_F(ServerTest, SettingsAreReadCheckedAndWrittenInTheFolder) {
  json first = parse(api("GET", "/api/settings"));
  // No settings file exists yet, so this is the built-in value, and its absence is not reported as
  // a problem.
  EXPECT_EQ(first["settings"]["dailyFolder"], "Journal");
  EXPECT_FALSE(first.contains("problem"));

  json s = first["settings"];
  s["dailyFolder"] = "Days";
  s["savedSearches"] = json::array({{{"name", "Open"}, {"query", "#todo"}}});
  // A member that the server does not know must come through saving and reading unchanged, so that
  // settings written by another program or release are not lost.
  s["later"] = {{"kept", true}};
  HttpReply saved = api("POST", "/api/settings", s.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(parse(saved)["settings"], s);
  EXPECT_EQ(parse(api("GET", "/api/settings"))["settings"], s);
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".quirelle/settings.json"));
  // The settings file is never a note.
  EXPECT_EQ(parse(api("GET", "/api/list"))["ids"].size(), 0u);

  s["dailyFolder"] = "../outside";
  // The refused settings are not written, not even in part: the last read of this group still
  // finds "Days".
  HttpReply bad = api("POST", "/api/settings", s.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(error(bad).find("dailyFolder"), std::string::npos);
  EXPECT_EQ(api("POST", "/api/settings", "{half").status, 400);
  EXPECT_EQ(parse(api("GET", "/api/settings"))["settings"]["dailyFolder"],
            "Days");

  WriteFile(dir_ / ".quirelle/settings.json", "broken");
  json broken = parse(api("GET", "/api/settings"));
  // A file that cannot be read as JSON gives the built-in settings together with a "problem" text,
  // instead of an error that would keep the page from starting.
  EXPECT_EQ(broken["settings"]["dailyFolder"], "Journal");
  EXPECT_TRUE(broken["problem"].is_string());
}

TEST_F(ServerTest, NotesListFollowsEveryChange) {
  // The raw text is compared so that an empty list is known to be "[]" and not null.
  EXPECT_EQ(api("GET", "/api/notes").body, "[]\n");
  ASSERT_EQ(api("POST", "/api/note", R"({"title":"A","body":"x"})").status,
            200);
  json one = parse(api("GET", "/api/notes"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["size"], 1);
  // The list is asked for twice without a change between, so an answer that was kept must equal
  // the one first made.
  EXPECT_EQ(parse(api("GET", "/api/notes")), one);  // unchanged: same answer
  ASSERT_EQ(api("POST", "/api/note", R"({"id":"A.md","body":"xyz #t"})").status,
            200);
  json changed = parse(api("GET", "/api/notes"));
  ASSERT_EQ(changed.size(), 1u);
  // "xyz #t" is 6 bytes long. A kept list that missed the save would still show the size 1 of the
  // first text.
  EXPECT_EQ(changed[0]["size"], 6);
  EXPECT_EQ(changed[0]["tags"], json::array({"t"}));
  ASSERT_EQ(api("POST", "/api/delete", R"({"id":"A.md"})").status, 200);
  EXPECT_EQ(api("GET", "/api/notes").body, "[]\n");
}

// Every kind of change shows in the next tag and note lists, and a list kept
// from before equals one made afresh by a new server on the same folder.
TEST_F(ServerTest, TagAndNoteListsFollowEveryChange) {
  // The steps build on each other, so their order matters: `tags` and `ids` are what the folder
  // holds after this step and all those before it.
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string tags;
    std::vector<std::string> ids;
  };
  // An ASSERT inside a lambda leaves just the lambda, so a failed change is reported and the
  // checks of its step still run.
  auto ok = [&](const std::string& target, const std::string& body) {
    ASSERT_EQ(api("POST", target, body).status, 200) << target << " " << body;
  };
  // For example, after "save" the note A has b and c. The outside edit adds B with c, which makes
  // c 2 and b 1. The rename leaves the counts alone, and deleting B brings c back to 1, where the
  // equal counts are ordered by name.
  const std::vector<Step> steps = {
      {"create",
       [&] { ok("/api/note", R"({"title":"A","body":"#a #b"})"); },
       R"([{"tag":"a","count":1},{"tag":"b","count":1}])",
       {"A.md"}},
      {"save",
       [&] { ok("/api/note", R"({"id":"A.md","body":"#b #c"})"); },
       R"([{"tag":"b","count":1},{"tag":"c","count":1}])",
       {"A.md"}},
      {"outside edit",
       [&] {
         WriteFile(dir_ / "B.md", "#c");
         // The rescan takes the place of waiting for the store to notice the file by itself.
         ASSERT_TRUE(store_->Rescan());
       },
       R"([{"tag":"c","count":2},{"tag":"b","count":1}])",
       {"A.md", "B.md"}},
      {"rename",
       [&] { ok("/api/rename", R"({"id":"A.md","title":"Z"})"); },
       R"([{"tag":"c","count":2},{"tag":"b","count":1}])",
       {"B.md", "Z.md"}},
      {"delete",
       [&] { ok("/api/delete", R"({"id":"B.md"})"); },
       R"([{"tag":"b","count":1},{"tag":"c","count":1}])",
       {"Z.md"}},
  };
  auto listed = [&] {
    std::vector<std::string> out;
    for (const json& n : parse(api("GET", "/api/notes")))
      out.push_back(n["id"]);
    // The server lists notes by time, which is not what is under test here and may be nearly equal
    // for two notes, so the names are sorted before the comparison.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(api("GET", "/api/tags").body, "[]\n");
  EXPECT_EQ(api("GET", "/api/notes").body, "[]\n");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(api("GET", "/api/tags").body, step.tags + "\n");
    EXPECT_EQ(listed(), step.ids);
    // The answers are fetched a second time, so they may come from what the server has kept. After
    // reopen() a new server works them out from the files, and both texts must be the same.
    std::string tags = api("GET", "/api/tags").body;  // kept answers
    std::string notes = api("GET", "/api/notes").body;
    reopen();
    EXPECT_EQ(api("GET", "/api/tags").body, tags);
    EXPECT_EQ(api("GET", "/api/notes").body, notes);
  }
}

TEST_F(ServerTest, ReadingANote) {
  WriteFile(dir_ / "A.md", "see [[B]]");
  // The byte 0x80 cannot start a character in UTF-8. The note must still be readable, with U+FFFD
  // in place of that byte, since JSON can hold valid text only.
  WriteFile(dir_ / "B.md", "# B\n\x80 bad byte");
  reopen();
  HttpReply r = api("GET", "/api/note?id=B.md");
  ASSERT_EQ(r.status, 200);
  json j = parse(r);
  EXPECT_EQ(j["note"]["id"], "B.md");
  EXPECT_EQ(j["body"], "# B\n\xEF\xBF\xBD bad byte");  // U+FFFD, not a failure
  EXPECT_TRUE(j["html"].is_string());
  ASSERT_EQ(j["backlinks"].size(), 1u);
  EXPECT_EQ(j["backlinks"][0]["id"], "A.md");
  // A note that nothing links to has an empty array here, not a missing member.
  EXPECT_EQ(parse(api("GET", "/api/note?id=A.md"))["backlinks"], json::array());

  HttpReply none = api("GET", "/api/note");
  // No identifier at all counts as a bad path with 400, which sets it apart from a well-formed one
  // that names no note, 404.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error(none), "bad_path");
  HttpReply missing = api("GET", "/api/note?id=Nope.md");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error(missing), "not_found");
  for (const char* method : {"HEAD", "PUT", "DELETE"}) {
    HttpReply r2 = api(method, "/api/note?id=A.md");
    EXPECT_EQ(r2.status, 405) << method;
    // An answer to HEAD has no body, so there is no error text to compare.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(error(r2), "GET or POST");
    }
  }
}

// A large note is saved, rendered and written into its answer with threads
// of their own beside the request's: the answer holds the same as for a
// small one, member for member.
TEST_F(ServerTest, LargeNoteSavesAndReadsLikeASmallOne) {
  // The link is written before its target exists, and it must show up as a backlink once "Big.md"
  // is saved.
  WriteFile(dir_ / "A.md", "[[Big]]");
  reopen();
  std::string text;
  // The text grows to at least 1 MiB. Each block holds characters that JSON must escape (quotes,
  // backslash, tab, line ends) and one letter of two bytes, so that a text worked on in pieces
  // would show a mistake at a seam. The running size in the headings makes the blocks differ.
  while (text.size() < (1u << 20)) {
    text += "# Part \"" + std::to_string(text.size()) +
            "\"\n\nSee [[A]], #tag and `x\\y`\t\u00e9.\n\n";
  }
  // The empty time asks for no check against a version on disk, which suits a note that is not
  // there yet.
  json save = {{"id", "Big.md"}, {"body", text}, {"mtime", ""}};
  HttpReply saved = api("POST", "/api/note", save.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  json meta = parse(saved)["note"];
  EXPECT_EQ(meta["tags"], json::array({"tag"}));
  HttpReply r = api("GET", "/api/note?id=Big.md");
  ASSERT_EQ(r.status, 200);
  json got = parse(r);
  EXPECT_EQ(got["note"], meta);
  // EXPECT_TRUE with == is used on purpose: EXPECT_EQ would print both texts, of more than a
  // megabyte each, on a failure.
  EXPECT_TRUE(got["body"] == text);
  // The same text is rendered through the endpoint that saves nothing, with the same identifier,
  // and gives the HTML that reading the note must match.
  HttpReply rendered = api("POST", "/api/render",
                           json({{"id", "Big.md"}, {"body", text}}).dump());
  ASSERT_EQ(rendered.status, 200);
  EXPECT_TRUE(got["html"] == parse(rendered)["html"]);
  ASSERT_EQ(got["backlinks"].size(), 1u);
  EXPECT_EQ(got["backlinks"][0]["id"], "A.md");
  // The answer is written as a small one would be: "body" escaped in place.
  std::string escaped = json(got["body"]).dump();
  // The answer is searched as raw text, since parsing it would hide both the order of its members
  // and a difference in the way the text was escaped.
  EXPECT_NE(r.body.find(",\"body\":" + escaped + ",\"html\":"),
            std::string::npos);
  // Saved again with the time just answered: no conflict.
  save = {{"id", "Big.md"}, {"body", got["body"]}, {"mtime", meta["mtime"]}};
  EXPECT_EQ(api("POST", "/api/note", save.dump()).status, 200);
}

TEST_F(ServerTest, SavingRoundTripsTheModificationTime) {
  WriteFile(dir_ / "N.md", "one");
  reopen();
  json got = parse(api("GET", "/api/note?id=N.md"));
  std::string mtime = got["note"]["mtime"];
  EXPECT_EQ(mtime.back(), 'Z');
  json save = {{"id", "N.md"}, {"body", "two"}, {"mtime", mtime}};
  // A content type with a parameter such as the charset is accepted as JSON.
  HttpReply saved =
      api("POST", "/api/note", save.dump(), "application/json; charset=utf-8");
  ASSERT_EQ(saved.status, 200) << saved.body;
  json meta = parse(saved)["note"];
  EXPECT_EQ(ReadFile(dir_ / "N.md"), "two");
  // The answered time is good for the next save.
  save = {{"id", "N.md"}, {"body", "three"}, {"mtime", meta["mtime"]}};
  ASSERT_EQ(api("POST", "/api/note", save.dump()).status, 200);

  // Another program changes the file, at a time of its own: the stale time
  // is refused.
  WriteFile(dir_ / "N.md", "changed elsewhere");
  // The time is moved an hour on, because two writes in quick succession could end up with the
  // same time on a coarse clock, and the conflict would then go unseen.
  std::filesystem::last_write_time(
      dir_ / "N.md", std::filesystem::last_write_time(dir_ / "N.md") + 1h);
  HttpReply conflict = api("POST", "/api/note", save.dump());
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(error(conflict), "conflict");
  // The refused save has left the other program's text in place.
  EXPECT_EQ(ReadFile(dir_ / "N.md"), "changed elsewhere");
  // Keeping one's own version: no time, no check.
  save["mtime"] = "";
  // An empty time skips the check, so this save replaces the other text on purpose.
  EXPECT_EQ(api("POST", "/api/note", save.dump()).status, 200);
  EXPECT_EQ(ReadFile(dir_ / "N.md"), "three");

  save["mtime"] = "yesterday";
  save["body"] = "four";
  HttpReply bad_time = api("POST", "/api/note", save.dump());
  // A time that cannot be read is an error, not the same as no time. Were it taken as "no check",
  // a garbled value would overwrite the file.
  EXPECT_EQ(bad_time.status, 400);
  EXPECT_EQ(error(bad_time), "bad mtime");
  EXPECT_EQ(ReadFile(dir_ / "N.md"), "three");
}

// A file that grew past the size limit is not gone: reading it says so, and
// a page putting back a gone note never writes over a file that is there.
TEST_F(ServerTest, HistoryListsAndReadsVersionsBehindTheKey) {
  // Without a history the list is empty and says so.
  json off = parse(api("GET", "/api/history?id=A.md"));
  // The list is answered with 200 even without a history, so the page can tell "not kept" from "no
  // versions yet" by "enabled".
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(off["versions"].empty());
  EXPECT_EQ(parse(api("GET", "/api/info"))["history"], false);
  EXPECT_FALSE(parse(api("GET", "/api/info")).contains("historyProblem"));
  // The reason is set on the server directly. It appears in the info answer only when there is
  // one, as the check just before shows.
  server_->historyOff = "cannot write";
  EXPECT_EQ(parse(api("GET", "/api/info"))["historyProblem"], "cannot write");

  TempDir state;
  ASSERT_NO_FATAL_FAILURE(keepHistoryIn(state));
  json note = parse(api("GET", "/api/note?id=Plan.md"));
  // The save sends the time just read, so it passes the conflict check. It replaces "one", and
  // that old text is what the history has to keep.
  json second = {
      {"id", "Plan.md"}, {"body", "two"}, {"mtime", note["note"]["mtime"]}};
  ASSERT_EQ(api("POST", "/api/note", second.dump()).status, 200);

  json list = parse(api("GET", "/api/history?id=Plan.md"));
  EXPECT_EQ(list["enabled"], true);
  ASSERT_EQ(list["versions"].size(), 1u);
  // The version describes the text that was replaced: its size 3 is that of "one", and the text in
  // use now is not in the list.
  const json& v = list["versions"][0];
  EXPECT_EQ(v["reason"], "save");
  EXPECT_EQ(v["size"], 3);
  EXPECT_EQ(v["id"], "Plan.md");
  std::string version = v["version"];
  // A version's name contains a space, as in the example with the year 2020 below, so it has to be
  // encoded before it goes into the address.
  json text = parse(api("GET", "/api/history/version?id=Plan.md&version=" +
                                   EscapeSegment(version)));
  EXPECT_EQ(text["body"], "one");
  EXPECT_EQ(parse(api("GET", "/api/info"))["history"], true);

  // A path that leads out of the folder is refused with 400, for the note as well as for the
  // version. A version name of the right form that does not exist gets 404.
  EXPECT_EQ(api("GET", "/api/history?id=../x.md").status, 400);
  EXPECT_EQ(api("GET", "/api/history/version?id=Plan.md&version=..%2Fx").status,
            400);
  EXPECT_EQ(api("GET",
                "/api/history/version?id=Plan.md&version=2020-01-01%2000-00-"
                "00.000Z%20save.md")
                .status,
            404);
  EXPECT_EQ(api("POST", "/api/history?id=Plan.md", "{}").status, 405);
  EXPECT_EQ(send("GET", "/api/history?id=Plan.md", "").status, 401);  // no key
}

// The page puts an earlier version back with an ordinary checked save that
// asks to keep what it replaces; a version still queued is listed.
TEST_F(ServerTest,
       ARestoredVersionKeepsWhatItReplacesAndTheListWaitsForQueued) {
  TempDir state;
  ASSERT_NO_FATAL_FAILURE(keepHistoryIn(state));
  // The note is read before each save to get its present time, so none of these saves can fail
  // with a conflict, and the returned status speaks for the save alone.
  auto save = [&](const std::string& body, bool keep) {
    json note = parse(api("GET", "/api/note?id=Plan.md"));
    json req = {
        {"id", "Plan.md"}, {"body", body}, {"mtime", note["note"]["mtime"]}};
    if (keep) req["keep"] = "1";
    return api("POST", "/api/note", req.dump()).status;
  };
  // "reason:text" of every version, newest first.
  auto versions = [&] {
    std::vector<std::string> out;
    json list = parse(api("GET", "/api/history?id=Plan.md"));
    for (const json& v : list["versions"]) {
      // Each text is fetched by the identifier and the version name that the list gave, so the
      // test also shows that the listed entries can be opened.
      json text = parse(
          api("GET",
              "/api/history/version?id=" + EscapeSegment(std::string(v["id"])) +
                  "&version=" + EscapeSegment(std::string(v["version"]))));
      out.push_back(std::string(v["reason"]) + ":" + std::string(text["body"]));
    }
    return out;
  };
  // Saves close together keep a version only once. "one" is kept by the first save, nothing by the
  // second, and the third keeps "three" because it asks for it. Newest first, that gives
  // "save:three" and "save:one".
  ASSERT_EQ(save("two", false), 200);    // the first save keeps "one"
  ASSERT_EQ(save("three", false), 200);  // at once again: nothing kept
  ASSERT_EQ(save("one", true), 200);     // the restore keeps "three"
  EXPECT_EQ(versions(), (std::vector<std::string>{"save:three", "save:one"}));
  // This save replaces the restored "one" soon after the last version and does not ask to keep it,
  // so the list stays at two.
  ASSERT_EQ(save("four", false), 200);  // the pace goes on
  EXPECT_EQ(versions().size(), 2u);

  // Another program's change is written on the history's own thread; the
  // list right after it includes it. The program replaces the file whole,
  // so that the watcher never reads it half written.
  WriteFile(dir_ / ".theirs.tmp", "theirs");
  // A rename puts the finished file in place in one step. The temporary name starts with a dot and
  // has no note's ending, so it does not count as a note in the meantime.
  std::filesystem::rename(dir_ / ".theirs.tmp", dir_ / "Plan.md");
  ASSERT_TRUE(store_->Rescan());
  std::vector<std::string> after = versions();
  ASSERT_EQ(after.size(), 3u);
  // What is kept is the text that the other program replaced, "four", and the reason tells it
  // apart from the versions kept by a save.
  EXPECT_EQ(after.front(), "outside:four");
}

TEST_F(ServerTest, ANoteGrownTooLargeIsNotGoneAndARestoreNeverReplaces) {
  WriteFile(dir_ / "Big.md", "small");
  reopen();
  // The store has seen the note while it was small. Now the file is one byte over the limit, so
  // reading it has to give 413, where a file that is really missing gives 404.
  WriteFile(dir_ / "Big.md", std::string(maxNoteSize + 1, 'x'));
  HttpReply read = api("GET", "/api/note?id=Big.md");
  EXPECT_EQ(read.status, 413);
  EXPECT_EQ(error(read), "too_large");
  EXPECT_EQ(api("GET", "/api/note?id=None.md").status, 404);

  // "restore" stands for putting back a note that the page believes to be gone. No time is sent,
  // so the refusal rests on the file being there and not on a comparison of times.
  json restore = {{"id", "Big.md"}, {"body", "mine"}, {"restore", "1"}};
  HttpReply refused = api("POST", "/api/note", restore.dump());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error(refused), "conflict");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "Big.md"), maxNoteSize + 1);

  // A file that came back small is shown by the refusal at once.
  WriteFile(dir_ / "Big.md", "theirs");
  EXPECT_EQ(api("POST", "/api/note", restore.dump()).status, 409);
  EXPECT_EQ(ReadFile(dir_ / "Big.md"), "theirs");
  // The refusal has made the store look at the file again: the next read gives the new text
  // without a rescan by the test.
  EXPECT_EQ(parse(api("GET", "/api/note?id=Big.md"))["body"], "theirs");

  // Where no file is, the text is put back.
  std::filesystem::remove(dir_ / "Big.md");
  HttpReply put = api("POST", "/api/note", restore.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(ReadFile(dir_ / "Big.md"), "mine");
  EXPECT_EQ(parse(put)["note"]["id"], "Big.md");
}

TEST_F(ServerTest, CreatingNotes) {
  // With a title and no identifier the request makes a new note, and a time sent along is ignored,
  // since there is no earlier version to compare with.
  json create = {{"title", "Idea"}, {"body", "x"}, {"mtime", "ignored"}};
  HttpReply first = api("POST", "/api/note", create.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(parse(first)["note"]["id"], "Idea.md");
  HttpReply second = api("POST", "/api/note", create.dump());
  // The title is taken, so the new note gets a number and the first one is not overwritten.
  EXPECT_EQ(parse(second)["note"]["id"], "Idea 2.md");
  create["folder"] = "Work/Sub";
  EXPECT_EQ(parse(api("POST", "/api/note", create.dump()))["note"]["id"],
            "Work/Sub/Idea.md");
  // A device name before the first dot is moved out of the way.
  json device = {{"title", "Aux. notes"}, {"body", "x"}};
  HttpReply aux = api("POST", "/api/note", device.dump());
  ASSERT_EQ(aux.status, 200) << aux.body;
  EXPECT_EQ(parse(aux)["note"]["id"], "Aux-note. notes.md");
  // The folder is refused when it leads upwards, holds a backslash, is hidden or is absolute. The
  // check after the loop makes sure that nothing was created next to the notes folder either.
  for (const char* folder : {"../out", "a\\b", ".hidden", "/abs"}) {
    SCOPED_TRACE(folder);
    create["folder"] = folder;
    HttpReply r = api("POST", "/api/note", create.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error(r), "bad_path");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "out"));
}

TEST_F(ServerTest, SimultaneousCreationsWithOneTitleGiveSeparateNotes) {
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  // The list has its full size before the threads start, and each thread writes to its own element
  // only, so no lock is needed.
  std::vector<std::string> ids(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      json create = {{"title", "Same"},
                     {"body", "writer " + std::to_string(i)}};
      HttpReply r = api("POST", "/api/note", create.dump());
      if (r.status == 200) ids[i] = parse(r)["note"]["id"];
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  // A request that failed leaves its element empty. Without this check one failure among the
  // writers would still count as a distinct name.
  EXPECT_FALSE(distinct.contains(""));
  std::set<std::string> bodies;
  // Distinct names alone do not prove it: the files must also hold as many different texts as
  // there were writers.
  for (const std::string& id : ids) bodies.insert(ReadFile(dir_ / id));
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kWriters));  // none overwritten
}

TEST_F(ServerTest, RequestChecksOfThePostEndpoints) {
  const std::string big_body(8 * 1024 * 1024 + 1, 'x');
  // The cases also fix the order of the checks. The wrong content type is answered before the JSON
  // is read, since "{}" alone would do, and a body that is not an object, or a member of the wrong
  // kind, counts as bad JSON. Two oversized cases differ: a note text of 8 MiB and one byte gets
  // 413, one of 8454144 characters gets 400.
  struct Case {
    std::string method, path, type, body;
    int status;
    std::string error;
  } kCases[] = {
      {"POST", "/api/note", "text/plain", "{}", 415,
       "unsupported content type"},
      {"POST", "/api/note", "Application/json", "{}", 415,
       "unsupported content type"},
      {"POST", "/api/render", "", "{}", 415, "unsupported content type"},
      {"GET", "/api/render", "application/json", "", 405, "POST only"},
      {"PUT", "/api/rename", "application/json", "{}", 405, "POST only"},
      {"GET", "/api/delete", "application/json", "", 405, "POST only"},
      {"POST", "/api/note", "application/json", "", 400, "bad JSON"},
      {"POST", "/api/render", "application/json", "{", 400, "bad JSON"},
      {"POST", "/api/render", "application/json", "[1]", 400, "bad JSON"},
      {"POST", "/api/render", "application/json", "{\"body\": 5}", 400,
       "bad JSON"},
      {"POST", "/api/rename", "multipart/form-data; boundary=x", "--x--", 400,
       "bad JSON"},
      {"POST", "/api/delete", "application/json", "{\"id\": [\"a\"]}", 400,
       "bad JSON"},
      {"POST", "/api/render", "application/json",
       "{\"body\": \"" + std::string(8454144, 'x') + "\"}", 400, "bad JSON"},
      {"POST", "/api/note", "application/json",
       "{\"id\": \"Big.md\", \"body\": \"" + big_body + "\"}", 413,
       "too_large"},
      {"POST", "/api/render", "application/json", "{\"id\": \"../x.md\"}", 400,
       "bad_path"},
      {"POST", "/api/delete", "application/json", "{\"id\": \"Nope.md\"}", 404,
       "not_found"},
      {"POST", "/api/rename", "application/json",
       "{\"id\": \"Nope.md\", \"title\": \"x\"}", 404, "not_found"},
  };
  for (const auto& c : kCases) {
    // The trace takes 40 characters of the body, as some bodies are megabytes long.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.type + " " +
                 c.body.substr(0, 40));
    HttpReply r = api(c.method, c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error(r), c.error);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Big.md"));
}

TEST_F(ServerTest, RenderNeedsNoNoteAndToleratesBadBytes) {
  // Text after the JSON value is ignored, and the identifier names a note that does not exist:
  // rendering needs it just as a place, for example to resolve links.
  HttpReply r =
      api("POST", "/api/render",
          "{\"id\": \"Work/N.md\", \"body\": \"# Hi\\n<b>\"} trailing");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string html = parse(r)["html"];
  // HTML typed into a note comes out as text, so "<b>" has to appear escaped.
  EXPECT_NE(html.find("&lt;b&gt;"), std::string::npos);
  // Invalid UTF-8 in the request reads as U+FFFD.
  HttpReply bad = api("POST", "/api/render", "{\"body\": \"a\xff\"}");
  EXPECT_EQ(bad.status, 200);
  // A null body counts as a request with nothing set, not as bad JSON.
  EXPECT_EQ(api("POST", "/api/render", "null").status, 200);
  EXPECT_TRUE(store_->All().empty());
}

TEST_F(ServerTest, RenameAndDelete) {
  WriteFile(dir_ / "Old.md", "old");
  WriteFile(dir_ / "Taken.md", "taken");
  WriteFile(dir_ / "Ref.md", "see [[Old]]");
  reopen();
  // The title the note already has is accepted and changes nothing; it must not run into its own
  // file and be answered with "exists".
  HttpReply same =
      api("POST", "/api/rename", R"({"id":"Old.md","title":"Old"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(parse(same)["id"], "Old.md");
  EXPECT_EQ(parse(same)["updated"], json::array());
  HttpReply taken =
      api("POST", "/api/rename", R"({"id":"Old.md","title":"Taken"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(error(taken), "exists");
  HttpReply moved =
      api("POST", "/api/rename", R"({"id":"Old.md","title":"New"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(parse(moved)["id"], "New.md");
  // "updated" names the notes whose links were rewritten, here the one that held [[Old]].
  EXPECT_EQ(parse(moved)["updated"], json::array({"Ref.md"}));

  HttpReply deleted = api("POST", "/api/delete", R"({"id":"New.md"})");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "New.md"));
  // The second deletion gives 404, so the first has taken the note out of the store and not just
  // off the disk.
  EXPECT_EQ(api("POST", "/api/delete", R"({"id":"New.md"})").status, 404);
}

TEST_F(ServerTest, DeleteRefusesAFolderNamedLikeANote) {
  // Writing the inner file creates a folder called "Proj.md". A check of the ending alone would
  // take it for a note and delete it with what is inside.
  WriteFile(dir_ / "Proj.md/inner.md", "inner");
  reopen();
  HttpReply r = api("POST", "/api/delete", R"({"id":"Proj.md"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error(r), "not_found");
  EXPECT_EQ(ReadFile(dir_ / "Proj.md/inner.md"), "inner");
}

TEST_F(ServerTest, LongTitleInAWideScriptMakesANote) {
  std::string title;
  // The character takes three bytes in UTF-8, so 90 of them make 270 bytes, more than the 255 that
  // common file systems allow in a name. The title has to be shortened, and the result must still
  // fit with its ending.
  for (int i = 0; i < 90; ++i) title += "\u6f22";
  json request = {{"title", title}, {"body", "x"}};
  HttpReply r = api("POST", "/api/note", request.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = parse(r)["note"]["id"];
  EXPECT_LE(id.size(), 255u);
  EXPECT_EQ(ReadFile(dir_ / id), "x");
}

TEST_F(ServerTest, QuitAnswersFirstAndRaisesTheSignalOnce) {
  HttpReply get = api("GET", "/api/quit");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(error(get), "POST only");
  // A GET must not end the program, so the signal is still down after it.
  EXPECT_FALSE(server_->quit().Raised());
  // send() is used because this request has neither a body nor a content type, and quitting must
  // work without them, unlike the endpoints that take JSON.
  HttpReply quit =
      send("POST", "/api/quit", "X-Quirelle-Token: " + kKey + "\r\n");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  HttpReply again =
      send("POST", "/api/quit", "X-Quirelle-Token: " + kKey + "\r\n");
  EXPECT_EQ(again.status, 200);
  // This blocks until the signal is raised. The two answers above have arrived before it, although
  // the server is on its way out.
  server_->quit().Wait();
  EXPECT_TRUE(server_->quit().Raised());
}

TEST_F(ServerTest, SearchAnswersMetaWithSnippets) {
  // A missing query, an empty one and one made of blanks ("+" and "%20" both decode to a space)
  // all give an empty result with 200, not an error and not every note.
  for (const char* target :
       {"/api/search", "/api/search?q=", "/api/search?q=+%20+"}) {
    HttpReply r = api("GET", target);
    ASSERT_EQ(r.status, 200);
    json j = parse(r);
    EXPECT_EQ(j["results"], json::array()) << target;
    EXPECT_TRUE(j["ms"].is_number());
  }
  // 205 notes contain the word, and "Empty apple.md" has it in its title, yet the answer stops at
  // 200 results.
  for (int i = 0; i < 205; ++i) {
    WriteFile(dir_ / ("n" + std::to_string(i) + ".md"), "apple pie #fruit");
  }
  WriteFile(dir_ / "Other.md", "pear");
  WriteFile(dir_ / "Empty apple.md", "");
  reopen();
  json many = parse(api("GET", "/api/search?q=apple"));
  EXPECT_EQ(many["results"].size(), 200u);
  json one = parse(api("POST", "/api/search?q=pear", "", ""));
  ASSERT_EQ(one["results"].size(), 1u);
  EXPECT_EQ(one["results"][0]["id"], "Other.md");
  EXPECT_NE(one["results"][0]["snippet"].get<std::string>().find("<mark>"),
            std::string::npos);
  // The quoted phrase matches the title in lower case. The note has no text to quote from, so its
  // result has no snippet member at all.
  json empty = parse(api("GET", "/api/search?q=%22empty%20apple%22"));
  ASSERT_EQ(empty["results"].size(), 1u);
  EXPECT_FALSE(empty["results"][0].contains("snippet"));
}

TEST_F(ServerTest, TagsByCountThenName) {
  EXPECT_EQ(api("GET", "/api/tags").body, "[]\n");
  // "c" stands in all five notes and comes first. "a" and "b" stand in two each and are ordered by
  // name, although the text has b before a. "z" has one.
  WriteFile(dir_ / "1.md", "#b #a #c");
  WriteFile(dir_ / "2.md", "#b #a #c");
  WriteFile(dir_ / "3.md", "#c");
  WriteFile(dir_ / "4.md", "#c #z");
  WriteFile(dir_ / "5.md", "#c");
  reopen();
  HttpReply r = api("GET", "/api/tags");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "[{\"tag\":\"c\",\"count\":5},{\"tag\":\"a\",\"count\":2},"
            "{\"tag\":\"b\",\"count\":2},{\"tag\":\"z\",\"count\":1}]\n");
}

TEST_F(ServerTest, GraphOfANoteAndOfTheFolder) {
  // A links to B and to a note that does not exist, B links on to C, and D in the folder Sub links
  // back to A. Seen from A, C is thus two steps away and the others one.
  WriteFile(dir_ / "A.md", "[[B]] [[Gone]] #x");
  WriteFile(dir_ / "B.md", "[[C]]");
  WriteFile(dir_ / "C.md", "alone here");
  std::filesystem::create_directories(dir_ / "Sub");
  WriteFile(dir_ / "Sub" / "D.md", "[[A]] #x/y");
  reopen();
  auto ids = [](const json& j) {
    std::vector<std::string> out;
    for (const json& n : j["nodes"]) out.push_back(n["id"]);
    return out;
  };
  using Strings = std::vector<std::string>;

  HttpReply r = api("GET", "/api/graph?id=A.md");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = parse(r);
  // The note itself comes first, then the targets of its links, then the notes that link to it. A
  // missing target gets a "?" in front of its lower-case name, which keeps it apart from the
  // identifiers of real notes.
  EXPECT_EQ(ids(j), (Strings{"A.md", "B.md", "?gone", "Sub/D.md"}));
  EXPECT_EQ(j["nodes"][0]["depth"], 0);
  EXPECT_EQ(j["nodes"][0]["links"], 2);
  EXPECT_EQ(j["nodes"][0]["tags"], json::array({"x"}));
  EXPECT_EQ(j["nodes"][2]["missing"], true);
  EXPECT_EQ(j["nodes"][2]["title"], "Gone");
  EXPECT_FALSE(j["nodes"][0].contains("missing"));
  // Edges are pairs of positions in the node list, from the linking note to its target: A to B, A
  // to Gone, and D (position 3) to A. The link from B to C is absent because C is not among the
  // nodes at this depth.
  EXPECT_EQ(j["edges"], json::parse("[[0,1],[0,2],[3,0]]"));
  EXPECT_EQ(j["omitted"], 0);
  EXPECT_EQ(j["total"], 4);

  // At depth 2 there are five nodes: A, B, Gone, D and C. The limit of 2 keeps the nearest in list
  // order, and the other three are counted as omitted while the total stays 5.
  json deeper = parse(api("GET", "/api/graph?id=A.md&depth=2&max=2"));
  EXPECT_EQ(ids(deeper), (Strings{"A.md", "B.md"}));
  EXPECT_EQ(deeper["omitted"], 3);  // Gone, D and, two steps away, C
  EXPECT_EQ(deeper["total"], 5);

  struct Case {
    const char* query;
    Strings want;
  };
  // A folder matches by its whole name, so "Su" does not find "Sub". A tag takes in those below
  // it, so "x" also finds "#x/y" in D, and it may carry a "#" or capitals. The query "#x -gone"
  // drops A, whose text contains "gone", and with it the missing node that only A links to.
  const Case kCases[] = {
      {"", {"A.md", "B.md", "?gone", "C.md", "Sub/D.md"}},
      {"folder=Sub", {"Sub/D.md"}},
      {"folder=Sub/", {"Sub/D.md"}},
      {"folder=Su", {}},
      {"tag=x", {"A.md", "?gone", "Sub/D.md"}},
      {"tag=%23X", {"A.md", "?gone", "Sub/D.md"}},
      {"tag=x&q=%23x+-gone", {"Sub/D.md"}},
      {"q=alone", {"C.md"}},
      {"q=nowhere-at-all", {}},
      {"max=1", {"A.md"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    HttpReply folder = api("GET", std::string("/api/graph?") + c.query);
    ASSERT_EQ(folder.status, 200) << folder.body;
    json f = parse(folder);
    EXPECT_EQ(ids(f), c.want);
    // Distance has a meaning only when the graph starts from one note, so the graph of a folder
    // has no depth.
    for (const json& n : f["nodes"]) EXPECT_FALSE(n.contains("depth"));
  }
}

TEST_F(ServerTest, GraphRefusesBadArguments) {
  WriteFile(dir_ / "A.md", "[[B]]");
  reopen();
  struct Case {
    const char* target;
    int status;
    const char* error;
  };
  // The values lie just outside the limits on both sides or are no plain numbers: the depth runs
  // from 1 to 3 and the number of nodes from 1 to 10000. The request after the loop uses both
  // upper ends and must pass.
  const Case kCases[] = {
      {"/api/graph?id=A.md&depth=0", 400, "bad_depth"},
      {"/api/graph?id=A.md&depth=4", 400, "bad_depth"},
      {"/api/graph?id=A.md&depth=10", 400, "bad_depth"},
      {"/api/graph?id=A.md&depth=two", 400, "bad_depth"},
      {"/api/graph?id=A.md&max=0", 400, "bad_max"},
      {"/api/graph?id=A.md&max=10001", 400, "bad_max"},
      {"/api/graph?max=-1", 400, "bad_max"},
      {"/api/graph?max=1e3", 400, "bad_max"},
      {"/api/graph?id=../A.md", 400, "bad_path"},
      {"/api/graph?id=Nope.md", 404, "not_found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    HttpReply r = api("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error(r), c.error);
  }
  EXPECT_EQ(api("GET", "/api/graph?id=A.md&depth=3&max=10000").status, 200);
  EXPECT_EQ(api("POST", "/api/graph?id=A.md", "{}").status, 405);
  EXPECT_EQ(send("GET", "/api/graph?id=A.md", "").status, 401);  // no key
}

// ---- Archives
// -----------------------------------------------------------------------------

TEST_F(ServerTest, ExportStreamsAZipNamedWithTheLocalDate) {
  WriteFile(dir_ / "A.md", "alpha");
  time_t now = time(nullptr);
  struct tm local;
  // The file name carries the local date, so the test uses local time as well; near midnight UTC
  // would give another day.
  localtime_r(&now, &local);
  char date[16];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  for (std::string format : {"md", "html"}) {
    HttpReply r = api("GET", "/api/export?format=" + format);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"quirelle-" + std::string(date) + "-" +
                  format + ".zip\"");
    // A zip archive with at least one entry starts with these four bytes.
    EXPECT_TRUE(r.body.starts_with("PK\x03\x04"));
    expectSecurityHeaders(r);
  }
  for (const char* bad :
       {"/api/export", "/api/export?format=MD", "/api/export?format=zip"}) {
    HttpReply r = api("GET", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error(r), "format must be md or html");
  }
}

// Builds a form from parts of field name, file name and data. The boundary is fixed, so the
// request must say "boundary=XyZ", and data must not contain a line starting with "--XyZ". An
// empty file name leaves the attribute out, which makes the part a plain field. Names go in
// without escaping, so they must not hold quotes.
std::string multipart(const std::vector<std::array<std::string, 3>>& parts) {
  std::string body;
  for (const auto& [field, file, data] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!file.empty()) body += "; filename=\"" + file + "\"";
    body +=
        "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

TEST_F(ServerTest, ImportTakesTheFilesPartsOnly) {
  // Of the four parts, the one under another field name is passed over without being listed.
  // "dir/two.txt" loses its folder and becomes the note "two.md", while the picture has the right
  // field but is no note and is reported as skipped.
  std::string form = multipart({{"files", "one.md", "# One"},
                                {"other", "skip.md", "not me"},
                                {"files", "dir/two.txt", "two"},
                                {"files", "pic.png", "png"}});
  HttpReply r =
      api("POST", "/api/import", form, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = parse(r);
  EXPECT_EQ(j["imported"], json::array({"one.md", "two.md"}));
  EXPECT_EQ(j["skipped"], json::array({"pic.png"}));
  EXPECT_EQ(ReadFile(dir_ / "one.md"), "# One");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "skip.md"));

  HttpReply empty = api("POST", "/api/import", multipart({{"x", "", "y"}}),
                        "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(empty.body, "{\"imported\":[],\"skipped\":[]}\n");
  // A JSON content type passes the check of the type and then fails as an upload, whereas
  // text/plain is turned away by the type alone.
  HttpReply as_json = api("POST", "/api/import", "{}");
  EXPECT_EQ(as_json.status, 400);
  EXPECT_EQ(error(as_json), "bad upload");
  HttpReply broken = api("POST", "/api/import", "--XyZ\r\nnonsense",
                         "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(api("GET", "/api/import").status, 405);
  EXPECT_EQ(error(api("POST", "/api/import", "x", "text/plain")),
            "unsupported content type");
}

// ---- Pictures
// ----------------------------------------------------------------

const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// Adds the note "Trip/Day.md", beside which uploads are stored, and a helper that sends one
// picture as a form. The stored paths in the tests therefore begin with "Trip/".
class PictureTest : public ServerTest {
 protected:
  void SetUp() override {
    // The note is written before the store opens, so it is known from the start; an upload for an
    // unknown note is refused. This runs again at each reopen() and sets the note back to its
    // first text.
    WriteFile(dir_ / "Trip/Day.md", "# Day\n");
    ServerTest::SetUp();
  }
  // One upload of `data` named `file` for the note `note`.
  HttpReply upload(const std::string& file, const std::string& data,
                   const std::string& note = "Trip/Day.md",
                   bool pasted = false) {
    std::vector<std::array<std::string, 3>> parts = {{"note", "", note},
                                                     {"file", file, data}};
    // The field is left out entirely unless the picture was pasted, as its presence changes how
    // the name is made.
    if (pasted) parts.push_back({"pasted", "", "1"});
    return api("POST", "/api/picture", multipart(parts),
               "multipart/form-data; boundary=XyZ");
  }
};

TEST_F(PictureTest, StoresPicturesWhoseContentMatchesTheEnding) {
  // One drawing with what a strict reader must still accept: an XML declaration, a comment, both
  // kinds of quotes, a known entity, a numbered character, an element closed in place, and a CDATA
  // section with "<" in it.
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<!-- drawn -->\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width='2'>"
      "<g><rect x=\"1\"/><text>a &amp; b &#x263A;</text></g>"
      "<![CDATA[ <raw> ]]></svg>\n";
  // Cases that leave `status` out expect success. Data with zero bytes is given with its length,
  // because a plain literal would end at the first zero when turned into a string.
  struct Case {
    std::string file, data;
    std::string want;  // the stored path, or the error
    int status = 200;
  } cases[] = {
      {"shot.png", kPng, "Trip/shot.png"},
      {"Photo.JPG", "\xFF\xD8\xFF\xE0 JFIF", "Trip/Photo.jpg"},
      {"old.gif", "GIF87a....", "Trip/old.gif"},
      {"anim.gif", "GIF89a....", "Trip/anim.gif"},
      {"w.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "Trip/w.webp"},
      {"a.avif",
       std::string("\0\0\0\x18"
                   "ftypmif1\0\0\0\0avifmiaf",
                   24),
       "Trip/a.avif"},
      {"logo.svg", svg, "Trip/logo.svg"},
      {"prefixed.svg", "<s:svg xmlns:s='http://www.w3.org/2000/svg'/>",
       "Trip/prefixed.svg"},
      // Endings outside the picture table.
      {"notes.txt", "text", "bad_type", 400},
      {"pic.bmp", "BM....", "bad_type", 400},
      {"noending", kPng, "bad_type", 400},
      {"x.png.exe", kPng, "bad_type", 400},
      // Content that is not what the ending says.
      {"fake.png", "\xFF\xD8\xFF\xE0", "bad_content", 400},
      {"empty.png", "", "bad_content", 400},
      {"fake.jpg", kPng, "bad_content", 400},
      {"fake.gif", "GIF90a", "bad_content", 400},
      {"fake.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "bad_content",
       400},
      {"short.webp", "RIFF", "bad_content", 400},
      {"fake.avif",
       std::string("\0\0\0\x14"
                   "ftypheic\0\0\0\0heic",
                   20),
       "bad_content", 400},
      {"page.svg", "<html><svg/></html>", "bad_content", 400},
      {"open.svg", "<svg><g></svg>", "bad_content", 400},
      {"two.svg", "<svg/><svg/>", "bad_content", 400},
      {"text.svg", "<svg/>trailing", "bad_content", 400},
      {"dup.svg", "<svg a='1' a='2'/>", "bad_content", 400},
      {"unquoted.svg", "<svg a=1/>", "bad_content", 400},
      {"entity.svg", "<svg>&nbsp;</svg>", "bad_content", 400},
      {"doctype.svg",
       "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<svg>&x;</svg>",
       "bad_content", 400},
      {"binary.svg", "<svg>\xFF</svg>", "bad_content", 400},
  };
  for (const Case& c : cases) {
    HttpReply r = upload(c.file, c.data);
    EXPECT_EQ(r.status, c.status) << c.file << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(error(r), c.want) << c.file;
      // `want` holds an error code in these cases, so the checks of path and file must not run.
      continue;
    }
    json j = parse(r);
    EXPECT_EQ(j["path"], c.want) << c.file;
    // The picture is stored byte for byte. Only its ending is brought to the usual form, so
    // "Photo.JPG" becomes "Photo.jpg".
    EXPECT_EQ(ReadFile(dir_ / c.want), c.data) << c.file;
  }
  // Nothing refused reached the folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "Trip")) {
    files += e.is_regular_file();
  }
  // The count also catches leftovers that no case would look for, such as a temporary file of an
  // upload that was refused.
  EXPECT_EQ(files, 9u);  // Day.md and the eight pictures
}

// The uniqueness of an element's attributes once cost a comparison with
// every attribute before it: 120,000 attributes took 20 seconds. This many
// would take several minutes that way, past the test's time limit; checked
// in linear time, each upload takes a moment. A repeated attribute is still
// found, however far from the first.
TEST_F(PictureTest, SvgElementWithVeryManyAttributesIsCheckedInLinearTime) {
  constexpr int kAttributes = 600000;
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'";
  for (int i = 0; i < kAttributes; ++i) {
    svg += " a" + std::to_string(i) + "=''";
  }
  // Leaves room for what is appended below, at most 13 characters, so the size limit plays no part
  // and the second upload is refused for its content alone.
  ASSERT_LT(svg.size() + 16, size_t{maxNoteSize});
  HttpReply ok = upload("many.svg", svg + "/>");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // "a0" is the first of the numbered attributes and is repeated after the last, the greatest
  // distance this element offers.
  HttpReply repeated = upload("repeated.svg", svg + " a0='again'/>");
  EXPECT_EQ(error(repeated), "bad_content");
}

TEST_F(PictureTest, NamesAreMadeSafeAndNeverReplaceAFile) {
  // The order of the cases matters: the first one stores "evil.png", so the later "evil.png"
  // becomes number 2. "evil.PNG" gets the same ending in lower case and so becomes number 3.
  struct Case {
    std::string file, want;
  } cases[] = {
      {"../../etc/evil.png", "Trip/evil.png"},
      {"..\\..\\win.png", "Trip/win.png"},
      {".hidden.png", "Trip/hidden.png"},
      {"a/b:c*d?.png", "Trip/b-c-d-.png"},
      {"aux.old.png", "Trip/aux-note.old.png"},
      {"  .png", "Trip/Pasted "},  // no stem: named after the moment
      {"evil.png", "Trip/evil 2.png"},
      {"evil.PNG", "Trip/evil 3.png"},
  };
  for (const Case& c : cases) {
    HttpReply r = upload(c.file, kPng);
    ASSERT_EQ(r.status, 200) << c.file << ": " << r.body;
    std::string path = parse(r)["path"];
    // Only the start is compared, because the name made from the moment cannot be known in
    // advance.
    EXPECT_TRUE(path.starts_with(c.want)) << c.file << " -> " << path;
    // The five characters cut off are "Trip/", which leaves the bare file name.
    EXPECT_EQ(parse(r)["name"], path.substr(5));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / path)) << path;
  }
  // The first picture still has its own content after the uploads that asked for the same name.
  EXPECT_EQ(ReadFile(dir_ / "Trip/evil.png"), kPng);

  // A pasted picture is named after the local date and time, whatever the
  // browser called it.
  HttpReply pasted = upload("image.png", kPng, "Trip/Day.md", true);
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  std::string name = parse(pasted)["name"];
  // The optional number allows for a second picture within the same second, which cannot be ruled
  // out: the case with no stem was named in the same way a moment ago.
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(Pasted \d{4}-\d\d-\d\d \d{6}( \d+)?\.png)")))
      << name;

  // A note at the top keeps its pictures at the top.
  WriteFile(dir_ / "Top.md", "top");
  reopen();
  HttpReply top = upload("t.png", kPng, "Top.md");
  EXPECT_EQ(parse(top)["path"], "t.png");
}

// /files/ refuses a name with a control character, so a picture stored
// under one was linked but never shown: control characters of every kind
// (C0, DEL and the C1 range U+0080 to U+009F) leave the stored name.
TEST_F(PictureTest, StoredNamesAreServedWhateverControlsTheUploadNamed) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"next\u0085line.png", "Trip/nextline.png"},
      {"csi\u009B1m.png", "Trip/csi1m.png"},
      {"first\u0080c1.png", "Trip/firstc1.png"},
      {"last\u009Fc1.png", "Trip/lastc1.png"},
      {"tab\tbell\x07.png", "Trip/tabbell.png"},
      {"del\x7F.png", "Trip/del.png"},
      {"\u0085\x01\u009F.png", "Trip/Untitled.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HttpReply r = upload(c.file, kPng);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string path = parse(r)["path"];
    EXPECT_TRUE(path.starts_with(c.want)) << path;
    // The rule for paths is also asked directly, so that a failure shows whether the path or the
    // serving is at fault.
    EXPECT_TRUE(AttachmentPath("/files/" + path)) << path;
    std::string target = "/files/";
    // Everything but letters, digits, "/" and "." is percent-encoded, so a space becomes "%20".
    // The loop variable is unsigned because a negative char would print as more than two digits
    // and is not a valid argument for isalnum().
    for (unsigned char b : path) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      target += std::isalnum(b) || b == '/' || b == '.' ? std::string(1, b)
                                                        : std::string(hex);
    }
    HttpReply shown = page("GET", target);
    EXPECT_EQ(shown.status, 200) << target;
    EXPECT_EQ(shown.body, kPng) << target;
  }
}

TEST_F(PictureTest, ConcurrentUploadsOfOneNameEachKeepTheirFile) {
  constexpr int kUploads = 8;
  std::vector<std::string> paths(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      // Each upload ends in its own digit, so a file overwritten by another thread would show in
      // the comparison below. The bytes after the signature do not hinder its recognition as a
      // PNG.
      HttpReply r = upload("same.png", kPng + std::to_string(i));
      if (r.status == 200) paths[i] = parse(r)["path"];
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), size_t{kUploads});
  for (int i = 0; i < kUploads; ++i) {
    // An empty path would make the next line read the folder itself, so the test stops here if an
    // upload failed.
    ASSERT_FALSE(paths[i].empty()) << i;
    EXPECT_EQ(ReadFile(dir_ / paths[i]), kPng + std::to_string(i));
  }
}

TEST_F(PictureTest, SizesUpToTheNoteLimit) {
  // The signature is counted in, so the file has exactly the largest size allowed. The form around
  // it makes the request larger than that, so the limit has to apply to the file and not to the
  // whole request.
  std::string at_limit = kPng + std::string(maxNoteSize - kPng.size(), 'x');
  HttpReply ok = upload("big.png", at_limit);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "Trip/big.png"),
            uint64_t{maxNoteSize});

  // One byte more is refused, and no part of the file may stay in the folder.
  HttpReply over = upload("over.png", at_limit + "x");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error(over), "too_large");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Trip/over.png"));
}

TEST_F(PictureTest, RefusesWithoutKeyNoteOrFile) {
  std::string form =
      multipart({{"note", "", "Trip/Day.md"}, {"file", "k.png", kPng}});
  // The form itself is complete and valid, so the missing key is the one reason for the refusal.
  HttpReply no_key =
      send("POST", "/api/picture",
           "Content-Type: multipart/form-data; boundary=XyZ\r\n", form);
  EXPECT_EQ(no_key.status, 401);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Trip/k.png"));

  // The note decides where the file goes, so it is checked first: an unknown one is not found,
  // while a path leading outside and an empty one are bad paths.
  EXPECT_EQ(error(upload("k.png", kPng, "Trip/Nope.md")), "not_found");
  EXPECT_EQ(error(upload("k.png", kPng, "../Day.md")), "bad_path");
  EXPECT_EQ(error(upload("k.png", kPng, "")), "bad_path");
  HttpReply no_file =
      api("POST", "/api/picture", multipart({{"note", "", "Trip/Day.md"}}),
          "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(error(no_file), "no file");
  EXPECT_EQ(error(api("POST", "/api/picture", "{}")), "bad upload");
  EXPECT_EQ(api("GET", "/api/picture").status, 405);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Trip/k.png"));
}

// ---- Attachments of any kind
// ------------------------------------------------------

class AttachmentTest : public PictureTest {
 protected:
  HttpReply attach(const std::string& file, const std::string& data,
                   const std::string& note = "Trip/Day.md") {
    // The form is the same as for a picture, but this endpoint does not compare the content with
    // the ending.
    return api("POST", "/api/attachment",
               multipart({{"note", "", note}, {"file", file, data}}),
               "multipart/form-data; boundary=XyZ");
  }
};

TEST_F(AttachmentTest, StoresAnyFileButANoteBesideTheNote) {
  // The order matters here too: "report.pdf" is sent twice, and the second one must get a number.
  // Notes are refused whatever the case of the ending, since an upload could otherwise create or
  // replace a note without the checks of a save.
  struct Case {
    std::string file;
    std::string want;  // the stored path, or the error
    int status = 200;
  } kCases[] = {
      {"report.pdf", "Trip/report.pdf"},
      {"report.pdf", "Trip/report 2.pdf"},  // never replaces a file
      {"page.html", "Trip/page.html"},
      {"data.tar.gz", "Trip/data.tar.gz"},
      {"no ending", "Trip/no ending"},
      {"shot.png", "Trip/shot.png"},  // any content: only ever a download
      {"odd.end ing", "Trip/odd.end ing"},
      {"../../up.txt", "Trip/up.txt"},
      {"Day.md", "is_note", 400},
      {"Other.MD", "is_note", 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    HttpReply r = attach(c.file, "content of " + c.file);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(error(r), c.want);
      continue;
    }
    json got = parse(r);
    EXPECT_EQ(got["path"], c.want);
    EXPECT_EQ(ReadFile(dir_ / c.want), "content of " + c.file);
  }
  // The refused upload named the very note it belonged to, so its text is checked to be the old
  // one.
  EXPECT_EQ(ReadFile(dir_ / "Trip/Day.md"), "# Day\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Trip/Other.MD"));
  // What was uploaded is served back as a download.
  HttpReply html = page("GET", "/files/Trip/page.html");
  // A page that was uploaded must not come back as text/html, or it would open in the origin of
  // the application.
  EXPECT_EQ(html.header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(html.header("Content-Disposition").starts_with("attachment;"));
}

TEST_F(AttachmentTest, SizesUpToTheNoteLimit) {
  const std::string at_limit(maxNoteSize, 'x');
  // Attachments share the size limit of notes and pictures, again counted on the file's own bytes.
  HttpReply ok = attach("big.bin", at_limit);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "Trip/big.bin"),
            uint64_t{maxNoteSize});
  HttpReply over = attach("over.bin", at_limit + "x");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error(over), "too_large");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Trip/over.bin"));
  EXPECT_EQ(error(attach("k.bin", "k", "Trip/Nope.md")), "not_found");
}

TEST(NewToken, SixtyFourLowerHexDigitsEachTimeNew) {
  std::string a = NewToken(), b = NewToken();
  // Two tokens are compared to catch a generator that gives a fixed value. The length and the
  // digits matter because a token goes into addresses, cookies and headers without any escaping.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quirelle
