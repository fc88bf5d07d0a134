// The program's command line, the default notes folder and the browser
// launch. Kept out of main.cc so that tests can reach them.
#include "cli.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

// POSIX leaves this declaration to the program; posix_spawnp gets it so that the opener runs with
// our environment.
extern char** environ;

namespace quirelle {
namespace {

// The kind decides whether ParseArgs may take the next argument as the value. A switch never does:
// in "-version false" the word "false" ends the options, and only "-version=false" turns the
// switch off.
enum class Kind { kText, kInt, kSwitch };

// One row drives both the usage listing and the lookup in ParseArgs. Storing the value is
// separate: ParseArgs puts a kInt value into `port` and a kText value other than "history" into
// `dir`, so a new option needs its own branch there.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In the order of the usage listing (by name).
constexpr Flag kFlags[] = {
    {"dir", Kind::kText, "folder with notes (created if missing)"},
    {"history", Kind::kText,
     "folder for earlier versions of notes (off = keep none)"},
    {"no-browser", Kind::kSwitch,
     "do not open the browser, only print the address"},
    {"port", Kind::kInt, "port on 127.0.0.1 (0 = pick a free one)"},
    {"version", Kind::kSwitch, "print the version and exit"},
};

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Only these exact spellings count; "yes", "tRUE" or an empty value gives nothing, which ParseArgs
// reports as an error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" ||
      v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
      v == "False") {
    return false;
  }
  return std::nullopt;
}

// Reads a whole decimal number with an optional sign. The sign is taken off by hand because the
// magnitude is parsed as unsigned, which leaves room for the lowest int64_t; a second sign, as in
// "+-5", is refused.
std::optional<int64_t> parseInt(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars stops quietly at the first byte that is not a digit, so "80x" is caught only by
  // comparing `end`; a magnitude beyond 64 bits shows in `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of exactly 2^63 is
    // accepted, and the unsigned subtraction wraps it to the bit pattern of INT64_MIN.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Turns a parse error into the result: the message, then the usage listing, with exit code 2.
// Options read before the error stay in `parsed`.
ParsedArgs fail(ParsedArgs parsed, std::string_view message,
                std::string_view default_dir) {
  parsed.exitCode = 2;
  parsed.err = std::string(message) + "\n" + Usage(default_dir);
  return parsed;
}

}  // namespace

std::string defaultDir() {
  const char* env = getenv("QUIRELLE_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  std::string home;
  if (const char* h = getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    // The strings `pw` points to live in this buffer, so the home path is copied out before the
    // block ends.
    std::string buf(16384, '\0');
    // getpwuid_r also returns 0 when the user has no entry; only a null `found` tells that case
    // apart.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr &&
        found->pw_dir[0] != '\0') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return "Quirelle";
  // A home of "/" then gives "/Quirelle", without a doubled slash.
  if (home.back() != '/') home += '/';
  return home + "Quirelle";
}

std::string Usage(std::string_view default_dir) {
  std::string out = "Usage: quirelle [options]\n";
  for (const Flag& f : kFlags) {
    out += "  -" + std::string(f.name);
    if (f.kind == Kind::kText) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t" + std::string(f.help);
    if (f.name == "dir") {
      out += " (default \"" + std::string(default_dir) + "\")";
    }
    if (f.name == "history") {
      out += " (default \"$XDG_STATE_HOME/quirelle/history\")";
    }
    out += "\n";
  }
  return out;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args,
                     std::string_view default_dir) {
  ParsedArgs parsed;
  parsed.options.dir = std::string(default_dir);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "-" alone and anything without a leading dash end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--": end of options, itself consumed
    }
    // Refuses a third dash or a missing name, as in "---port", "-=5" and "--=5".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(std::move(parsed), "bad flag syntax: " + std::string(arg),
                  default_dir);
    }
    std::string_view name = body;
    // Kept optional so that "-history=" (an empty value was given) differs from "-history" (the
    // value is the next argument).
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-dir=/a=b" names the folder "/a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Help is not in the table, so it is recognised only after the lookup fails.
      if (name == "h" || name == "help") {
        parsed.exitCode = 0;
        parsed.err = Usage(default_dir);
        return parsed;
      }
      return fail(std::move(parsed),
                  "flag provided but not defined: -" + std::string(name),
                  default_dir);
    }
    if (flag->kind == Kind::kSwitch) {
      bool on = true;
      if (value) {
        std::optional<bool> b = parseBool(*value);
        if (!b) {
          return fail(std::move(parsed),
                      "invalid boolean value \"" + std::string(*value) +
                          "\" for -" + std::string(name),
                      default_dir);
        }
        on = *b;
      }
      if (name == "no-browser") parsed.options.noBrowser = on;
      if (name == "version") parsed.options.version = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail(std::move(parsed),
                    "flag needs an argument: -" + std::string(name),
                    default_dir);
      }
      // The next argument is taken whatever it looks like: "-dir -version" selects a folder called
      // "-version". Advancing `i` keeps it from being parsed again as an option.
      value = args[++i];
    }
    if (flag->kind == Kind::kInt) {
      std::optional<int64_t> n = parseInt(*value);
      if (!n) {
        return fail(std::move(parsed),
                    "invalid value \"" + std::string(*value) + "\" for -" +
                        std::string(name) + ": not an integer",
                    default_dir);
      }
      parsed.options.port = *n;
    } else if (name == "history") {
      parsed.options.history = std::string(*value);
    } else {
      parsed.options.dir = std::string(*value);
    }
  }
  return parsed;
}

