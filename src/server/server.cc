// The Server: session key and one-time login code, request guard, top-level
// routes with path cleaning, login and the key check in front of the JSON API.
#include "server.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http_parse.h"
#include "server_routes.h"
#include "text.h"

namespace quirelle {

std::shared_ptr<const std::string> CachedAnswer::Find(uint64_t generation) {
  std::lock_guard lock(mu_);
  return body_ && generation_ == generation ? body_ : nullptr;
}

void CachedAnswer::Offer(uint64_t generation,
                         std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  if (body_ && generation_ > generation) return;
  generation_ = generation;
  body_ = std::move(body);
}

namespace {

bool contains(const std::vector<std::string>& set, const std::string& v) {
  for (const std::string& s : set) {
    if (s == v) return true;
  }
  return false;
}

// Constant-time comparison: the time depends on the lengths only.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

std::string escapePath(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    out += EscapeSegment(path.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    out += '/';
    pos = slash + 1;
  }
  return out;
}

void redirect(HttpResponse& res, int status, const std::string& location) {
  res.status = status;
  res.Set("Location", location);
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body.clear();
}

}  // namespace

namespace {

// Every answer's policy; the page's adds a nonce for style elements
// (PagePolicy).
constexpr std::string_view kPolicyHead =
    "default-src 'none'; script-src 'self'; style-src 'self'";
constexpr std::string_view kPolicyTail =
    "; img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

}  // namespace

std::string PagePolicy(std::string_view style_nonce) {
  std::string policy(kPolicyHead);
  policy += " 'nonce-";
  policy += style_nonce;
  policy += '\'';
  policy += kPolicyTail;
  return policy;
}

const std::vector<HeaderField>& SecurityHeaders() {
  static const std::vector<HeaderField> kHeaders = {
      {"Content-Security-Policy",
       std::string(kPolicyHead) + std::string(kPolicyTail)},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  return kHeaders;
}

std::string NewToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Never run with a weak key.
      std::fprintf(stderr, "Quirelle: cannot read random bytes: %s\n",
                   ErrnoText(errno).c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    got += static_cast<size_t>(n);
  }
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) AppendHex(token, b, HexCase::kLower);
  return token;
}

Server::Server(Store& store, int port, std::string token,
               std::string login_code)
    : store_(store),
      token_(std::move(token)),
      session_(NewToken()),
      port_(port),
      ownHost_("quirelle-" + std::to_string(port) + ".localhost"),
      loginCode_(std::move(login_code)),
      loginCodeMade_(now()) {
  std::string p = std::to_string(port);
  allowedHosts_ = {ownHost_ + ":" + p, "127.0.0.1:" + p, "localhost:" + p};
  allowedOrigins_ = {"http://" + ownHost_ + ":" + p, "http://127.0.0.1:" + p,
                     "http://localhost:" + p};
}

std::unique_ptr<Server> NewServer(Store& store, int port) {
  return std::make_unique<Server>(store, port, NewToken(), NewToken());
}

std::string Server::StartURL() const {
  return "http://" + ownHost_ + ":" + std::to_string(port_) +
         "/auth?token=" + token_;
}

std::string Server::OpenerURL() const {
  return "http://" + ownHost_ + ":" + std::to_string(port_) +
         "/auth?token=" + loginCode_;
}

HttpHandler Server::Handler() {
  return [this](HttpRequest& req, HttpResponse& res) {
    ServerRoutes::guard(*this, req, res);
  };
}

bool Server::tokenOK(std::string_view text) const {
  return sameKey(text, token_);
}

bool Server::UseLoginCode(std::string_view text) {
  // An empty code would match an empty query: no code, no login.
  if (loginCode_.empty() || !sameKey(text, loginCode_)) return false;
  if (now() - loginCodeMade_ > kLoginCodeLifetime) return false;
  // exchange: of two requests racing with the code, only one logs in.
  return !loginCodeUsed_.exchange(true);
}

bool Server::LoginCodeSpent() const {
  return loginCode_.empty() || loginCodeUsed_.load() ||
         now() - loginCodeMade_ > kLoginCodeLifetime;
}

bool Server::cookieOK(const HttpRequest& req) const {
  for (const HeaderField& h : req.headers) {
    if (AsciiLower(h.name) != "cookie") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view()
                                            : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
        part.remove_prefix(1);
      }
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
        part.remove_suffix(1);
      }
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != "qx_session") {
        continue;
      }
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The first cookie of that name counts.
      return sameKey(value, session_);
    }
  }
  return false;
}

