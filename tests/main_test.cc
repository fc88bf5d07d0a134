// The whole program, started as a process: version line, command-line
// errors, start-up failures, the start lines, the browser opener, and
// stopping by Ctrl+C, by SIGTERM and by Quit from the browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "server_client.h"
#include "test_util.h"
#include "version.h"

extern char** environ;

namespace quirelle {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TempDir;

const std::string kProgram = std::string(QUIRELLE_BINARY_DIR) + "/quirelle";

// A running copy of the program with its output captured; `max_files`,
// when set, is its limit of open descriptors.
class Program {
 public:
  explicit Program(std::vector<std::string> args,
                   std::vector<std::string> env_extra = {}, int max_files = 0) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> all = {kProgram};
    if (max_files > 0) {
      all = {"/bin/sh", "-c",
             "ulimit -n " + std::to_string(max_files) + " && exec \"$@\"", "sh",
             kProgram};
    }
    all.insert(all.end(), args.begin(), args.end());
    // Earlier versions of notes go to the program's own folder, never to
    // the home's, unless the test names one.
    if (std::none_of(env_extra.begin(), env_extra.end(),
                     [](const std::string& x) {
                       return x.starts_with("XDG_STATE_HOME=");
                     })) {
      env_extra.push_back("XDG_STATE_HOME=" + state_.path().string());
    }
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // `env_extra` replaces variables of the same name.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var = *e;
      std::string_view name = var.substr(0, var.find('=') + 1);
      if (std::none_of(
              env_extra.begin(), env_extra.end(),
              [&](const std::string& x) { return x.starts_with(name); })) {
        env.push_back(*e);
      }
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(),
                          envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_);
    close(err_);
  }

  // Reads standard output until it holds `lines` lines (or 10 s pass).
  std::vector<std::string> ReadLines(size_t lines) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::count(out_text_.begin(), out_text_.end(), '\n') <
               static_cast<long>(lines) &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out_text_.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    size_t pos = 0, nl;
    while ((nl = out_text_.find('\n', pos)) != std::string::npos) {
      out.push_back(out_text_.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Waits for the end (at most 10 s) and reads what is left of the output.
  int Wait() {
    auto until = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    drain(out_, out_text_);
    drain(err_, err_text_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Signal(int sig) { kill(pid_, sig); }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  static void drain(int fd, std::string& text) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  }

  testing::TempDir state_;  // XDG_STATE_HOME of the program
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string out_text_, err_text_;
};

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kProgram)) {
      GTEST_SKIP() << "the program is not built";
    }
  }
  TempDir dir_;
};

