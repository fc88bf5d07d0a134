// The HTTP/1.1 service: the loopback listener, the accept loop, one thread
// per connection with keep-alive, a total deadline for reading each
// request's header, limits on idle connections and stalled bodies, idle
// connections closed first when connections or descriptors run short,
// streamed request and response bodies, and graceful shutdown. Beast
// parses requests; sockets are plain POSIX descriptors so that another
// thread may wake a blocked read with shutdown(2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "http.h"
#include "http_request.h"
#include "large_buffer.h"

namespace quirelle {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Sends all of `data`; false when the peer is gone, or when it has taken
// nothing for the socket's send timeout (EAGAIN).
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends `head` and then `body` with one sendmsg while both have bytes left:
// a small answer leaves in one packet, a large body without a copy.
bool sendBoth(int fd, std::string_view head, std::string_view body) {
  while (!head.empty() && !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<size_t>(n);
    size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return sendAll(fd, head) && sendAll(fd, body);
}

// A blocking socket read by Beast. Before each read it waits for data only
// until `deadline` (when set), so a header trickling in byte by byte is cut
// off once its total time is up, and only for `pause` (when set), so a body
// that stops arriving is cut off. Either ends the read with timed_out.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  std::optional<Clock::time_point> deadline;
  std::optional<Clock::duration> pause;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers,
                   boost::system::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        std::optional<Clock::time_point> until = deadline;
        if (pause && (!until || Clock::now() + *pause < *until)) {
          until = Clock::now() + *pause;
        }
        if (until) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(
              *until - Clock::now());
          if (left.count() <= 0) {
            ec = boost::asio::error::timed_out;
            return 0;
          }
          pollfd p{fd_, POLLIN, 0};
          int r = ::poll(&p, 1, static_cast<int>(left.count()));
          if (r < 0 && errno == EINTR) continue;
          if (r == 0) {
            ec = boost::asio::error::timed_out;
            return 0;
          }
        }
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          ec = boost::system::error_code(errno,
                                         boost::system::system_category());
          return 0;
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        return static_cast<size_t>(n);
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

using Parser = http::request_parser<http::buffer_body>;

// The body of the request being served, read on demand. A body of a known
// length goes from the socket straight into the caller's buffer (after the
// bytes that arrived with the header), not through the parser's buffer; a
// chunked one is decoded by the parser.
class ParserBody : public RequestBody {
 public:
  ParserBody(FdStream& stream, boost::beast::flat_buffer& buf, Parser& parser,
             bool expect_continue)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        expectContinue_(expect_continue) {
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
      left_ = *parser_.content_length();
    }
  }

  int64_t Read(char* out, size_t size) override {
    if (failed_) return -1;
    if (size == 0) return 0;
    if (left_) return readLength(out, size);
    while (!parser_.is_done()) {
      if (!sendContinue()) return -1;
      parser_.get().body().data = out;
      parser_.get().body().size = size;
      boost::system::error_code ec;
      http::read(stream_, buf_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = size - parser_.get().body().size;
      if (ec) {
        failed_ = true;
        return n > 0 ? static_cast<int64_t>(n) : -1;
      }
      if (n > 0) return static_cast<int64_t>(n);
    }
    return 0;
  }

  bool done() const {
    return !failed_ && (left_ ? *left_ == 0 : parser_.is_done());
  }

 private:
  // The client waits for our go-ahead before it sends the body.
  bool sendContinue() {
    if (!expectContinue_) return true;
    expectContinue_ = false;
    if (!sendAll(stream_.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) {
      failed_ = true;
      return false;
    }
    return true;
  }

  int64_t readLength(char* out, size_t size) {
    uint64_t& left = *left_;
    if (left == 0) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, left));
    size_t n = std::min(size, buf_.size());
    if (n > 0) {
      // Bytes that came with the header (a pipelined request after the
      // body stays in the buffer).
      std::memcpy(out, buf_.data().data(), n);
      buf_.consume(n);
    } else {
      if (!sendContinue()) return -1;
      boost::system::error_code ec;
      n = stream_.read_some(boost::asio::mutable_buffer(out, size), ec);
      if (ec) {
        failed_ = true;
        return -1;
      }
    }
    left -= n;
    return static_cast<int64_t>(n);
  }

  FdStream& stream_;
  boost::beast::flat_buffer& buf_;
  Parser& parser_;
  bool expectContinue_;
  bool failed_ = false;
  std::optional<uint64_t> left_;  // bytes of a known-length body still due
};

