// Checks arbitrary bytes as an uploaded SVG picture. Besides not failing,
// and in time proportional to the input (libFuzzer's time limit catches a
// slow path), a document the check accepts is valid UTF-8 and stays
// accepted with a byte-order mark before it, and text after its root
// element is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "svg_check.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!quirelle::IsSafeSvg(text)) return 0;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "svg check: %s\n", what);
    std::abort();
  };
  if (!quirelle::IsValidUtf8(text)) fail("accepted invalid UTF-8");
  if (!text.starts_with("\xEF\xBB\xBF") &&
      !quirelle::IsSafeSvg("\xEF\xBB\xBF" + std::string(text))) {
    fail("a byte-order mark changed the verdict");
  }
  if (quirelle::IsSafeSvg(std::string(text) + "x")) {
    fail("accepted text after the root element");
  }
  return 0;
}
