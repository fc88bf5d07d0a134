// The server proper: the session key and the one-time login code, the
// request guard, the routes and the JSON API, the application page, the
// client files and note attachments. Notes, rendering, search and archives
// are other modules' business; the server only wires them to HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "one_shot.h"
#include "store.h"

namespace quirelle {

// 64 lower-case hexadecimal digits from 32 random bytes of getrandom; ends
// the program with an error when the random source fails.
std::string NewToken();

// An answer body kept with the store generation it was made at: while the
// generation stays, so does the answer. Safe from any thread.
class CachedAnswer {
 public:
  // The body kept for `generation`, or null.
  std::shared_ptr<const std::string> Find(uint64_t generation);
  // Keeps `body`, made at `generation`, unless a newer one is kept (a slower
  // request made from an older list must not replace it).
  void Offer(uint64_t generation, std::shared_ptr<const std::string> body);

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::shared_ptr<const std::string> body_;
};

// How long after the start the one-time login code is accepted: long enough
// for a browser that has to start first on a slow machine.
inline constexpr std::chrono::seconds kLoginCodeLifetime{120};

class Server {
 public:
  // `login_code` is the one-time code for the browser opener (see
  // OpenerURL); empty means there is none. Its lifetime starts here. The
  // session cookie's value is made here, from NewToken.
  Server(Store& store, int port, std::string token,
         std::string login_code = {});

  // "quirelle-PORT.localhost": the name the browser reaches this program
  // by. Browsers resolve every name under "localhost" to the loopback
  // address themselves, and a cookie set under this name goes to no other
  // server, nor to another copy of the program (which has another port).
  const std::string& OwnHost() const { return ownHost_; }
  // "http://quirelle-PORT.localhost:PORT/auth?token=KEY": printed on the
  // console; logs in any number of times.
  std::string StartURL() const;
  // "http://quirelle-PORT.localhost:PORT/auth?token=CODE" with the
  // one-time login code: for the browser opener only, so that the key is
  // never handed to another process. Logs in once, within
  // kLoginCodeLifetime.
  std::string OpenerURL() const;
  // The complete request handler: the guard around the routes.
  HttpHandler Handler();

  // The key compared in time that depends on the length only.
  bool tokenOK(std::string_view text) const;
  // The first "qx_session" cookie of the request holds the session value.
  bool cookieOK(const HttpRequest& req) const;
  // True when `text` is the login code, compared like the key, and the code
  // is neither used nor older than kLoginCodeLifetime; the code is then used
  // up. Of concurrent callers with the code, exactly one gets true.
  bool UseLoginCode(std::string_view text);
  // True once the login code can no longer log in: used, or too old.
  bool LoginCodeSpent() const;

  const std::string& token() const { return token_; }
  // The session cookie's value: made for this run like the key, and not
  // the key, so that a cookie that went astray never opens the API.
  const std::string& session() const { return session_; }
  int port() const { return port_; }
  Store& store() { return store_; }
  OneShot& quit() { return quit_; }

  // The pause between the quit answer and raising the quit signal.
  std::chrono::milliseconds quitDelay{200};
  // The most change-stream requests that wait at once. Each holds a
  // connection and its thread, so this stays well below the service's
  // connection limit: the page's own requests always find room. A page
  // keeps one waiting; a further one is answered 503 at once. Set before
  // serving starts.
  size_t maxWaitingPolls = 64;
  // Why no earlier versions are kept when the history could not start
  // ("" when it runs, or was turned off on purpose); told to the page.
  std::string historyOff;
  // The change-stream requests waiting now.
  size_t WaitingPolls() const { return waitingPolls_.load(); }
  // The clock that ages the login code; tests move it forward. Set before
  // serving starts.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

 private:
  Store& store_;
  const std::string token_;
  const std::string session_;
  const int port_;
  const std::string ownHost_;
  const std::string loginCode_;
  const std::chrono::steady_clock::time_point loginCodeMade_;
  std::atomic<bool> loginCodeUsed_{false};
  OneShot quit_;
  std::atomic<bool> quitting_{false};
  std::atomic<size_t> waitingPolls_{0};
  std::vector<std::string> allowedHosts_;
  std::vector<std::string> allowedOrigins_;

  // The last answers of the note list (whole and compact) and the tag list.
  CachedAnswer notesAnswer_;
  CachedAnswer listAnswer_;
  CachedAnswer tagsAnswer_;

  friend struct ServerRoutes;
};

// A Server with a fresh key and a fresh login code, each from NewToken.
std::unique_ptr<Server> NewServer(Store& store, int port);

// The seven security headers set on every answer.
const std::vector<HeaderField>& SecurityHeaders();

// The content security policy of the application page: that of
// SecurityHeaders, with style elements that carry `style_nonce` admitted
// too. Thread-safe.
std::string PagePolicy(std::string_view style_nonce);

}  // namespace quirelle