class ConnSink : public ResponseSink {
 public:
  ConnSink(int fd, std::function<bool()> closing)
      : fd_(fd), closing_(std::move(closing)) {}
  bool Send(std::string_view data) override { return sendAll(fd_, data); }
  bool Send(std::string_view head, std::string_view body) override {
    return sendBoth(fd_, head, body);
  }
  bool Closing() override { return closing_(); }
  bool PeerGone() override {
    // A client that closed shows as the end of its stream (the bytes of a
    // further request it sent are no sign of leaving).
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  int fd_;
  std::function<bool()> closing_;
};

// The service's own answer to a request it cannot hand to the handler.
void sendPlainError(int fd, const HttpSettings& settings, int status,
                    std::string_view text) {
  std::string out = StatusLine(status);
  for (const HeaderField& h : settings.errorHeaders) {
    out += h.name + ": " + h.value + "\r\n";
  }
  std::string body = std::string(text) + "\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  sendAll(fd, out);
}

// Answers 503 on a connection that cannot be served and closes it. What
// the client already sent is read first, so that closing does not reset the
// connection before the answer is read.
void refuseConnection(int fd, const HttpSettings& settings) {
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  sendPlainError(fd, settings, 503,
                 "503 Service Unavailable: too many connections");
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

// ---- Listener ---------------------------------------------------------------

Listener::Listener(Listener&& other) noexcept
    : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<Listener> Listen(int64_t port) {
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) {
    return std::unexpected(
        Error{ErrorKind::kBadInput, where + ": invalid port"});
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SystemError(where, errno));
  // SO_REUSEADDR only lets us bind over connections in TIME_WAIT; a port
  // that another program listens on stays refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SystemError(where, err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SystemError(where, err));
  }
  return Listener(fd, ntohs(addr.sin_port));
}

// ---- Service ----------------------------------------------------------------

struct HttpService::Impl : std::enable_shared_from_this<Impl> {
  int listenFd = -1;
  int wakeFd = -1;
  HttpHandler handler;
  HttpSettings settings;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  struct Conn {
    int fd;
    // kWaiting: no byte of the next request has come yet, so closing the
    // connection loses nothing. kReading: a header is arriving. kBusy: the
    // handler runs.
    enum State { kWaiting, kReading, kBusy } state = kWaiting;
    Clock::time_point since;  // when it began to wait (or was accepted)
    bool shed = false;        // closed to make room for others
  };
  std::set<Conn*> conns;
  int live = 0;

  // Takes a newly accepted connection: serves it on a thread of its own,
  // or answers 503 and closes it when every connection is at work.
  void admit(int fd);
  void serveConn(Conn* conn);
  // Serves the connection's requests until it closes or is shed.
  void run(Conn* conn);
  // Waits for the next request and reads its head into `parser`, within
  // the header deadline; answers a head too large (431) or malformed (400)
  // itself. True when the head is in and the connection is now busy.
  bool readHead(Conn* conn, bool first, FdStream& stream,
                boost::beast::flat_buffer& buf, Parser& parser, bool& release);
  // Waits until the next request begins to arrive, at most until `until`;
  // false when it did not, or when the connection was shed or the service
  // is shutting down. The wait counts as idle. With `release` set, memory
  // left free by a large answer goes back to the system once the wait has
  // lasted settings.releaseAfter (and `release` is cleared).
  bool awaitRequest(Conn* conn, Clock::time_point until, bool& release);
  // Moves the connection to `state`; false when it was shed or the service
  // is shutting down.
  bool setState(Conn* conn, Conn::State state);
  // Closes the connection that has waited longest for its next request or,
  // when none is waiting, the oldest one still sending its header (it
  // loses only a partial request); false when every connection has a
  // handler at work. Its own thread sees the end and frees it.
  bool shedIdleLocked();
  // Whether a newly accepted descriptor `fd` leaves too few for the
  // handlers, or the connections are at their limit.
  bool crowdedLocked(int fd) const;
};

bool HttpService::Impl::setState(Conn* conn, Conn::State state) {
  std::lock_guard lock(mu);
  if (conn->shed || shuttingDown) return false;
  conn->state = state;
  return true;
}

