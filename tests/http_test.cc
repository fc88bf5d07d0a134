// The HTTP service on its own, with small handlers: keep-alive, the header
// deadline and size bound, malformed requests, bodies, streaming and
// shutdown. Real sockets on 127.0.0.1 with port 0.
#include "http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server_client.h"

namespace quirelle {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RawRequest;

// A running service around `handler`, shut down when the test ends.
class Service {
 public:
  explicit Service(HttpHandler handler, HttpSettings settings = {}) {
    auto listener = Listen(0);
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port();
    settings.errorHeaders = {{"X-Test", "guarded"}};
    service_ = std::make_unique<HttpService>(std::move(*listener),
                                             std::move(handler), settings);
    thread_ = std::thread([this] { served_ = service_->Serve().has_value(); });
  }
  ~Service() {
    if (thread_.joinable()) {
      service_->Shutdown(2s);
      thread_.join();
    }
  }
  int port() const { return port_; }
  bool Shutdown(std::chrono::milliseconds grace) {
    bool done = service_->Shutdown(grace);
    thread_.join();
    return done;
  }
  bool served() const { return served_; }

 private:
  int port_ = 0;
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
  bool served_ = false;
};

// Answers with the method, host, path and query it saw, and the body.
void echo(HttpRequest& req, HttpResponse& res) {
  auto body = req.ReadBody(1 << 20);
  res.Set("Content-Type", "text/plain");
  res.body = req.method + " " + req.host + " " + req.path + " ?" +
             req.rawQuery + " [" + (body ? *body : "<too long>") + "]";
}

TEST(HttpService, KeepsConnectionsAliveAcrossRequests) {
  Service svc(echo);
  RawConn conn(svc.port());
  ASSERT_TRUE(conn.Send("GET /a?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n"));
  auto first = conn.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET h:1 /a ?x=1 []");
  ASSERT_TRUE(conn.Send(
      "POST /b%20c HTTP/1.1\r\nHost: h:1\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = conn.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST h:1 /b c ? [abc]");
}

// The header time starts with a request's first byte, not with the idle
// wait before it; the idle wait has a limit of its own.
TEST(HttpService, IdleKeepAliveConnectionsCloseAfterTheIdleTime) {
  HttpSettings settings;
  settings.headerTimeout = 1000ms;
  settings.idleTimeout = 3000ms;
  Service svc(echo, settings);
  RawConn conn(svc.port());
  ASSERT_TRUE(conn.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conn.Read());
  EXPECT_FALSE(conn.ClosedWithin(1500ms));
  ASSERT_TRUE(conn.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto second = conn.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET h /2 ? []");
  EXPECT_TRUE(conn.ClosedWithin(10s));
}

// A body may come in pieces, but one that stops arriving is given up after
// the pause limit; the handler then answers and the connection closes.
TEST(HttpService, StalledBodyIsCutOffAfterThePauseLimit) {
  HttpSettings settings;
  settings.bodyTimeout = 2000ms;
  Service svc(
      [](HttpRequest& req, HttpResponse& res) {
        auto body = req.ReadBody(1 << 20);
        res.status = body ? 200 : 400;
        res.body = body.value_or("");
      },
      settings);
  RawConn steady(svc.port());
  ASSERT_TRUE(
      steady.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n"));
  for (char c : std::string("01234567")) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(steady.Send(std::string_view(&c, 1)));
  }
  auto whole = steady.Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "01234567");

  RawConn stalled(svc.port());
  ASSERT_TRUE(stalled.Send(
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123"));
  auto cut = stalled.Read(false, 10000ms);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 400);
  EXPECT_EQ(cut->header("Connection"), "close");
  EXPECT_TRUE(stalled.ClosedWithin(2s));
}

// A client that stops reading its answers holds the handler's thread only
// until a send has waited the send pause limit; then the answer fails and
// the connection closes.
TEST(HttpService, ClientThatStopsReadingIsCutOffAfterTheSendLimit) {
  HttpSettings settings;
  settings.sendTimeout = 300ms;
  std::promise<bool> ended;
  Service svc(
      [&ended](HttpRequest&, HttpResponse& res) {
        // Far more than the socket buffers on both ends hold together.
        const std::string piece(64 * 1024, 'x');
        bool delivered = true;
        for (int i = 0; i < 16 * 1024 && delivered; ++i) {
          delivered = res.Write(piece);
        }
        ended.set_value(delivered);
      },
      settings);
  RawConn conn(svc.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// At the connection limit the connections that wait longest for their next
// request make room.
TEST(HttpService, IdleConnectionsMakeRoomAtTheConnectionLimit) {
  HttpSettings settings;
  settings.maxConnections = 8;
  Service svc(echo, settings);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConn>(svc.port()));
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto reply = idle.back()->Read(false, 3000ms);
    ASSERT_TRUE(reply) << "connection " << i;
    EXPECT_EQ(reply->status, 200);
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(idle[i]->ClosedWithin(2s)) << "connection " << i;
  }
  ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(idle.back()->Read());
}

// Connections that trickle their header make room too when none waits: a
// client cannot keep the page out by never finishing its requests.
TEST(HttpService, HalfSentHeadersMakeRoomWhenNoConnectionWaits) {
  HttpSettings settings;
  settings.maxConnections = 4;
  Service svc(echo, settings);
  std::vector<std::unique_ptr<RawConn>> partial;
  for (int i = 0; i < 4; ++i) {
    partial.push_back(std::make_unique<RawConn>(svc.port()));
    ASSERT_TRUE(partial.back()->Send("GET / HTTP/1.1\r\nHo"));
  }
  // Each thread has seen its first byte once it no longer counts as idle;
  // a moment's pause lets the four get there.
  std::this_thread::sleep_for(200ms);
  auto served = RawRequest(svc.port(), "GET /new HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "GET a /new ? []");
  // Exactly one made room: the oldest that had sent a byte, or one that had
  // not been seen to send yet on a slow machine.
  int closed = 0;
  for (auto& conn : partial) closed += conn->ClosedWithin(1s) ? 1 : 0;
  EXPECT_EQ(closed, 1);
}

// Busy connections are never closed to make room: when every connection is
// at work, a newcomer is turned away.
TEST(HttpService, NewcomerIsRefusedWhenEveryConnectionIsBusy) {
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  HttpSettings settings;
  settings.maxConnections = 4;
  Service svc(
      [&](HttpRequest&, HttpResponse& res) {
        ++waiting;
        while (!release) std::this_thread::sleep_for(5ms);
        res.body = "ok";
      },
      settings);
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConn>(svc.port()));
    ASSERT_TRUE(busy.back()->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  while (waiting < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(waiting, 4);
  auto refused = RawRequest(svc.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  release = true;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("X-Test"), "guarded");
  for (auto& conn : busy) {
    auto reply = conn->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
  }
}

// RFC 9112, 6.1: a body in a transfer coding we cannot undo has no known
// end. It must never be read as the next request on the connection.
TEST(HttpService, UnknownTransferCodingsAreRefusedAndCloseTheConnection) {
  std::atomic<int> handled{0};
  Service svc([&](HttpRequest& req, HttpResponse& res) {
    ++handled;
    echo(req, res);
  });
  const char* kCodings[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked;ext=1\r\n",
      "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const char* coding : kCodings) {
    SCOPED_TRACE(coding);
    RawConn conn(svc.port());
    ASSERT_TRUE(conn.Send(std::string("POST /a HTTP/1.1\r\nHost: h\r\n") +
                          coding +
                          "\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 501);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_EQ(reply->header("X-Test"), "guarded");
    EXPECT_TRUE(conn.ClosedWithin(2s));
  }
  EXPECT_EQ(handled, 0);
  // The one coding we know, in any letter case and with list spacing.
  auto chunked = RawRequest(svc.port(),
                            "POST /c HTTP/1.1\r\nHost: h\r\n"
                            "Transfer-Encoding: , Chunked \r\n\r\n"
                            "2\r\nok\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST h /c ? [ok]");
}

TEST(HttpService, AbsoluteFormTargetNamesTheHost) {
  Service svc(echo);
  auto reply = RawRequest(svc.port(),
                          "GET http://127.0.0.1:9/api/x?q=1 HTTP/1.1\r\n"
                          "Host: other.example\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET 127.0.0.1:9 /api/x ?q=1 []");
}

TEST(HttpService, RefusesBadRequestsAndKeepsServing) {
  Service svc(echo);
  const char* kBad[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Host headers
      "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",          // broken escape
      "GET * HTTP/1.1\r\nHost: a\r\n\r\n",             // not a path
      "NOT A REQUEST\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
  };
  for (const char* raw : kBad) {
    SCOPED_TRACE(raw);
    auto reply = RawRequest(svc.port(), raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->header("X-Test"), "guarded");
  }
  auto good = RawRequest(svc.port(), "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

TEST(HttpService, OversizedHeaderGets431) {
  HttpSettings settings;
  settings.maxHeaderBytes = 4096;
  Service svc(echo, settings);
  std::string raw =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'x') +
      "\r\n\r\n";
  auto reply = RawRequest(svc.port(), raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_EQ(reply->header("X-Test"), "guarded");
}

TEST(HttpService, SlowHeaderIsCutOffAtTheTotalDeadline) {
  HttpSettings settings;
  settings.headerTimeout = 300ms;
  Service svc(echo, settings);
  RawConn conn(svc.port());
  // One byte every 50 ms keeps each read short but the whole header late.
  std::string raw =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(100, 'x') +
      "\r\n\r\n";
  bool cut = false;
  auto start = std::chrono::steady_clock::now();
  for (char c : raw) {
    if (!conn.Send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    if (conn.ClosedWithin(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpService, BodyOverTheRouteLimitIsRefused) {
  Service svc([](HttpRequest& req, HttpResponse& res) {
    auto body = req.ReadBody(10);
    res.status = body ? 200 : 400;
  });
  auto small = RawRequest(svc.port(),
                          "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n"
                          "\r\n0123456789");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  RawConn conn(svc.port());
  ASSERT_TRUE(conn.Send(
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n01234567890"));
  auto big = conn.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
}

// A body is read into one buffer sized by its Content-Length, or grown as
// chunks arrive; either way exactly up to the route's limit.
TEST(HttpService, BodiesAreReadWholeUpToTheLimit) {
  Service svc([](HttpRequest& req, HttpResponse& res) {
    auto body = req.ReadBody(10);
    res.status = body ? 200 : 400;
    res.body = body.value_or("<refused>");
  });
  struct Case {
    const char* framing;
    const char* body;
    int status;
    const char* read;
  };
  const Case kCases[] = {
      {"Content-Length: 10", "0123456789", 200, "0123456789"},
      {"Content-Length: 0", "", 200, ""},
      {"Content-Length: 11", "01234567890", 400, "<refused>"},
      {"Transfer-Encoding: chunked", "3\r\n012\r\n7\r\n3456789\r\n0\r\n\r\n",
       200, "0123456789"},
      {"Transfer-Encoding: chunked", "a\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n",
       400, "<refused>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.framing + std::string(" ") + c.body);
    auto reply =
        RawRequest(svc.port(), std::string("POST / HTTP/1.1\r\nHost: a\r\n") +
                                   c.framing + "\r\n\r\n" + c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.read);
  }
}

// A body of known length is read from the socket past the parser: its
// first bytes come with the header, the rest later, and a request sent
// right behind it must still be read as the next one, whole.
TEST(HttpService, PipelinedBodiesOfKnownLengthStayApart) {
  Service svc([](HttpRequest& req, HttpResponse& res) {
    auto body = req.ReadBody(4 << 20);
    res.Set("Content-Type", "text/plain");
    res.body = body ? std::to_string(body->size()) + " " +
                          std::string(body->substr(0, 3)) + " " +
                          std::string(body->substr(body->size() - 3))
                    : "<refused>";
  });
  auto post = [](const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Bodies of a few bytes and of several MiB, each with a distinct head and
  // tail so that a byte taken from a neighbour shows.
  std::string big(3 << 20, 'm');
  big.replace(0, 3, "b1<");
  big.replace(big.size() - 3, 3, ">b1");
  RawConn conn(svc.port());
  // The whole second request, and the head of the third, go out in the same
  // send as the end of the big body.
  std::string all = post("s1<xyz>s1") + post(big) + post("s2<>s2") + post(big);
  size_t cut = 3000;  // inside the big body: its start comes with a header
  ASSERT_TRUE(conn.Send(all.substr(0, cut)));
  ASSERT_TRUE(conn.Send(all.substr(cut)));
  for (const char* want :
       {"9 s1< >s1", "3145728 b1< >b1", "6 s2< >s2", "3145728 b1< >b1"}) {
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, want);
  }
}

// After a large answer the connection gives the freed memory back while it
// waits (here at once): later answers on it, large or small, are whole.
TEST(HttpService, ConnectionServesOnAfterReleasingALargeAnswer) {
  HttpSettings settings;
  settings.releaseAfter = 0ms;
  Service svc(
      [](HttpRequest& req, HttpResponse& res) {
        size_t size = req.path == "/big" ? 5 << 20 : 3;
        res.body.assign(size, req.rawQuery.empty() ? 'x' : req.rawQuery[0]);
      },
      settings);
  RawConn conn(svc.port());
  for (const char* query : {"a", "b", ""}) {
    for (const char* path : {"/big", "/small"}) {
      SCOPED_TRACE(std::string(path) + "?" + query);
      ASSERT_TRUE(conn.Send(std::string("GET ") + path + "?" + query +
                            " HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto reply = conn.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      std::string want(std::string(path) == "/big" ? 5 << 20 : 3,
                       *query ? *query : 'x');
      EXPECT_TRUE(reply->body == want) << reply->body.size();
    }
  }
}

TEST(HttpService, AnswersExpectContinueBeforeReadingTheBody) {
  Service svc(echo);
  RawConn conn(svc.port());
  ASSERT_TRUE(
      conn.Send("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                "Content-Length: 2\r\n\r\n"));
  // Like a client that waits for the interim answer: no body goes out
  // before the 100 arrives.
  auto interim = conn.ReadNext(5s);
  ASSERT_TRUE(interim) << "no interim answer while the body is held back";
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("hi"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "PUT a / ? [hi]");
}

TEST(HttpService, StreamsChunkedAndHeadAnswers) {
  Service svc([](HttpRequest&, HttpResponse& res) {
    res.Set("Content-Type", "application/zip");
    for (int i = 0; i < 3; ++i) res.Write("part" + std::to_string(i) + ";");
  });
  RawConn conn(svc.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->body, "part0;part1;part2;");
  ASSERT_TRUE(conn.Send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto again = conn.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "part0;part1;part2;");
}

TEST(HttpService, StreamsToHTTP10UntilTheConnectionEnds) {
  Service svc([](HttpRequest&, HttpResponse& res) {
    res.Write("one;");
    res.Write("two;");
  });
  auto reply = RawRequest(svc.port(), "GET / HTTP/1.0\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->chunked);
  EXPECT_EQ(reply->body, "one;two;");
}

TEST(HttpService, AbortedStreamIsCutOff) {
  Service svc([](HttpRequest&, HttpResponse& res) {
    res.Write("partial");
    res.Abort();
  });
  RawConn conn(svc.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_FALSE(conn.Read(false, 2000ms));  // no final chunk ever comes
}

TEST(HttpService, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  std::promise<void> started;
  std::atomic<bool> release{false};
  Service svc([&](HttpRequest& req, HttpResponse& res) {
    if (req.path == "/slow") {
      started.set_value();
      while (!release) std::this_thread::sleep_for(5ms);
    }
    res.body = "done";
  });
  RawConn idle(svc.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  RawConn busy(svc.port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  started.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release = true;
  });
  EXPECT_TRUE(svc.Shutdown(5s));
  releaser.join();
  EXPECT_TRUE(svc.served());
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(1s));
  // The listener is closed: nobody answers any more.
  RawConn late(svc.port());
  EXPECT_FALSE(late.ok() && late.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n") &&
               late.Read(false, 300ms));
}

TEST(HttpService, ShutdownGivesUpAfterTheGracePeriod) {
  std::promise<void> started;
  std::atomic<bool> release{false};
  Service svc([&](HttpRequest&, HttpResponse& res) {
    started.set_value();
    while (!release) std::this_thread::sleep_for(5ms);
    res.body = "late";
  });
  RawConn busy(svc.port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  started.get_future().wait();
  EXPECT_FALSE(svc.Shutdown(100ms));
  release = true;
  EXPECT_TRUE(busy.Read());
}

TEST(Listen, PortInUseAndOutOfRangeFail) {
  auto first = Listen(0);
  ASSERT_TRUE(first);
  auto again = Listen(first->port());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already in use"), std::string::npos)
      << again.error().message;
  EXPECT_FALSE(Listen(70000));
  EXPECT_FALSE(Listen(-1));
}

// ---- Parsers ----------------------------------------------------------------

}  // namespace
}  // namespace quirelle