void ServerRoutes::guard(Server& s, HttpRequest& req, HttpResponse& res) {
  for (const HeaderField& h : SecurityHeaders()) res.Set(h.name, h.value);
  if (!contains(s.allowedHosts_, AsciiLower(req.host))) {
    PlainError(res, 421, "unexpected Host header");
    return;
  }
  if (auto origin = req.Header("Origin"); origin && !origin->empty()) {
    if (!contains(s.allowedOrigins_, AsciiLower(*origin))) {
      PlainError(res, 403, "cross-origin request refused");
      return;
    }
  }
  // The login passes from anywhere: it needs the key or the one-time code,
  // and the browser opener reaches it from a page on disk (cross-site).
  if (auto site = req.Header("Sec-Fetch-Site"); site && req.path != "/auth") {
    if (*site == "cross-site" || *site == "same-site") {
      PlainError(res, 403, "cross-site request refused");
      return;
    }
  }
  route(s, req, res);
}

void ServerRoutes::route(Server& s, HttpRequest& req, HttpResponse& res) {
  std::string query = req.rawQuery.empty() ? "" : "?" + req.rawQuery;
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    redirect(res, 301, escapePath(clean) + query);
    return;
  }
  const std::string& path = req.path;
  if (path == "/api" || path == "/assets" || path == "/files") {
    redirect(res, 301, path + "/" + query);
    return;
  }
  if (path == "/auth") {
    handleAuth(s, req, res);
  } else if (path.starts_with("/api/")) {
    requireToken(s, req, res);
  } else if (path.starts_with("/assets/")) {
    handleAsset(s, req, res);
  } else if (path == "/favicon.ico") {
    handleFavicon(s, req, res);
  } else if (path.starts_with("/files/")) {
    handleFile(s, req, res);
  } else {
    handleIndex(s, req, res);
  }
}

void ServerRoutes::handleAuth(Server& s, HttpRequest& req, HttpResponse& res) {
  // A cookie set under 127.0.0.1 or localhost would go to every server
  // there, whatever its port: the login moves to the program's own name
  // first, where the cookie goes to nobody else.
  const std::string own = s.ownHost_ + ":" + std::to_string(s.port_);
  if (AsciiLower(req.host) != own) {
    redirect(res, 303, "http://" + own + "/auth?" + req.rawQuery);
    return;
  }
  // The key, or once the browser opener's one-time code. Either way the
  // cookie holds the session value, and the answer never shows the code.
  std::string given = req.Query("token");
  if (!s.tokenOK(given) && !s.UseLoginCode(given)) {
    PlainError(res, 403, "wrong token");
    return;
  }
  // No Domain, Expires, Max-Age or Secure: a session cookie for this host.
  res.Set("Set-Cookie",
          "qx_session=" + s.session() + "; Path=/; HttpOnly; SameSite=Strict");
  // Came from another site (the opener's page on disk): a redirect would
  // carry that along, and the browser would send the page's request
  // without the Strict cookie. A step through a page of this origin does
  // not.
  auto site = req.Header("Sec-Fetch-Site");
  if (site && *site != "same-origin" && *site != "none") {
    res.status = 200;
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.body =
        "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=/\">\n"
        "<title>Quirelle</title>\n<a href=\"/\">Quirelle</a>\n";
    return;
  }
  redirect(res, 303, "/");
}

void ServerRoutes::requireToken(Server& s, HttpRequest& req,
                                HttpResponse& res) {
  auto key = req.Header("X-Quirelle-Token");
  if (!key || !s.tokenOK(*key)) {
    writeError(res, 401, "missing or wrong session token");
    return;
  }
  apiRouter(s, req, res);
}

void ServerRoutes::apiRouter(Server& s, HttpRequest& req, HttpResponse& res) {
  const std::string& p = req.path;
  if (p == "/api/info") return apiInfo(s, req, res);
  if (p == "/api/notes") return apiNotes(s, req, res);
  if (p == "/api/list") return apiList(s, req, res);
  if (p == "/api/note") return apiNote(s, req, res);
  if (p == "/api/render") return apiRender(s, req, res);
  if (p == "/api/rename") return apiRename(s, req, res);
  if (p == "/api/delete") return apiDelete(s, req, res);
  if (p == "/api/search") return apiSearch(s, req, res);
  if (p == "/api/tags") return apiTags(s, req, res);
  if (p == "/api/graph") return apiGraph(s, req, res);
  if (p == "/api/export") return apiExport(s, req, res);
  if (p == "/api/import") return apiImport(s, req, res);
  if (p == "/api/picture") return apiPicture(s, req, res);
  if (p == "/api/attachment") return apiAttachment(s, req, res);
  if (p == "/api/settings") return apiSettings(s, req, res);
  if (p == "/api/quit") return apiQuit(s, req, res);
  if (p == "/api/changes") return apiChanges(s, req, res);
  if (p == "/api/history") return apiHistory(s, req, res);
  if (p == "/api/history/version") return apiHistoryVersion(s, req, res);
  PlainError(res, 404, "404 page not found");
}

}  // namespace quirelle
