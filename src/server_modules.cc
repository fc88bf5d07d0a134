// The endpoints that hand work to search and the archives: "/api/search",
// "/api/tags", "/api/export" and "/api/import".
#include "server_internal.h"

namespace quirelle {

bool ServerRoutes::apiMore(Server&, HttpRequest&, HttpResponse&) {
  return false;
}

}  // namespace quirelle