bool HttpService::Impl::awaitRequest(Conn* conn, Clock::time_point until,
                                     bool& release) {
  {
    std::lock_guard lock(mu);
    if (conn->shed || shuttingDown) return false;
    conn->state = Conn::kWaiting;
    conn->since = Clock::now();
  }
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (release) left = std::min(left, settings.releaseAfter);
    pollfd p{conn->fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) break;
    if (r == 0 && release) {
      malloc_trim(0);
      release = false;
    }
  }
  return setState(conn, Conn::kReading);
}

bool HttpService::Impl::shedIdleLocked() {
  // A client that trickles headers on every connection would otherwise
  // keep newcomers out for as long as it likes.
  Conn* oldest = nullptr;
  for (Conn::State state : {Conn::kWaiting, Conn::kReading}) {
    for (Conn* c : conns) {
      if (c->state == state && !c->shed &&
          (oldest == nullptr || c->since < oldest->since)) {
        oldest = c;
      }
    }
    if (oldest != nullptr) break;
  }
  if (oldest == nullptr) return false;
  oldest->shed = true;
  ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

bool HttpService::Impl::crowdedLocked(int fd) const {
  if (conns.size() >= settings.maxConnections) return true;
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 ||
      nofile.rlim_cur == RLIM_INFINITY) {
    return false;
  }
  // Descriptors are handed out lowest first, so the new one's number is
  // about how many are open.
  rlim_t reserve =
      std::min<rlim_t>(settings.reservedDescriptors, nofile.rlim_cur / 4);
  return static_cast<rlim_t>(fd) + reserve >= nofile.rlim_cur;
}

void HttpService::Impl::serveConn(Conn* conn) {
  try {
    run(conn);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quirelle: request failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Quirelle: request failed\n");
  }
  std::lock_guard lock(mu);
  conns.erase(conn);
  ::close(conn->fd);
  delete conn;
  --live;
  cv.notify_all();
}

bool HttpService::Impl::readHead(Conn* conn, bool first, FdStream& stream,
                                 boost::beast::flat_buffer& buf, Parser& parser,
                                 bool& release) {
  // The first request must be in within the header time of the
  // connection's start. Later ones may keep the connection idle up to the
  // idle time; their header time starts with their first byte.
  Clock::time_point started;
  if (buf.size() > 0) {
    if (!setState(conn, Conn::kReading)) return false;
    started = Clock::now();
  } else if (first) {
    started = conn->since;
    if (!awaitRequest(conn, started + settings.headerTimeout, release)) {
      return false;
    }
  } else {
    if (!awaitRequest(conn, Clock::now() + settings.idleTimeout, release)) {
      return false;
    }
    started = Clock::now();
  }
  parser.header_limit(static_cast<uint32_t>(settings.maxHeaderBytes));
  parser.body_limit(boost::none);
  stream.deadline = started + settings.headerTimeout;
  stream.pause.reset();
  boost::system::error_code ec;
  http::read_header(stream, buf, parser, ec);
  // The body may take as long as it needs, but never pause for long.
  stream.deadline.reset();
  stream.pause = settings.bodyTimeout;
  if (ec == http::error::header_limit) {
    sendPlainError(conn->fd, settings, 431,
                   "431 Request Header Fields Too Large");
    return false;
  }
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == boost::asio::error::timed_out ||
      (ec && ec.category() == boost::system::system_category())) {
    return false;  // closed, cut off or broken: nothing to answer
  }
  if (ec) {
    sendPlainError(conn->fd, settings, 400, "400 Bad Request");
    return false;
  }
  return setState(conn, Conn::kBusy);
}

void HttpService::Impl::run(Conn* conn) {
  // Set after a large answer: the memory it leaves free goes back to the
  // system once the connection has been idle for a moment (or closes), not
  // at once, so a burst of large requests keeps reusing it.
  bool release = false;
  struct ReleaseAtEnd {
    bool& due;
    ~ReleaseAtEnd() {
      if (due) malloc_trim(0);
    }
  } release_at_end{release};
  FdStream stream(conn->fd);
  boost::beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    Parser parser;
    if (!readHead(conn, first, stream, buf, parser, release)) return;

    auto& msg = parser.get();
    std::vector<HeaderField> headers;
    for (const auto& f : msg) {
      headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    auto built =
        BuildRequest(msg.method_string(), msg.target(),
                     static_cast<int>(msg.version()), std::move(headers));
    if (!built) {
      sendPlainError(conn->fd, settings, built.error().status,
                     built.error().text);
      return;
    }
    HttpRequest& req = *built;
    // "Expect: 100-continue" with a body still to come: the first read of
    // the body sends the interim answer.
    bool expect_continue =
        req.Header("Expect") && req.version == 11 && !parser.is_done();
    ParserBody body(stream, buf, parser, expect_continue);
    req.body = &body;

    ConnSink sink(conn->fd, [this] {
      std::lock_guard lock(mu);
      return shuttingDown;
    });
    HttpResponse res;
    res.sink = &sink;
    res.headOnly = req.method == "HEAD";
    res.http10 = req.version == 10;
    bool keep = msg.keep_alive();
    {
      std::lock_guard lock(mu);
      if (shuttingDown) keep = false;
    }
    res.keepAlive = keep;
    handler(req, res);
    if (res.body.capacity() >= kLargeBuffer) release = true;
    // A body left unread would be taken for the next request: close instead.
    if (!res.committed() && !body.done()) res.keepAlive = false;
    if (!res.Finish()) return;
    if (!res.keepAlive || !body.done()) return;
  }
}

