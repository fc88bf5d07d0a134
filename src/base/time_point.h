// The one time type: a file's modification time, kept to the nanosecond
// the file system gives, and the times the protocols format from it.
#pragma once

#include <chrono>

namespace quirelle {

// Modification times keep the file system's nanoseconds.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace quirelle
