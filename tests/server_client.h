// A small blocking HTTP/1.1 client over a raw loopback socket, for the
// server tests: it sends exactly the bytes it is given, so malformed and
// slow requests can be written by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirelle::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // The first value of a header (case-insensitive), "" when missing.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// How long a test waits for an answer that must come: long, since builds
// with sanitizers under load are many times slower than a release build.
inline constexpr std::chrono::milliseconds kReplyWait{60000};

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // True when the server closed the connection (reads end) within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (!buf_.empty()) buf_.clear();
      int n = fill(until);
      if (n <= 0) return n == 0;
    }
  }

  // Reads one final response, passing over interim (1xx) ones; nothing when
  // the connection ends first or nothing arrives within `wait`. `head` says
  // the request was a HEAD.
  std::optional<HttpReply> Read(bool head = false,
                                std::chrono::milliseconds wait = kReplyWait) {
    return read(head, wait, /*interim=*/false);
  }

  // Reads the next response, interim ones included: a 1xx answer comes back
  // as it is, with no body.
  std::optional<HttpReply> ReadNext(
      std::chrono::milliseconds wait = kReplyWait) {
    return read(/*head=*/false, wait, /*interim=*/true);
  }

 private:
  std::optional<HttpReply> read(bool head, std::chrono::milliseconds wait,
                                bool interim) {
    auto until = std::chrono::steady_clock::now() + wait;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (fill(until) <= 0) return std::nullopt;
    }
    HttpReply reply;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::stoi(status_line.substr(9, 3));
    size_t pos =
        line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    if (reply.status / 100 == 1) {
      if (interim) return reply;
      return read(head,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now()),
                  interim);
    }
    bool no_body = head || reply.status == 204 || reply.status == 304;
    if (no_body) return reply;
    if (reply.header("Transfer-Encoding") == "chunked") {
      reply.chunked = true;
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (fill(until) <= 0) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < size + 2) {
          if (fill(until) <= 0) return std::nullopt;
        }
        reply.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
      return reply;
    }
    if (reply.has("Content-Length")) {
      size_t len = std::stoul(reply.header("Content-Length"));
      while (buf_.size() < len) {
        if (fill(until) <= 0) return std::nullopt;
      }
      reply.body = buf_.substr(0, len);
      buf_.erase(0, len);
      return reply;
    }
    while (fill(until) > 0) {
    }
    reply.body = std::move(buf_);
    buf_.clear();
    return reply;
  }

  // Reads more into buf_: the count, 0 at the end, -1 on timeout or error.
  int fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0) return 0;  // reset counts as closed
    buf_.append(tmp, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  int fd_ = -1;
  std::string buf_;
};

// Sends `raw` on a new connection and reads one response.
inline std::optional<HttpReply> RawRequest(int port, std::string_view raw,
                                           bool head = false) {
  RawConn conn(port);
  if (!conn.ok() || !conn.Send(raw)) return std::nullopt;
  return conn.Read(head);
}

}  // namespace quirelle::testing
