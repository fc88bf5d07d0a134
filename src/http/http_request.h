// The request the handlers see, built from the parts of a parsed request
// head: which host it names, its decoded path and raw query, and the
// refusals the connection answers itself. Pure; the connection reads the
// head and sends the refusal.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"

namespace quirelle {

// A request the connection answers itself, with `status` and `text`, and
// then closes.
struct RequestRefusal {
  int status;
  std::string_view text;  // "505 HTTP Version Not Supported", ...
};

// Builds the request from its method, target and header fields as sent and
// its version (10 * major + minor). `host` is the authority of an
// absolute-form target (RFC 9112, 3.2.2; credentials before "@" dropped),
// otherwise the Host header ("" without one); `path` is the target's path,
// percent-decoded ("/" when the target is only a query); `rawQuery` is what
// follows "?", undecoded; a fragment is dropped. Refused, first match
// wins: a version other than 1.0 and 1.1 (505); a Transfer-Encoding other
// than exactly one "chunked" (501), since a body whose end cannot be found
// would be read as the next request; two Host headers (400, RFC 9112,
// 3.2); a path that does not decode to "/..." (400); an Expect other than
// "100-continue" (417).
std::expected<HttpRequest, RequestRefusal> BuildRequest(
    std::string_view method, std::string_view target, int version,
    std::vector<HeaderField> headers);

}  // namespace quirelle
