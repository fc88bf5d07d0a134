// Reads arbitrary bytes as a JSON request body with the reader in use and
// with the JSON library it replaced: both must accept the same bodies and
// find the same members in them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/json_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto want = quirelle::testing::referenceRead(body);
  auto got = quirelle::testing::newRead(body);
  if (got.has_value() != want.has_value() || (want && *got != *want)) {
    std::fprintf(
        stderr, "json reader: %s differs from the reference\n",
        got.has_value() != want.has_value() ? "the verdict" : "a member");
    std::abort();
  }
  return 0;
}
