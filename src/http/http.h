// HTTP/1.1 on a loopback socket: the listener, requests and answers as the
// handlers see them, and the service that runs one thread per connection
// within limits that keep slow or idle clients from holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quirelle {

// ---- The listener --------------------------------------------------------

// A bound, listening TCP socket on 127.0.0.1; closed when destroyed.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  int fd() const { return fd_; }
  int port() const { return port_; }
  // Hands the socket over to the caller.
  int release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Binds "127.0.0.1:" + port (0 = a free port chosen by the system) and
// listens. The bind's own error (in use, forbidden, out of range) comes back
// as a kSystem error (an invalid port as kBadInput).
Result<Listener> Listen(int64_t port);

// ---- Messages -------------------------------------------------------------

struct HeaderField {
  std::string name;
  std::string value;
};

// Reads the body of one request, as it arrives. Owned by the connection.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Up to `size` bytes into `buf`: the count, 0 at the end of the body, -1
  // when the connection failed or the body is malformed.
  virtual int64_t Read(char* buf, size_t size) = 0;
};

// One request as the handlers see it.
struct HttpRequest {
  std::string method;  // any token, as sent
  std::string target;  // as sent: origin form or absolute form
  int version = 11;    // 10 or 11
  std::vector<HeaderField> headers;
  std::string host;      // the authority that names the server (see below)
  bool hostOK = true;    // false when the request had two Host headers
  std::string path;      // percent-decoded path, "/..." (before cleaning)
  std::string rawQuery;  // after "?", undecoded
  RequestBody* body = nullptr;

  // The first value of header `name` (case-insensitive), or nothing.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first value of query parameter `name`, decoded; "" when missing.
  std::string Query(std::string_view name) const;
  // The whole body if it is at most `limit` bytes; nothing when it is
  // longer or cannot be read. Read straight into the returned string, sized
  // by Content-Length when the request gives one.
  std::optional<std::string> ReadBody(size_t limit);
};

// Where a response's bytes go. Implemented by the connection.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool Send(std::string_view data) = 0;
  // Sends `head` and then `body`, in one system call where the connection
  // can, so a large body is never copied behind its header.
  virtual bool Send(std::string_view head, std::string_view body) {
    return Send(head) && Send(body);
  }
  // True when the connection will close after this answer.
  virtual bool Closing() { return false; }
  // True when the client has closed its end or the connection failed, so
  // no answer can reach it any more. Does not wait.
  virtual bool PeerGone() { return false; }
};

// The answer to one request. A handler sets the status, the headers and
// either the whole `body`, or writes the body in pieces with Write (the
// headers are sent at the first Write: with Content-Length when
// `contentLength` is set, chunked otherwise).
class HttpResponse {
 public:
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // An answer kept for later requests (a cached list), sent instead of
  // `body` when set, without copying it.
  std::shared_ptr<const std::string> sharedBody;
  std::optional<uint64_t> contentLength;

  // Replaces every earlier value of `name` (case-insensitive).
  void Set(std::string_view name, std::string_view value);
  std::optional<std::string_view> Get(std::string_view name) const;
  void Del(std::string_view name);

  // Streams `data` as part of the body; false once the client is gone.
  bool Write(std::string_view data);
  // Whether the headers have been sent.
  bool committed() const { return committed_; }
  // The client went away: nobody is left to take an answer (for a handler
  // that waits a long time before it answers).
  bool ClientGone() const { return sink != nullptr && sink->PeerGone(); }
  // Ends a streamed answer early: the connection closes without the end of
  // the body, so the client sees it cut off.
  void Abort() {
    failed_ = true;
    keepAlive = false;
  }

  // Set by the connection.
  ResponseSink* sink = nullptr;
  bool headOnly = false;  // a HEAD request: headers only
  bool http10 = false;    // an HTTP/1.0 request: no chunked encoding
  bool keepAlive = true;

  // Sends what has not been sent yet; the connection calls it.
  bool Finish();

 private:
  std::string header(bool chunked);
  bool sendHeader(bool chunked);
  std::string_view wholeBody() const {
    return sharedBody ? std::string_view(*sharedBody) : std::string_view(body);
  }
  bool committed_ = false;
  bool chunked_ = false;
  bool streaming_ = false;
  bool failed_ = false;
};

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

// "HTTP/1.1 404 Not Found\r\n": the status line of an answer.
std::string StatusLine(int status);

// ---- The service --------------------------------------------------------

// The limits that keep idle, slow and stalled clients from holding threads
// and descriptors. A connection's first request must arrive within
// `headerTimeout` of the connection's start; later ones may wait
// `idleTimeout` for their first byte, then have `headerTimeout` for the
// whole header. When the connections reach `maxConnections`, or a new
// connection leaves fewer than `reservedDescriptors` free below the soft
// descriptor limit (at most a quarter of it), the connection that has waited
// longest for its next request is closed (else the oldest one still
// sending its header); when every connection has a handler at work, the
// newcomer is answered 503 and closed.
struct HttpSettings {
  // Total time for reading one request's header lines.
  std::chrono::milliseconds headerTimeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // The longest pause while a request body arrives; then the body fails
  // and the connection closes after the answer.
  std::chrono::milliseconds bodyTimeout{30000};
  // The longest a send may wait for the client to take more of an answer;
  // then the connection closes. A slow reader that keeps taking is never
  // cut off; one that stops reading (or pipelines requests without ever
  // reading the answers) no longer holds its thread for good.
  std::chrono::milliseconds sendTimeout{30000};
  // How long a connection waits idle after an answer of 4 MiB or more
  // before the memory that answer left free goes back to the system (at
  // once, a burst of large requests would fault every page in again).
  std::chrono::milliseconds releaseAfter{200};
  // Most connections open at once (each holds a thread).
  size_t maxConnections = 256;
  // Descriptors kept free for the handlers' own files and folders.
  unsigned reservedDescriptors = 64;
  // Largest request header accepted; beyond it the answer is 431.
  size_t maxHeaderBytes = 64 * 1024;
  // Headers put on the service's own error answers (400, 431).
  std::vector<HeaderField> errorHeaders;
};

// Serves HTTP/1.1 on a listener, one thread per connection, keep-alive,
// within the limits of HttpSettings.
class HttpService {
 public:
  HttpService(Listener listener, HttpHandler handler, HttpSettings settings);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Accepts until Shutdown; returns an error only when serving failed.
  Result<void> Serve();

  // Stops accepting, closes idle connections and waits up to `grace` for
  // requests in progress. True when every connection ended in time.
  bool Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quirelle