Result<void> openBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The opener gets no console: whatever it prints is not ours to show.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Our threads block SIGINT and SIGTERM; the opener must not inherit that.
  // Nor the ignored SIGPIPE.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: a browser it starts must survive Ctrl+C in our
  // console and the closing of our terminal window.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSID);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // Looks the program up in PATH and returns the error number itself instead of setting errno, so
  // `err` is what SystemError gets.
  int err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(SystemError("start " + program, err));
  // Reap the opener whenever it ends, so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    // Only an interrupted wait is retried; any other failure ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<std::string> WriteOpenerPage(std::string_view url) {
  std::string base;
  // The first variable holding an absolute path to an existing directory wins; a relative or stale
  // one is passed over.
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = getenv(var);
    struct stat st;
    if (v != nullptr && v[0] == '/' && stat(v, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      base = v;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  // mkdtemp makes the folder with a name nobody holds, for its owner only.
  std::string dir = base + "/quirelle-XXXXXX";
  // mkdtemp replaces the X's inside `dir` itself, so the page's path can be built only after it
  // succeeds.
  if (mkdtemp(dir.data()) == nullptr) {
    return std::unexpected(SystemError("make a folder in " + base, errno));
  }
  std::string path = dir + "/open.html";
  // The refresh moves on after zero seconds; the link serves a browser that does not follow it.
  // `url` goes unescaped into two quoted attributes, so a quote character in it would end them
  // early.
  const std::string page =
      "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      std::string(url) + "\">\n<title>Quirelle</title>\n<a href=\"" +
      std::string(url) + "\">Open Quirelle</a>\n";
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse a file or follow a link already at
  // that path; mode 0600 leaves the page to its owner.
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, page.data(), page.size()) ==
                           static_cast<ssize_t>(page.size());
  // Saved at once, because the close below may overwrite errno.
  int err = errno;
  // close can report a write error that came late. It counts only when the write had succeeded, so
  // the first error is the one returned.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // Takes away a partly written page and the new folder, so that a failure leaves neither
    // behind.
    RemoveOpenerPage(path);
    return std::unexpected(SystemError("write " + path, err));
  }
  return path;
}

void RemoveOpenerPage(const std::string& path) {
  // The file goes first because rmdir removes only an empty folder. Both results are ignored,
  // which makes a call for a page already gone harmless.
  unlink(path.c_str());
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) rmdir(path.substr(0, slash).c_str());
}

}  // namespace quirelle
