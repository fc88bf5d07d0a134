// The change stream "/api/changes": long polling on the store's change log.
// A page asks with the generation it has seen and gets the changes made
// since then as soon as there are any: notes added or changed (with their
// modification time now), removed, or renamed (one removed and one added
// with the same text).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "http_parse.h"
#include "server_routes.h"

namespace quirelle {
namespace {

using Kind = Store::Change::Kind;
using Clock = std::chrono::steady_clock;

// The longest a request waits for a change: short enough for proxies and
// the browser to keep the request open, long enough to cost little.
constexpr std::chrono::milliseconds kLongestWait{25000};
// After a first change, further changes are gathered while they keep coming
// this close together (a burst of files, both halves of a move), up to
// kLongestGather: one answer then carries the burst.
constexpr std::chrono::milliseconds kSettle{60};
constexpr std::chrono::milliseconds kLongestGather{400};

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kAdded:
      return "added";
    case Kind::kChanged:
      return "changed";
    case Kind::kRemoved:
      return "removed";
  }
  return "changed";
}

// One identifier's changes within an answer, folded into their net effect.
Kind fold(Kind before, Kind after) {
  if (before == Kind::kAdded && after == Kind::kChanged) return Kind::kAdded;
  if (before == Kind::kRemoved && after == Kind::kAdded) return Kind::kChanged;
  return after;
}

std::optional<uint64_t> parseGeneration(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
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
  std::optional<uint64_t> since = parseGeneration(req.Query("since"));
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

  // Net effect per identifier, in the order of each one's last change.
  std::unordered_map<std::string, Kind> net;
  std::vector<std::string> order;
  for (const Store::Change& c : *log) {
    auto [it, fresh] = net.try_emplace(c.id, c.kind);
    if (!fresh) {
      it->second = fold(it->second, c.kind);
      order.erase(std::find(order.begin(), order.end(), c.id));
    }
    order.push_back(c.id);
  }

  // A removed note whose text reappears under an added identifier was moved.
  std::unordered_map<std::string, std::string> renamed_to;  // from -> to
  std::unordered_set<std::string> renamed_from_added;       // the "to" ids
  std::vector<std::string> removed, added;
  for (const std::string& id : order) {
    if (net[id] == Kind::kRemoved) removed.push_back(id);
    if (net[id] == Kind::kAdded) added.push_back(id);
  }
  if (!removed.empty() && !added.empty() && before.notes &&
      before.generation == *since) {
    std::unordered_map<std::string_view, const Note*> old;
    std::unordered_set<std::string_view> wanted(removed.begin(), removed.end());
    for (const NotePtr& n : *before.notes) {
      if (wanted.contains(n->ID)) old.emplace(n->ID, n.get());
    }
    std::vector<NotePtr> now;
    for (const std::string& id : added) {
      auto got = store.Get(id);
      now.push_back(got ? *got : nullptr);
    }
    for (const std::string& from : removed) {
      auto o = old.find(from);
      if (o == old.end()) continue;
      for (size_t i = 0; i < added.size(); ++i) {
        const NotePtr& n = now[i];
        if (!n || renamed_from_added.contains(n->ID)) continue;
        if (n->diskHash == o->second->diskHash && n->Body == o->second->Body) {
          renamed_to[from] = n->ID;
          renamed_from_added.insert(n->ID);
          break;
        }
      }
    }
  }

  JSONWriter w = BeginJSON(res);
  w.BeginObject();
  w.Key("generation").Uint(generation);
  w.Key("changes").BeginArray();
  for (const std::string& id : order) {
    if (renamed_from_added.contains(id)) continue;
    w.BeginObject();
    if (auto r = renamed_to.find(id); r != renamed_to.end()) {
      w.Key("kind").String("renamed");
      w.Key("from").String(id);
      w.Key("to").String(r->second);
    } else {
      w.Key("kind").String(kindName(net[id]));
      w.Key("id").String(id);
      // The time the page compares with the one its own save got back, so
      // that it knows its own changes without asking for the note.
      if (net[id] != Kind::kRemoved) {
        if (auto note = store.Get(id)) {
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
