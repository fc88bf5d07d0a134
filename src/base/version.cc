/*
 * Puts together the one-line version text from kVersion, kBuildDate and the system and processor
 * names, which the preprocessor picks while compiling. Nothing asks the running machine, so the
 * line names the build target even when the program runs under emulation.
 */
#include "version.h"

#include <string>

namespace quirelle {
namespace {

// The system and processor names of this build, as the compiler says.
constexpr std::string_view kBuildOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#elif defined(__OpenBSD__)
    "openbsd";
#elif defined(__NetBSD__)
    "netbsd";
#else
    "unknown";
#endif

constexpr std::string_view kBuildArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
        "unknown";
#endif

}  // namespace

// A build for 64-bit x86 Linux ends the line in "linux/amd64".
std::string VersionLine() {
  return "Quirelle " + std::string(kVersion) + " " + std::string(kBuildDate) +
         " " + std::string(kBuildOS) + "/" + std::string(kBuildArch);
}

}  // namespace quirelle