TEST_F(MainTest, VersionPrintsOneLineAndTouchesNothing) {
  auto notes = dir_ / "missing";
  Program p({"-dir", notes.string(), "-no-browser", "--version"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.out(), VersionLine() + "\n");
  EXPECT_EQ(p.err(), "");
  EXPECT_FALSE(std::filesystem::exists(notes));
}

TEST_F(MainTest, CommandLineErrorsAndHelp) {
  Program bad({"-colour"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_EQ(bad.out(), "");
  EXPECT_NE(bad.err().find("-colour"), std::string::npos);
  EXPECT_NE(bad.err().find("port on 127.0.0.1 (0 = pick a free one)"),
            std::string::npos);
  Program help({"-help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(
      (help.out() + help.err()).find("folder with notes (created if missing)"),
      std::string::npos);
}

TEST_F(MainTest, StartFailuresEndWithCodeOne) {
  auto taken = Listen(0);
  ASSERT_TRUE(taken);
  for (const std::string& port :
       {std::to_string(taken->port()), std::string("70000")}) {
    SCOPED_TRACE(port);
    Program p({"-dir", dir_.path().string(), "-port", port, "-no-browser"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_TRUE(p.err().starts_with("Quirelle: cannot listen on 127.0.0.1: "))
        << p.err();
  }
  testing::WriteFile(dir_ / "file", "x");
  Program folder({"-dir", (dir_ / "file/notes").string(), "-no-browser"});
  EXPECT_EQ(folder.Wait(), 1);
  EXPECT_EQ(folder.out(), "");
  EXPECT_TRUE(folder.err().starts_with("Quirelle: cannot open notes folder: "))
      << folder.err();
}

// Starts the program on a fresh folder and checks its four start lines;
// returns the port.
testing::HttpReply get(int port, const std::string& target);

// The port of a printed address "http://quirelle-PORT.localhost:PORT/...".
int portOf(const std::string& url) {
  size_t at = url.find(".localhost:");
  return at == std::string::npos ? 0 : std::stoi(url.substr(at + 11));
}

int startAndCheck(Program& p, const std::filesystem::path& dir) {
  auto lines = p.ReadLines(4);
  EXPECT_EQ(lines.size(), 4u) << p.out();
  if (lines.size() < 4) return 0;
  EXPECT_EQ(lines[0], "Quirelle " + std::string(kVersion));
  EXPECT_EQ(lines[1],
            "Notes folder: " + std::filesystem::canonical(dir).string());
  const std::string open = "Open in the browser: http://quirelle-";
  EXPECT_TRUE(lines[2].starts_with(open)) << lines[2];
  EXPECT_EQ(lines[3],
            "Keep this window open while you work. Press Ctrl+C (or use Quit "
            "in the app) to stop.");
  std::string url = lines[2].substr(open.size() - 16);
  // "http://quirelle-PORT.localhost:PORT/auth?token=KEY"
  int port = portOf(url);
  EXPECT_TRUE(url.starts_with("http://quirelle-" + std::to_string(port) +
                              ".localhost:" + std::to_string(port) + "/auth"))
      << url;
  std::string token = url.substr(url.find("token=") + 6);
  EXPECT_EQ(token.size(), 64u);
  // The printed address logs in.
  EXPECT_EQ(get(port, url.substr(url.find("/auth"))).status, 303);
  return port;
}

// One GET of `target` on the port under the program's own name; the reply
// (status 0 when none came).
testing::HttpReply get(int port, const std::string& target) {
  std::string p = std::to_string(port);
  auto reply = testing::RawRequest(
      port, "GET " + target + " HTTP/1.1\r\nHost: quirelle-" + p +
                ".localhost:" + p + "\r\n\r\n");
  return reply.value_or(testing::HttpReply{});
}

// The opener gets the path of a page that only its user may read, never an
// address with a secret in it: every local user can read a process's
// arguments. The page sends the browser on with a one-time login code and
// is gone once that code is used.
TEST_F(MainTest, TheBrowserOpenerGetsAPrivatePageNotACode) {
  // A fake opener first on the PATH records its arguments, one per line;
  // the rename makes the record appear whole.
  auto bin = dir_ / "bin";
  auto record = dir_ / "opener-args";
  auto run = dir_ / "run";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(run);
  testing::WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                           record.string() + ".tmp' && mv '" +
                                           record.string() + ".tmp' '" +
                                           record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open",
                               std::filesystem::perms::owner_all);
  const char* path = getenv("PATH");
  auto notes = dir_ / "notes";
  Program p({"-dir", notes.string()},
            {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
             "XDG_RUNTIME_DIR=" + run.string()});
  int port = startAndCheck(p, notes);  // logs in with the printed key once
  ASSERT_NE(port, 0);
  std::string printed = p.ReadLines(4)[2];
  std::string key = printed.substr(printed.find("token=") + 6);

  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(record) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::string args = testing::ReadFile(record);
  ASSERT_TRUE(args.ends_with("\n")) << args;
  std::filesystem::path page = args.substr(0, args.size() - 1);
  EXPECT_EQ(page.string().find('\n'), std::string::npos) << "one argument";
  EXPECT_EQ(page.parent_path().parent_path(), run);
  EXPECT_TRUE(page.parent_path().filename().string().starts_with("quirelle-"));
  EXPECT_EQ(page.filename(), "open.html");
  struct stat st;
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(page.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string html = testing::ReadFile(page);
  std::string prefix = "http://quirelle-" + std::to_string(port) +
                       ".localhost:" + std::to_string(port) + "/auth?token=";
  size_t at = html.find("url=" + prefix);
  ASSERT_NE(at, std::string::npos) << html;
  std::string code = html.substr(at + 4 + prefix.size(), 64);
  EXPECT_NE(code, key);
  EXPECT_EQ(args.find(code), std::string::npos);
  EXPECT_EQ(args.find(key), std::string::npos);

  std::string target = "/auth?token=" + code;
  testing::HttpReply first = get(port, target);
  EXPECT_EQ(first.status, 303);
  EXPECT_TRUE(first.header("Set-Cookie").starts_with("qx_session="));
  EXPECT_EQ(first.header("Set-Cookie").find(key), std::string::npos);
  EXPECT_EQ(get(port, target).status, 403);
  // The printed address keeps working.
  EXPECT_EQ(get(port, printed.substr(printed.find("/auth"))).status, 303);
  // Used up, the page and its folder go.
  until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists(page.parent_path()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(page.parent_path()));

  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.out().find(code), std::string::npos) << p.out();
  EXPECT_EQ(p.err().find(code), std::string::npos) << p.err();
}

TEST_F(MainTest, CtrlCStopsCleanlyAndASecondOneIsAbsorbed) {
  auto notes = dir_ / "notes";
  Program p({"-dir", notes.string(), "-port", "0", "-no-browser"},
            {"QUIRELLE_DIR="});
  int port = startAndCheck(p, notes);
  ASSERT_NE(port, 0);
  // An idle keep-alive connection does not hold up the stop.
  RawConn idle(port);
  ASSERT_TRUE(idle.ok());
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(p.out().ends_with("\nQuirelle stopped.\n")) << p.out();
  EXPECT_EQ(p.err(), "");
}

// Temporary files that interrupted saves left behind are removed at the
// start, and said so in one line after the four start lines.
TEST_F(MainTest, HistoryGoesToTheStateFolderOrSaysWhyItIsOff) {
  testing::TempDir state;
  Program p({"-dir", dir_.path().string(), "-port", "0", "-no-browser"},
            {"XDG_STATE_HOME=" + state.path().string()});
  ASSERT_GE(p.ReadLines(4).size(), 4u) << p.out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.err(), "");
  // One folder for this notes folder, named after it.
  auto kept = std::filesystem::directory_iterator(state / "quirelle/history");
  ASSERT_NE(kept, std::filesystem::directory_iterator());
  EXPECT_TRUE(kept->path().filename().string().starts_with(
      dir_.path().filename().string() + "-"));

  testing::WriteFile(dir_ / "file", "x");
  for (const std::string& where :
       {(dir_ / "file/h").string(), (dir_ / "inside").string()}) {
    SCOPED_TRACE(where);
    Program off({"-dir", dir_.path().string(), "-port", "0", "-no-browser",
                 "-history", where});
    ASSERT_GE(off.ReadLines(4).size(), 4u) << off.out();
    off.Signal(SIGTERM);
    EXPECT_EQ(off.Wait(), 0);
    EXPECT_TRUE(off.err().starts_with("History is off: ")) << off.err();
  }
}

TEST_F(MainTest, StartSaysHowManyTemporaryFilesItRemoved) {
  struct Case {
    int files;
    const char* line;  // the fifth line
  };
  const Case kCases[] = {
      {0, "Quirelle stopped."},
      {1, "Removed 1 temporary file left by an interrupted save."},
      {2, "Removed 2 temporary files left by interrupted saves."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.files);
    testing::TempDir dir;
    const time_t old = time(nullptr) - 3600;
    for (int i = 0; i < c.files; ++i) {
      const auto tmp = dir / (".qx-tmp-" + std::to_string(i));
      testing::WriteFile(tmp, "part of a note");
      struct timespec times[2] = {{old, 0}, {old, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    }
    Program p({"-dir", dir.path().string(), "-port", "0", "-no-browser"});
    ASSERT_GE(p.ReadLines(4).size(), 4u) << p.out();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    auto lines = p.ReadLines(5);
    ASSERT_GE(lines.size(), 5u) << p.out();
    EXPECT_TRUE(lines[3].starts_with("Keep this window open")) << lines[3];
    EXPECT_EQ(lines[4], c.line);
    EXPECT_FALSE(std::filesystem::exists(dir / ".qx-tmp-0"));
  }
}

// SIGHUP is what the program gets when its terminal window is closed.
TEST_F(MainTest, SigtermAndSighupStopCleanly) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Program p({"-dir", dir_.path().string(), "-no-browser"});
    ASSERT_NE(startAndCheck(p, dir_.path()), 0);
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(p.out().ends_with("Quirelle stopped.\n"));
  }
}

// A browser that the opener starts must outlive the console: Ctrl+C there
// goes to the console's whole process group, and closing the window hangs
// up its whole session. So the opener leads a session of its own.
TEST_F(MainTest, TheOpenerRunsInASessionOfItsOwn) {
  auto bin = dir_ / "bin";
  auto pid_file = dir_ / "opener.pid";
  testing::WriteFile(
      bin / "xdg-open",
      "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  std::filesystem::permissions(bin / "xdg-open",
                               std::filesystem::perms::owner_all);
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  Program p({"-dir", (dir_ / "notes").string()});
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(p.ReadLines(4).size(), 4u);
  auto until = std::chrono::steady_clock::now() + 10s;
  std::string written;
  while (!written.ends_with("\n") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    written = testing::ReadFile(pid_file);
  }
  ASSERT_TRUE(written.ends_with("\n")) << "the opener did not start";
  pid_t opener = std::stoi(written);
  EXPECT_EQ(getsid(opener), opener);
  kill(opener, SIGKILL);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(MainTest, QuitFromTheBrowserStopsAfterTheAnswer) {
  Program p({"-dir", dir_.path().string(), "-no-browser"});
  auto lines = p.ReadLines(4);
  ASSERT_EQ(lines.size(), 4u);
  std::string url = lines[2].substr(lines[2].find("http://"));
  int port = portOf(url);
  std::string token = url.substr(url.find("token=") + 6);
  auto reply = testing::RawRequest(
      port,
      "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nX-Quirelle-Token: " + token + "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}\n");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(p.out().ends_with("Quirelle stopped.\n"));
}

// Connections that had their answer, even a refusal, and then wait for
// more once held a descriptor each until none was left for the page.
// Under a limit of 128 descriptors, 400 of them must make room for a fresh
// request.
TEST_F(MainTest, IdleConnectionsGiveWayUnderALowDescriptorLimit) {
  Program p({"-dir", dir_.path().string(), "-no-browser"}, {}, 128);
  int port = startAndCheck(p, dir_.path());
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(idle.back()->ok()) << "connection " << i;
    // A wrong Host and no key: refused, but kept alive.
    ASSERT_TRUE(
        idle.back()->Send("GET /api/info HTTP/1.1\r\n"
                          "Host: elsewhere\r\n\r\n"));
    auto reply = idle.back()->Read(false, 5000ms);
    ASSERT_TRUE(reply) << "connection " << i;
    EXPECT_EQ(reply->status, 421);
  }
  testing::HttpReply fresh = get(port, "/auth?token=x");
  EXPECT_EQ(fresh.status, 403);
  EXPECT_EQ(fresh.body, "wrong token\n");
  EXPECT_TRUE(idle.front()->ClosedWithin(2s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.err(), "");
}

TEST_F(MainTest, ARequestStillRunningDoesNotKeepTheProcessAlive) {
  Program p({"-dir", dir_.path().string(), "-no-browser"});
  auto lines = p.ReadLines(4);
  ASSERT_EQ(lines.size(), 4u);
  std::string url = lines[2].substr(lines[2].find("http://"));
  int port = portOf(url);
  std::string token = url.substr(url.find("token=") + 6);
  // A render whose body never arrives in full keeps its request running.
  RawConn slow(port);
  ASSERT_TRUE(slow.Send(
      "POST /api/render HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nX-Quirelle-Token: " + token +
      "\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"body\":"));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(p.out().ends_with("Quirelle stopped.\n"));
}

}  // namespace
}  // namespace quirelle
