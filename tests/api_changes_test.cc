// The change stream "/api/changes" through real HTTP on 127.0.0.1: the key
// check, the long poll answered by a change made through the API or on
// disk, renames recognised by their text, the reset for a page that is too
// far behind, and a waiting poll that never holds up the shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "server.h"
#include "server_client.h"
#include "store_watch.h"
#include "test_util.h"

namespace quirelle {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpReply;
using testing::RawConn;
using testing::TempDir;
using testing::WriteFile;

const std::string kKey(64, 'k');
constexpr size_t kMaxConnections = 32;
constexpr size_t kMaxPolls = 8;

class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "Plan.md", "# Plan\n\nfirst\n");
    WriteFile(dir_ / "Ideas.md", "some ideas\n");
    auto opened = OpenStore(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    auto listener = Listen(0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    server_ = std::make_unique<Server>(*store_, port_, kKey);
    server_->maxWaitingPolls = kMaxPolls;
    HttpSettings settings;
    settings.errorHeaders = SecurityHeaders();
    settings.maxConnections = kMaxConnections;
    service_ = std::make_unique<HttpService>(
        std::move(*listener), server_->Handler(), std::move(settings));
    thread_ = std::thread([this] { (void)service_->Serve(); });
  }
  void TearDown() override {
    if (service_ && !shutDown_) {
      EXPECT_TRUE(service_->Shutdown(60s)) << "requests still run";
    }
    if (thread_.joinable()) thread_.join();
    service_.reset();
    server_.reset();
    store_.reset();
  }

  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra = "",
                      const std::string& body = "") {
    std::string raw = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\n" + extra;
    if (method == "POST") {
      raw += "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    return raw + "\r\n" + body;
  }
  HttpReply call(const std::string& method, const std::string& target,
                 const std::string& body = "",
                 const std::string& key = "X-Quirelle-Token: " + kKey +
                                          "\r\n") {
    RawConn conn(port_);
    EXPECT_TRUE(conn.ok() && conn.Send(request(method, target, key, body)));
    auto reply = conn.Read();
    EXPECT_TRUE(reply) << method << " " << target;
    return reply.value_or(HttpReply{});
  }
  // One poll's answer. The time of each added or changed note is checked
  // against the note's own and then left out, so that tests compare the
  // rest as written.
  json poll(const std::string& query) {
    HttpReply r = call("GET", "/api/changes" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    json got = json::parse(r.body, nullptr, false);
    if (got.contains("changes")) {
      for (json& c : got["changes"]) {
        if (!c.contains("mtime")) continue;
        std::string id;
        for (char ch : c["id"].get<std::string>()) {
          id += ch == ' ' ? "%20" : ch == '/' ? "%2F" : std::string(1, ch);
        }
        HttpReply note = call("GET", "/api/note?id=" + id);
        if (note.status == 200) {
          EXPECT_EQ(c["mtime"], json::parse(note.body)["note"]["mtime"]);
        }
        c.erase("mtime");
      }
    }
    return got;
  }
  uint64_t current() {
    json start = poll("");
    EXPECT_TRUE(start.value("reset", false));
    return start["generation"].get<uint64_t>();
  }
  // A poll from `since` running on a thread of its own.
  std::future<json> pollLater(uint64_t since) {
    return std::async(std::launch::async, [this, since] {
      return poll("?since=" + std::to_string(since));
    });
  }
  void save(const std::string& id, const std::string& body) {
    json req = {{"id", id}, {"body", body}, {"mtime", ""}};
    EXPECT_EQ(call("POST", "/api/note", req.dump()).status, 200) << id;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
  int port_ = 0;
  bool shutDown_ = false;
};

TEST_F(ChangesTest, TheStreamNeedsTheKeyHeaderLikeEveryAPICall) {
  HttpReply none = call("GET", "/api/changes", "", "");
  EXPECT_EQ(none.status, 401);
  HttpReply cookie =
      call("GET", "/api/changes", "", "Cookie: qx_session=" + kKey + "\r\n");
  EXPECT_EQ(cookie.status, 401);
  HttpReply in_query = call("GET", "/api/changes?token=" + kKey, "", "");
  EXPECT_EQ(in_query.status, 401);
  HttpReply other_site =
      call("GET", "/api/changes", "",
           "X-Quirelle-Token: " + kKey + "\r\nSec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(other_site.status, 403);

  json start = poll("");
  EXPECT_EQ(start,
            (json{{"generation", store_->Generation()}, {"reset", true}}));
}

TEST_F(ChangesTest, AWaitingPollAnswersTheChangeMadeThroughTheAPI) {
  uint64_t seen = current();
  auto answer = pollLater(seen);
  save("Plan.md", "# Plan\n\nsecond\n");
  json got = answer.get();
  ASSERT_TRUE(got.contains("changes")) << got.dump();
  EXPECT_EQ(got["changes"],
            json::parse(R"([{"kind":"changed","id":"Plan.md"}])"));
  EXPECT_GT(got["generation"].get<uint64_t>(), seen);
  // The next poll from that generation has nothing older to say.
  auto next = pollLater(got["generation"].get<uint64_t>());
  save("Ideas.md", "more ideas\n");
  EXPECT_EQ(next.get()["changes"],
            json::parse(R"([{"kind":"changed","id":"Ideas.md"}])"));
}

TEST_F(ChangesTest, ChangesMadeByAnotherProgramReachAWaitingPoll) {
  uint64_t seen = current();
  auto answer = pollLater(seen);
  WriteFile(dir_ / "sub/New.md", "new from outside\n");
  json got = answer.get();
  // A slow build can see the walk end before the write: poll again then.
  while (got["changes"].empty()) {
    answer = pollLater(got["generation"].get<uint64_t>());
    got = answer.get();
  }
  EXPECT_EQ(got["changes"],
            json::parse(R"([{"kind":"added","id":"sub/New.md"}])"));
}

TEST_F(ChangesTest, WithoutTheWatcherThePeriodicWalkFeedsTheStream) {
  // No inotify watch can be added: the store falls back to its walk.
  TearDown();
  StoreWatch::SetWatchLimitForTesting(0);
  SetUp();
  StoreWatch::SetWatchLimitForTesting(-1);
  uint64_t seen = current();
  auto answer = pollLater(seen);
  WriteFile(dir_ / "Walked.md", "found by a walk\n");
  json got = answer.get();
  while (got["changes"].empty()) {
    got = pollLater(got["generation"].get<uint64_t>()).get();
  }
  EXPECT_EQ(got["changes"],
            json::parse(R"([{"kind":"added","id":"Walked.md"}])"));
}

TEST_F(ChangesTest, ManyChangesFoldIntoTheNetEffectPerNote) {
  uint64_t seen = current();
  save("Fresh.md", "one\n");
  save("Fresh.md", "two\n");  // added, then changed: still added
  save("Gone.md", "brief\n");
  ASSERT_EQ(call("POST", "/api/delete", R"({"id":"Gone.md"})").status, 200);
  save("Plan.md", "changed\n");  // an old note changed
  json got = poll("?since=" + std::to_string(seen));
  EXPECT_EQ(got["changes"], json::parse(R"([
    {"kind":"added","id":"Fresh.md"},
    {"kind":"removed","id":"Gone.md"},
    {"kind":"changed","id":"Plan.md"}])"));
  EXPECT_EQ(got["generation"].get<uint64_t>(), store_->Generation());
}

TEST_F(ChangesTest, AMoveWithTheSameTextIsReportedAsARename) {
  uint64_t seen = current();
  RawConn conn(port_);
  ASSERT_TRUE(
      conn.Send(request("GET", "/api/changes?since=" + std::to_string(seen),
                        "X-Quirelle-Token: " + kKey + "\r\n")));
  // The poll is waiting (it knows the notes as they were) before the move.
  EXPECT_FALSE(conn.Read(false, 300ms));
  std::filesystem::create_directories(dir_ / "done");
  std::filesystem::rename(dir_ / "Plan.md", dir_ / "done/Plan 2027.md");
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  json got = json::parse(reply->body);
  EXPECT_EQ(got["changes"], json::parse(R"([
    {"kind":"renamed","from":"Plan.md","to":"done/Plan 2027.md"}])"));

  // Moved and edited: no longer the same note as far as the page can tell.
  seen = got["generation"].get<uint64_t>();
  auto answer = pollLater(seen);
  std::filesystem::remove(dir_ / "Ideas.md");
  WriteFile(dir_ / "Ideas again.md", "other ideas\n");
  got = answer.get();
  json all = got["changes"];
  while (all.size() < 2) {
    got = pollLater(got["generation"].get<uint64_t>()).get();
    for (const json& c : got["changes"]) all.push_back(c);
  }
  // In the order the watcher saw them, which the test does not fix.
  std::set<std::string> seen_changes;
  for (const json& c : all) seen_changes.insert(c.dump());
  EXPECT_EQ(seen_changes, (std::set<std::string>{
                              R"({"id":"Ideas.md","kind":"removed"})",
                              R"({"id":"Ideas again.md","kind":"added"})"}));
}

TEST_F(ChangesTest, APageTooFarBehindIsToldToReload) {
  // Generation 0 lies before the first walk, whose notes the log never
  // held; a generation ahead of the store's is from another run.
  for (std::string since : {"0", "999999999"}) {
    SCOPED_TRACE(since);
    json got = poll("?since=" + since);
    EXPECT_EQ(got,
              (json{{"generation", store_->Generation()}, {"reset", true}}));
  }
  // A malformed generation is a first call.
  EXPECT_TRUE(poll("?since=12x").value("reset", false));
}

// Waiting polls hold a connection each: never so many that the page's own
// requests find no room, and a poll whose client left gives up its place
// at once rather than at the end of its wait.
TEST_F(ChangesTest, WaitingPollsLeaveRoomAndGoWithTheirClients) {
  const std::string poll =
      request("GET", "/api/changes?since=" + std::to_string(current()),
              "X-Quirelle-Token: " + kKey + "\r\n");
  std::vector<std::unique_ptr<RawConn>> polls;
  for (size_t i = 0; i < kMaxConnections + 8; ++i) {
    polls.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(polls.back()->ok() && polls.back()->Send(poll));
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (server_->WaitingPolls() < kMaxPolls &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->WaitingPolls(), kMaxPolls);
  // The others are told at once to come back later (or, on a slow machine,
  // closed by the service before their request was read, to make room):
  // none of them waits.
  size_t refused = 0;
  for (auto& p : polls) {
    if (auto reply = p->Read(false, 100ms)) {
      EXPECT_EQ(reply->status, 503);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(server_->WaitingPolls(), kMaxPolls);
  EXPECT_EQ(call("GET", "/api/notes").status, 200);

  polls.clear();  // every client goes away
  until = std::chrono::steady_clock::now() + 10s;
  while (server_->WaitingPolls() > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // Within 10 s, where each would otherwise wait out its 25 s.
  EXPECT_EQ(server_->WaitingPolls(), 0u);
}

TEST_F(ChangesTest, AWaitingPollNeverHoldsUpTheShutdown) {
  uint64_t seen = current();
  RawConn conn(port_);
  ASSERT_TRUE(
      conn.Send(request("GET", "/api/changes?since=" + std::to_string(seen),
                        "X-Quirelle-Token: " + kKey + "\r\n")));
  // Nothing changes, so the poll waits.
  EXPECT_FALSE(conn.Read(false, 300ms));
  // What the program does when it quits.
  server_->quit().Raise();
  store_->WakeWaiters();
  // The grace period of the program's own shutdown.
  EXPECT_TRUE(service_->Shutdown(3s));
  shutDown_ = true;
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->body),
            (json{{"generation", seen}, {"changes", json::array()}}));
}

}  // namespace
}  // namespace quirelle
