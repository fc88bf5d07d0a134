// Feeds arbitrary bytes to the multipart reader as a request body. The first
// byte picks the size of the pieces the body arrives in; small limits make
// the spill to temporary files, the header limit and the part limit reachable.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 16 + 1;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  quirelle::BodySource source = [&](char* buf,
                                    size_t cap) -> quirelle::Result<size_t> {
    size_t n = std::min({cap, chunk, body.size() - pos});
    std::copy_n(body.data() + pos, n, buf);
    pos += n;
    return n;
  };
  quirelle::MultipartLimits limits;
  limits.maxBody = 64 * 1024;
  limits.maxMemory = 256;
  limits.maxHeaderBytes = 512;
  limits.maxParts = 64;
  auto form = quirelle::ParseMultipart("multipart/form-data; boundary=XyZ",
                                       source, limits);
  if (!form) return 0;
  int64_t total = 0;
  for (const auto& part : (*form)->parts) {
    auto content = part.Read(limits.maxBody);
    if (!content || static_cast<int64_t>(content->size()) != part.size()) {
      abort();
    }
    total += part.size();
    if (part.fileName().find_first_of("/\\") != std::string::npos) abort();
  }
  if (total > static_cast<int64_t>(body.size())) abort();
  return 0;
}