void HttpService::Impl::admit(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Every send on the connection gives up after the send pause limit.
  const auto send_ms = settings.sendTimeout.count();
  timeval send_limit{static_cast<time_t>(send_ms / 1000),
                     static_cast<suseconds_t>(send_ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  bool refuse;
  {
    std::lock_guard lock(mu);
    refuse = crowdedLocked(fd) && !shedIdleLocked();
  }
  if (refuse) {
    // Every connection is at work: turn the newcomer away rather than
    // leave the handlers without descriptors.
    refuseConnection(fd, settings);
    return;
  }
  auto* conn = new Conn{fd, Conn::kWaiting, Clock::now(), false};
  {
    std::lock_guard lock(mu);
    conns.insert(conn);
    ++live;
  }
  try {
    std::thread([self = shared_from_this(), conn] {
      self->serveConn(conn);
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quirelle: cannot start a thread: %s\n", e.what());
    std::lock_guard lock(mu);
    conns.erase(conn);
    ::close(conn->fd);
    delete conn;
    --live;
  }
}

HttpService::HttpService(Listener listener, HttpHandler handler,
                         HttpSettings settings)
    : impl_(std::make_shared<Impl>()) {
  impl_->listenFd = listener.release();
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->handler = std::move(handler);
  impl_->settings = std::move(settings);
}

HttpService::~HttpService() {
  std::lock_guard lock(impl_->mu);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = -1;
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  impl_->wakeFd = -1;
}

Result<void> HttpService::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  auto close_listener = [&] {
    std::lock_guard lock(impl->mu);
    if (impl->listenFd >= 0) ::close(impl->listenFd);
    impl->listenFd = -1;
  };
  if (impl->wakeFd < 0) {
    close_listener();
    return std::unexpected(SystemError("eventfd", EMFILE));
  }
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    pollfd fds[2] = {{impl->listenFd, POLLIN, 0}, {impl->wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    {
      std::lock_guard lock(impl->mu);
      if (impl->shuttingDown) break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close_listener();
      return std::unexpected(SystemError("poll", err));
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE) {
        // Out of descriptors: an idle connection gives its own back.
        std::unique_lock lock(impl->mu);
        if (impl->shedIdleLocked()) {
          int before = impl->live;
          impl->cv.wait_for(lock, std::chrono::seconds(1), [&] {
            return impl->live < before || impl->shuttingDown;
          });
          continue;
        }
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for a moment: wait and retry.
        std::fprintf(
            stderr, "Quirelle: accept error: %s; retrying in %lld ms\n",
            ErrnoText(err).c_str(), static_cast<long long>(pause.count()));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      close_listener();
      return std::unexpected(SystemError("accept", err));
    }
    pause = std::chrono::milliseconds(5);
    impl->admit(fd);
  }
  close_listener();
  return {};
}

bool HttpService::Shutdown(std::chrono::milliseconds grace) {
  auto deadline = Clock::now() + grace;
  std::unique_lock lock(impl_->mu);
  impl_->shuttingDown = true;
  if (impl_->wakeFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
  }
  // Idle connections (waiting for a request) are closed at once; busy ones
  // end after their current answer.
  for (Impl::Conn* c : impl_->conns) {
    if (c->state != Impl::Conn::kBusy) ::shutdown(c->fd, SHUT_RDWR);
  }
  return impl_->cv.wait_until(lock, deadline, [&] { return impl_->live == 0; });
}

}  // namespace quirelle
