/*
 * Turns a request line and its headers into the HttpRequest the handlers see, or into a refusal
 * with a status and text. BuildRequest checks the version, the transfer codings and the number of
 * Host headers, then splits the target into host, path and query, and looks at Expect last; the
 * first check that fails decides the answer. The two helpers only inspect their input and return
 * views or a verdict. The body pointer is not set here.
 */
#include "http_request.h"

#include <optional>
#include <utility>

#include "http_parse.h"
#include "text.h"

namespace quirelle {
namespace {

// RFC 9112, 6.1: chunked is the only transfer coding we can undo. True when
// the request has no Transfer-Encoding header, or when its codings, over
// all such headers, are exactly one "chunked" (empty list elements aside).
bool transferCodingKnown(const HttpRequest& req) {
  bool present = false;
  int chunked = 0, other = 0;
  for (const HeaderField& h : req.headers) {
    if (!AsciiEqualFold(h.name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view list = h.value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = TrimBlanksAndTabs(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view()
                                             : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (AsciiEqualFold(coding, "chunked")) {
        ++chunked;
      } else {
        ++other;
      }
    }
  }
  // "gzip, chunked" and a repeated "chunked" both fail. So does a header that is present but lists
  // nothing, since chunked is then 0.
  return !present || (chunked == 1 && other == 0);
}

// Splits an absolute-form target ("http://host:port/path?q") into its
// authority and the rest; nothing for other forms.
std::optional<std::pair<std::string_view, std::string_view>> absoluteForm(
    std::string_view target) {
  size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = target.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Credentials before "@" are not part of the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return std::make_pair(authority, tail);
}

}  // namespace

std::expected<HttpRequest, RequestRefusal> BuildRequest(
    std::string_view method, std::string_view target, int version,
    std::vector<HeaderField> headers) {
  HttpRequest req;
  req.method = std::string(method);
  req.target = std::string(target);
  req.version = version;
  req.headers = std::move(headers);
  if (req.version != 10 && req.version != 11) {
    return std::unexpected(
        RequestRefusal{505, "505 HTTP Version Not Supported"});
  }
  if (!transferCodingKnown(req)) {
    return std::unexpected(
        RequestRefusal{501, "501 Not Implemented: transfer coding"});
  }
  int hosts = 0;
  for (const HeaderField& h : req.headers) {
    if (AsciiEqualFold(h.name, "Host")) ++hosts;
  }
  // Applies to absolute-form targets too, although their Host header is not used.
  if (hosts > 1) {
    return std::unexpected(
        RequestRefusal{400, "400 Bad Request: two Host headers"});
  }

  std::string_view path_and_query;
  // RFC 9112, 3.2.2: an absolute-form target names the host itself and
  // the Host header is ignored.
  if (auto abs = absoluteForm(target)) {
    req.host = std::string(abs->first);
    path_and_query = abs->second.empty() ? "/" : abs->second;
  } else {
    // A missing Host header is not refused here; the host is then an empty string.
    req.host = std::string(req.Header("Host").value_or(""));
    path_and_query = target;
  }
  // The fragment is cut before the query is looked for, so in "/a#b?c" the "?" does not start a
  // query.
  if (size_t hash = path_and_query.find('#'); hash != std::string_view::npos) {
    path_and_query = path_and_query.substr(0, hash);
  }
  std::string_view raw_path =
      path_and_query.substr(0, path_and_query.find('?'));
  if (size_t q = path_and_query.find('?'); q != std::string_view::npos) {
    // Kept encoded because HttpRequest::Query splits on "&" and "=" first and decodes afterwards;
    // an encoded %26 thus stays inside its value.
    req.rawQuery = std::string(path_and_query.substr(q + 1));
  }
  std::optional<std::string> path =
      raw_path.empty() && !path_and_query.empty() && path_and_query[0] == '?'
          ? std::optional<std::string>("/")
          : PercentDecode(raw_path, /*plus_space=*/false);
  // Refuses bad percent-encoding, an empty target and forms without a leading "/", such as "*".
  if (!path || path->empty() || (*path)[0] != '/') {
    return std::unexpected(RequestRefusal{400, "400 Bad Request"});
  }
  req.path = std::move(*path);

  if (auto expect = req.Header("Expect");
      expect && !AsciiEqualFold(*expect, "100-continue")) {
    return std::unexpected(RequestRefusal{417, "417 Expectation Failed"});
  }
  return req;
}

}  // namespace quirelle
