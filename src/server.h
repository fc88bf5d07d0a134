// The local web server: the command line of the program, the loopback
// listener, the HTTP/1.1 service (one thread per connection), the session
// key, the request guard and login, the JSON API, the application page, the
// client files and note attachments. Notes, rendering, search and archives
// are other modules' business; this module only wires them to HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"

namespace quirelle {

// ---- Build texts --------------------------------------------------------

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kBuildDate = "2026-11-17";

// "Quirelle 0.1.0 2026-11-17 linux/amd64", with the system and processor of
// this build.
std::string VersionLine();

// ---- Command line -------------------------------------------------------

struct Options {
  std::string dir;
  int64_t port = 0;
  bool noBrowser = false;
  bool version = false;
};

// The outcome of parsing the command line. When `exitCode` is set the
// program prints `out` on standard output and `err` on standard error and
// ends with that code (0 after -h, 2 after a malformed command line).
struct ParsedArgs {
  Options options;
  std::optional<int> exitCode;
  std::string out;
  std::string err;
};

// The default notes folder: $QUIRELLE_DIR when set and not empty, else
// "<home>/Quirelle", else the relative folder "Quirelle".
std::string defaultDir();

// The usage listing, every option with its help text and default.
std::string Usage(std::string_view default_dir);

// Parses the arguments after the program name. Options take one or two
// dashes, a value after "=" or as the next argument; switches accept
// "=true" and "=false". Parsing stops at the first non-option or after "--".
ParsedArgs ParseArgs(const std::vector<std::string>& args,
                     std::string_view default_dir);

// Starts the system's opener for `url` without waiting for it; fails only
// when the opener cannot be started. Its outcome is never observed. The
// address ends up in the arguments of the opener and of the browser it
// starts, which every local user can read: it must carry no lasting secret.
Result<void> openBrowser(const std::string& url);

// ---- A one-shot event ----------------------------------------------------

// Raised at most once by any thread; any number of threads may wait for it.
// Raising it again changes nothing.
class OneShot {
 public:
  void Raise();
  bool Raised() const;
  void Wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// ---- The listener ---------------------------------------------------------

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
// as a kFileSystem error.
Result<Listener> Listen(int64_t port);

// ---- HTTP messages ------------------------------------------------------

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
  // longer or cannot be read.
  std::optional<std::string> ReadBody(size_t limit);
};

// Where a response's bytes go. Implemented by the connection.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool Send(std::string_view data) = 0;
  // True when the connection will close after this answer.
  virtual bool Closing() { return false; }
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
  std::optional<uint64_t> contentLength;

  // Replaces every earlier value of `name` (case-insensitive).
  void Set(std::string_view name, std::string_view value);
  std::optional<std::string_view> Get(std::string_view name) const;
  void Del(std::string_view name);

  // Streams `data` as part of the body; false once the client is gone.
  bool Write(std::string_view data);
  // Whether the headers have been sent.
  bool committed() const { return committed_; }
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
  bool sendHeader(bool chunked);
  bool committed_ = false;
  bool chunked_ = false;
  bool streaming_ = false;
  bool failed_ = false;
};

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

// ---- The HTTP service -----------------------------------------------------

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

// ---- The server ------------------------------------------------------------

// 64 lower-case hexadecimal digits from 32 random bytes of getrandom; ends
// the program with an error when the random source fails.
std::string NewToken();

// How long after the start the one-time login code is accepted: long enough
// for a browser that has to start first on a slow machine.
inline constexpr std::chrono::seconds kLoginCodeLifetime{120};

class Server {
 public:
  // `login_code` is the one-time code for the browser opener (see
  // OpenerURL); empty means there is none. Its lifetime starts here.
  Server(Store& store, int port, std::string token,
         std::string login_code = {});

  // "http://127.0.0.1:PORT/auth?token=KEY": printed on the console; logs in
  // any number of times.
  std::string StartURL() const;
  // "http://127.0.0.1:PORT/auth?token=CODE" with the one-time login code:
  // given to the browser opener only, so that the key never appears in
  // another process's arguments. Logs in once, within kLoginCodeLifetime.
  std::string OpenerURL() const;
  // The complete request handler: the guard around the routes.
  HttpHandler Handler();

  // The key compared in time that depends on the length only.
  bool tokenOK(std::string_view text) const;
  // The first "qx_session" cookie of the request holds the key.
  bool cookieOK(const HttpRequest& req) const;
  // True when `text` is the login code, compared like the key, and the code
  // is neither used nor older than kLoginCodeLifetime; the code is then used
  // up. Of concurrent callers with the code, exactly one gets true.
  bool useLoginCode(std::string_view text);

  const std::string& token() const { return token_; }
  int port() const { return port_; }
  Store& store() { return store_; }
  OneShot& quit() { return quit_; }

  // The pause between the quit answer and raising the quit signal.
  std::chrono::milliseconds quitDelay{200};
  // The clock that ages the login code; tests move it forward. Set before
  // serving starts.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

 private:
  Store& store_;
  const std::string token_;
  const int port_;
  const std::string loginCode_;
  const std::chrono::steady_clock::time_point loginCodeMade_;
  std::atomic<bool> loginCodeUsed_{false};
  OneShot quit_;
  std::atomic<bool> quitting_{false};
  std::vector<std::string> allowedHosts_;
  std::vector<std::string> allowedOrigins_;

  // The last note list and tag list answered, each with the store
  // generation it was made at: while the generation stays, so does the
  // answer.
  std::mutex listMu_;
  uint64_t listGeneration_ = 0;
  std::shared_ptr<const std::string> listBody_;
  uint64_t tagsGeneration_ = 0;
  std::shared_ptr<const std::string> tagsBody_;

  friend struct ServerRoutes;
};

// A Server with a fresh key and a fresh login code, each from NewToken.
std::unique_ptr<Server> NewServer(Store& store, int port);

// The seven security headers set on every answer.
const std::vector<HeaderField>& SecurityHeaders();

// ---- Small parsers (exposed for tests) ------------------------------------

// RFC 3339 in UTC: "2026-11-17T09:30:00.1234Z"; up to nine fraction digits,
// trailing zeros dropped, none when the fraction is zero.
std::string FormatRFC3339(Time t);
// RFC 3339 date-time with a fraction of any length (digits after the ninth
// are dropped) and "Z" or an offset.
std::optional<Time> ParseRFC3339(std::string_view s);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form), in whole seconds.
std::optional<int64_t> ParseHTTPDate(std::string_view s);
std::string FormatHTTPDate(int64_t unix_seconds);

// A byte range resolved against a size: [start, start + length).
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
struct RangeResult {
  enum Kind { kNone, kRanges, kUnsatisfiable, kInvalid } kind = kNone;
  std::vector<ByteRange> ranges;
};
// Parses a Range header ("bytes=0-99, -5, 100-") against a body of `size`
// bytes. Ranges that lie past the end are dropped; if none remains the
// result is kUnsatisfiable.
RangeResult ParseRange(std::string_view header, uint64_t size);

// Lexically cleaned absolute path: repeated "/" collapsed, "." and ".."
// resolved, a trailing "/" kept when the path had one.
std::string CleanPath(std::string_view path);

// Percent-decodes `s`; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_space);

// Percent-encodes one URL path segment: letters, digits and - _ . ~ $ & + :
// = @ pass, every other byte becomes %XX.
std::string EscapeSegment(std::string_view s);

}  // namespace quirelle
