// libarchive's own header. This project's "archive.h" shadows the system
// header of the same name on the include path, so it is reached through
// #include_next from here (include this file with angle brackets).
#pragma once
// Marked as a system header so that -Wpedantic accepts #include_next.
#pragma GCC system_header

#include_next <archive.h>
#include <archive_entry.h>
