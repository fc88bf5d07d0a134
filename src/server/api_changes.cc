// The change stream "/api/changes": long polling on the store's change log.
// A page asks with the generation it has seen and gets the changes made
// since then as soon as there are any: notes added or changed (with their
// modification time now), removed, or renamed (one removed and one added
// with the same text).
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "change_feed.h"
#include "http_parse.h"
#include "server_routes.h"

namespace quirelle {
namespace {

using Change = Store::Change;
using Clock = std::chrono::steady_clock;

// The longest a request waits for a change: short enough for proxies and
// the browser to keep the request open, long enough to cost little.
constexpr std::chrono::milliseconds kLongestWait{25000};
// After a first change, further changes are gathered while they keep coming
// this close together (a burst of files, both halves of a move), up to
// kLongestGather: one answer then carries the burst. The watcher already
// hands over a burst of outside changes as one batch once it has been quiet
// for 30 ms, so a little more than that joins its batches without delaying
// a lone change for long.
constexpr std::chrono::milliseconds kSettle{35};
constexpr std::chrono::milliseconds kLongestGather{400};

const char* kindName(FeedEntry::Kind kind) {
  switch (kind) {
    case FeedEntry::Kind::kAdded:
      return "added";
    case FeedEntry::Kind::kChanged:
      return "changed";
    case FeedEntry::Kind::kRemoved:
      return "removed";
    case FeedEntry::Kind::kRenamed:
      return "renamed";
  }
  return "changed";
}

// One place among the waiting polls, held while it lives; empty when every
// place is taken.
class PollPlace {
 public:
  PollPlace(std::atomic<size_t>& waiting, size_t most) : waiting_(waiting) {
    size_t now = waiting_.load();
    do {
      if (now >= most) return;
    } while (!waiting_.compare_exchange_weak(now, now + 1));
    held_ = true;
  }
  ~PollPlace() {
    if (held_) --waiting_;
  }
  PollPlace(const PollPlace&) = delete;
  PollPlace& operator=(const PollPlace&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::atomic<size_t>& waiting_;
  bool held_ = false;
};

void answerReset(HttpResponse& res, uint64_t generation) {
  JSONWriter w = BeginJSON(res);
  w.BeginObject();
  w.Key("generation").Uint(generation);
  w.Key("reset").Bool(true);
  w.EndObject();
  EndJSON(res);
}

}  // namespace

void ServerRoutes::apiChanges(Server& s, HttpRequest& req, HttpResponse& res) {
  Store& store = s.store();
  std::optional<uint64_t> since = ParseDecimal(req.Query("since"));
  if (!since) {
    // The page's first call: where the stream starts.
    answerReset(res, store.Generation());
    return;
  }
  PollPlace place(s.waitingPolls_, s.maxWaitingPolls);
  if (!place) {
    // The page's own poll comes back after a pause.
    res.Set("Retry-After", "1");
    writeError(res, 503, "too many waiting requests");
    return;
  }
  // The notes as they were at `since`, to see what a removed note held.
  Store::Listing before = store.Sorted();

  // Sleeps until a change or the end of the wait; quitting wakes it
  // (Store::WakeWaiters), so a waiting request never holds up the end. A
  // client that went away ends the wait at once: its place is free again.
  bool gone = false;
  uint64_t generation = s.quit().Raised()
                            ? store.Generation()
                            : store.WaitForChange(*since, kLongestWait, [&] {
                                return gone = res.ClientGone();
                              });
  if (gone) {
    res.Abort();
    return;
  }
  if (generation != *since && !s.quit().Raised()) {
    const auto gather_end = Clock::now() + kLongestGather;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          gather_end - Clock::now());
      if (left.count() <= 0) break;
      uint64_t next = store.WaitForChange(generation, std::min(left, kSettle));
      if (next == generation) break;
      generation = next;
    }
  }

  std::optional<std::vector<Store::Change>> log = store.ChangesSince(*since);
  if (!log) {
    answerReset(res, store.Generation());
    return;
  }
  if (!log->empty()) generation = log->back().generation;

  // What a removed note held, from the list as it was at `since`: looked
  // up only when a note was removed and another added.
  std::unordered_map<std::string_view, NotePtr> old;
  bool old_made = false;
  std::vector<FeedEntry> entries = NetChanges(
      *log,
      [&](const std::string& id) -> NotePtr {
        if (!before.notes || before.generation != *since) return nullptr;
        if (!std::exchange(old_made, true)) {
          for (const Change& c : *log) {
            if (c.kind == Change::Kind::kRemoved) old.emplace(c.id, nullptr);
          }
          for (const NotePtr& n : *before.notes) {
            if (auto it = old.find(n->ID); it != old.end()) it->second = n;
          }
        }
        auto it = old.find(id);
        return it == old.end() ? nullptr : it->second;
      },
      [&](const std::string& id) {
        auto got = store.Get(id);
        return got ? *got : nullptr;
      });

  JSONWriter w = BeginJSON(res);
  w.BeginObject();
  w.Key("generation").Uint(generation);
  w.Key("changes").BeginArray();
  for (const FeedEntry& e : entries) {
    w.BeginObject();
    w.Key("kind").String(kindName(e.kind));
    if (e.kind == FeedEntry::Kind::kRenamed) {
      w.Key("from").String(e.id);
      w.Key("to").String(e.to);
    } else {
      w.Key("id").String(e.id);
      // The time the page compares with the one its own save got back, so
      // that it knows its own changes without asking for the note.
      if (e.kind != FeedEntry::Kind::kRemoved) {
        if (auto note = store.Get(e.id)) {
          w.Key("mtime").String(FormatRFC3339((*note)->ModTime));
        }
      }
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  EndJSON(res);
}

}  // namespace quirelle
