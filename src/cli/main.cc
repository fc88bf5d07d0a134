// The program start: command line, notes folder, listener, server, the
// address for the browser, then waiting for Ctrl+C or Quit and a graceful
// shutdown.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "http.h"
#include "one_shot.h"
#include "server.h"
#include "store.h"
#include "version.h"

namespace {

// Starts keeping earlier versions of the notes as `choice` says ("" for the
// default folder, "off", or a folder); returns why it could not, or "".
std::string startHistory(quirelle::Store& store, const std::string& choice) {
  if (choice == "off") return "";
  std::filesystem::path base = choice.empty()
                                   ? quirelle::DefaultHistoryBase()
                                   : std::filesystem::absolute(choice);
  if (base.empty()) {
    return "no home folder to keep it in (use -history)";
  }
  std::filesystem::path dir = quirelle::HistoryFolderFor(base, store.Root());
  // Versions kept inside the notes folder would be read as notes.
  if (quirelle::within(store.Root(), dir) ||
      quirelle::within(store.Root(), base)) {
    return "its folder lies inside the notes folder";
  }
  quirelle::HistoryRules rules;
  int64_t notes_bytes = 0;
  for (const quirelle::NotePtr& n : *store.Sorted().notes) {
    notes_bytes += n->Size;
  }
  rules.maxBytes = std::max(rules.maxBytes, notes_bytes);
  auto history = quirelle::History::Open(dir, rules);
  if (!history) return history.error().message;
  store.UseHistory(std::move(*history));
  return "";
}

// Runs the whole program; returns the exit code.
int run(int argc, char** argv) {
  // Block Ctrl+C, SIGTERM and SIGHUP (the terminal window was closed) in
  // this thread before any other thread exists, so that every thread
  // inherits the mask and the signals wait for sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A console or client that went away shows up as a failed write, never
  // as a signal that ends the program.
  signal(SIGPIPE, SIG_IGN);

  std::string default_dir = quirelle::defaultDir();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quirelle::ParsedArgs parsed = quirelle::ParseArgs(args, default_dir);
  if (parsed.exitCode) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return *parsed.exitCode;
  }
  const quirelle::Options& opts = parsed.options;
  if (opts.version) {
    std::printf("%s\n", quirelle::VersionLine().c_str());
    return 0;
  }

  // One malloc arena for every thread, set before any thread allocates: the
  // first scan's readers then put their notes in the one heap that the scan
  // marks for huge pages, the notes of the whole process share that heap,
  // and no arena per request thread holds memory of its own.
  mallopt(M_ARENA_MAX, 1);

  quirelle::OpenReport opened;
  auto store = quirelle::OpenStore(opts.dir, &opened);
  if (!store) {
    std::fprintf(stderr, "Quirelle: cannot open notes folder: %s\n",
                 store.error().message.c_str());
    return 1;
  }
  std::string history_off = startHistory(**store, opts.history);
  if (!history_off.empty()) {
    std::fprintf(stderr, "History is off: %s\n", history_off.c_str());
  }
  auto listener = quirelle::Listen(opts.port);
  if (!listener) {
    std::fprintf(stderr, "Quirelle: cannot listen on 127.0.0.1: %s\n",
                 listener.error().message.c_str());
    return 1;
  }
  int port = listener->port();
  std::unique_ptr<quirelle::Server> server = quirelle::NewServer(**store, port);
  server->historyOff = history_off;
  quirelle::HttpSettings settings;
  settings.errorHeaders = quirelle::SecurityHeaders();
  quirelle::HttpService service(std::move(*listener), server->Handler(),
                                std::move(settings));

  std::printf("Quirelle %s\n", std::string(quirelle::kVersion).c_str());
  std::printf("Notes folder: %s\n", (*store)->Root().c_str());
  std::printf("Open in the browser: %s\n", server->StartURL().c_str());
  std::printf(
      "Keep this window open while you work. Press Ctrl+C (or use Quit in "
      "the app) to stop.\n");
  if (opened.removedTemps == 1) {
    std::printf("Removed 1 temporary file left by an interrupted save.\n");
  } else if (opened.removedTemps > 1) {
    std::printf("Removed %d temporary files left by interrupted saves.\n",
                opened.removedTemps);
  }
  std::fflush(stdout);

  std::thread serving([&service] {
    auto served = service.Serve();
    if (!served) {
      std::fprintf(stderr, "Quirelle: %s\n", served.error().message.c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
  });

  // The opener's arguments (and those of the browser it starts) are
  // readable by every local user: it gets the path of a page that only this
  // user can read, which sends the browser on with the one-time login code.
  // The page goes once the code is spent, or at the end.
  std::string opener_page;
  if (!opts.noBrowser) {
    auto written = quirelle::WriteOpenerPage(server->OpenerURL());
    if (written && quirelle::openBrowser(*written)) {
      opener_page = *written;
    } else {
      if (written) quirelle::RemoveOpenerPage(*written);
      std::printf(
          "Could not open the browser automatically; copy the address "
          "above.\n");
      std::fflush(stdout);
    }
  }
  std::jthread page_remover;
  if (!opener_page.empty()) {
    page_remover =
        std::jthread([&opener_page, s = server.get()](std::stop_token stop) {
          while (!stop.stop_requested() && !s->LoginCodeSpent()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          quirelle::RemoveOpenerPage(opener_page);
        });
  }

  // Ctrl+C, SIGTERM and SIGHUP end the wait; later ones are absorbed by this
  // thread for as long as the process lives. It raises the server's quit
  // event, so the server lives as long: it is never destroyed (a signal
  // arriving while run() returns would otherwise touch freed memory).
  quirelle::OneShot* quit = &server.release()->quit();
  std::thread([signals, quit] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0) quit->Raise();
    }
  }).detach();

  quit->Wait();
  if (page_remover.joinable()) {
    page_remover.request_stop();
    page_remover.join();
  }
  // Requests waiting for a change to the notes answer now.
  (*store)->WakeWaiters();
  bool finished = service.Shutdown(std::chrono::seconds(3));
  // Versions of changes seen last are written before the end.
  if (auto history = (*store)->history()) history->Drain();
  serving.join();
  std::printf("Quirelle stopped.\n");
  std::fflush(stdout);
  if (!finished) {
    // Requests still running after the grace period are cut off with the
    // process; no destructor may run under their feet.
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // The signal thread and finished connection threads may still exist;
  // end without running static destructors under them.
  std::_Exit(code);
}
