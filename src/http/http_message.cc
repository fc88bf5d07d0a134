// Requests and answers as the handlers see them: header and query lookup,
// whole bodies, and answers sent whole or streamed (chunked, or until the
// connection ends for HTTP/1.0).
#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <string>

#include "http.h"
#include "http_parse.h"
#include "large_buffer.h"
#include "text.h"

namespace quirelle {

namespace http = boost::beast::http;

std::string StatusLine(int status) {
  std::string_view reason =
      http::obsolete_reason(static_cast<http::status>(status));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line += reason == "<unknown-status>" ? "Status" : reason;
  line += "\r\n";
  return line;
}

std::optional<std::string_view> HttpRequest::Header(
    std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (AsciiEqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string HttpRequest::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> key =
        PercentDecode(pair.substr(0, eq), /*plus_space=*/true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    std::optional<std::string> value =
        PercentDecode(pair.substr(eq + 1), /*plus_space=*/true);
    if (value) return *value;
  }
  return "";
}

std::optional<std::string> HttpRequest::ReadBody(size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  // With a Content-Length the body lands in one buffer of its final size;
  // a chunked body grows its buffer as it arrives.
  if (auto length = Header("Content-Length")) {
    uint64_t n = 0;
    auto [end, ec] =
        std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) {
      // A body over the limit is still read up to it, as any other, so the
      // client has sent it before the refusal arrives.
      ReserveLarge(out, static_cast<size_t>(std::min<uint64_t>(n, limit + 1)));
    }
  } else {
    out.reserve(std::min<size_t>(limit, 64 * 1024));
  }
  for (;;) {
    if (out.size() == out.capacity()) {
      // Full: whether more comes is asked with a small read first, so a
      // body of the announced length is never copied into a larger buffer.
      char probe[4096];
      int64_t n = body->Read(probe, sizeof probe);
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
      out.append(probe, static_cast<size_t>(n));
      continue;
    }
    size_t used = out.size();
    size_t room = std::min(out.capacity(), limit + 1) - used;
    if (room == 0) return std::nullopt;
    int64_t got = 0;
    out.resize_and_overwrite(used + room, [&](char* p, size_t) {
      got = body->Read(p + used, room);
      return used + static_cast<size_t>(std::max<int64_t>(got, 0));
    });
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    if (out.size() > limit) return std::nullopt;
  }
}

void HttpResponse::Set(std::string_view name, std::string_view value) {
  Del(name);
  headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> HttpResponse::Get(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (AsciiEqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void HttpResponse::Del(std::string_view name) {
  std::erase_if(headers, [&](const HeaderField& h) {
    return AsciiEqualFold(h.name, name);
  });
}

std::string HttpResponse::header(bool chunked) {
  committed_ = true;
  // HTTP/1.0 knows no chunks: the body then ends with the connection.
  if (chunked && http10) {
    chunked = false;
    keepAlive = false;
  }
  chunked_ = chunked;
  if (sink != nullptr && sink->Closing()) keepAlive = false;
  bool no_body = status == 204 || status == 304 || status < 200;
  std::string out = StatusLine(status);
  for (const HeaderField& h : headers) {
    if (AsciiEqualFold(h.name, "Content-Length") ||
        AsciiEqualFold(h.name, "Transfer-Encoding") ||
        AsciiEqualFold(h.name, "Connection")) {
      continue;
    }
    out += h.name + ": " + h.value + "\r\n";
  }
  out += "Date: " +
         FormatHTTPDate(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()) +
         "\r\n";
  if (!no_body) {
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (committed_ && http10 && !contentLength && streaming_) {
      // Length unknown: the end of the connection ends the body.
    } else if (contentLength) {
      out += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    } else {
      out += "Content-Length: " + std::to_string(wholeBody().size()) + "\r\n";
    }
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

bool HttpResponse::sendHeader(bool chunked) {
  std::string out = header(chunked);
  if (sink == nullptr || !sink->Send(out)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool HttpResponse::Write(std::string_view data) {
  if (failed_) return false;
  streaming_ = true;
  if (!committed_ && !sendHeader(/*chunked=*/!contentLength)) return false;
  if (headOnly || data.empty()) return true;
  bool ok;
  if (chunked_) {
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk(size, static_cast<size_t>(n));
    chunk += data;
    chunk += "\r\n";
    ok = sink->Send(chunk);
  } else {
    ok = sink->Send(data);
  }
  if (!ok) failed_ = true;
  return ok;
}

bool HttpResponse::Finish() {
  if (failed_) return false;
  if (!committed_) {
    std::string head = header(/*chunked=*/false);
    bool no_body = status == 204 || status == 304 || status < 200;
    std::string_view whole =
        headOnly || no_body ? std::string_view() : wholeBody();
    if (sink == nullptr || !sink->Send(head, whole)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  if (chunked_ && !headOnly) {
    if (!sink->Send("0\r\n\r\n")) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace quirelle
