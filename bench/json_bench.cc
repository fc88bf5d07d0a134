// Reading request bodies: the JSON libraries that could sit behind
// readJSON, each held to the same rules (one value, trailing data not
// examined, invalid UTF-8 read as U+FFFD, string members only), on the
// bodies the browser sends: a small note, a 3 MB and an 8 MiB note, a body
// that is mostly escapes, and one with invalid UTF-8. `ours` is ReadJSONText
// as built, whichever library it uses; the others are written out here so
// that the choice can be checked again when a library changes.
// Run: json_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#ifdef QUIRELLE_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#include <string>

#include "json_io.h"
#include "text.h"

namespace {

using quirelle::JSONMember;

// A note's text: Markdown lines of words, some with quotes, tabs and
// letters beyond ASCII, as JSON escapes them.
std::string noteText(size_t size, unsigned seed) {
  static const char* kWords[] = {"the",  "note",     "links",  "[[Other note]]",
                                 "#tag", "über",     "東京",   "\"quoted\"",
                                 "a\tb", "**bold**", "`code`", "x"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 64);
  while (s.size() < size) {
    size_t words = 4 + rng() % 12;
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) s += ' ';
      s += kWords[rng() % std::size(kWords)];
    }
    s += '\n';
  }
  s.resize(size);
  while (!quirelle::IsValidUtf8(s)) s.pop_back();
  return s;
}

std::string noteBody(const std::string& text) {
  std::string out = "{\"id\":\"folder/A note.md\",\"body\":";
  quirelle::AppendJSONString(out, text);
  out += ",\"mtime\":\"2026-11-17T10:00:00.123456789Z\"}";
  return out;
}

// Every character escaped: newlines, quotes, backslashes, \u forms and
// surrogate pairs.
std::string escapesBody(size_t size) {
  static const char* kEscapes[] = {
      "\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\t", "\\/", "a"};
  std::string s = "{\"id\":\"e.md\",\"body\":\"";
  for (size_t i = 0; s.size() < size; ++i) s += kEscapes[i % 8];
  s += "\"}";
  return s;
}

// A note with a stray invalid byte on every line.
std::string invalidBody(size_t size) {
  std::string s = noteBody(noteText(size, 3));
  for (size_t i = 100; i < s.size() - 100; i += 70) {
    if (static_cast<unsigned char>(s[i]) < 0x80 && s[i] != '\\' &&
        s[i - 1] != '\\') {
      s[i] = '\xff';
    }
  }
  return s;
}

// ---- The readers -----------------------------------------------------------

// The reader readJSON used before: nlohmann, after repairing the whole body.
bool readNlohmann(std::string& text,
                  std::initializer_list<JSONMember> members) {
  using json = nlohmann::json;
  if (!quirelle::IsValidUtf8(text)) text = quirelle::ToValidUtf8(text);
  json value;
  nlohmann::detail::json_sax_dom_parser<json> sax(value, false);
  bool ok = json::sax_parse(text, &sax, json::input_format_t::json, false) &&
            !sax.is_errored();
  if (!ok || (!value.is_object() && !value.is_null())) return false;
  if (value.is_null()) return true;
  for (const auto& [name, target] : members) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *target = it->get<std::string>();
  }
  return true;
}

#ifdef QUIRELLE_HAVE_SIMDJSON
// simdjson's validating DOM parser. It refuses what follows the value, and
// nesting deeper than its limit, so such bodies would need another reader:
// the benchmark only times the bodies it accepts.
bool readSimdjson(std::string& text,
                  std::initializer_list<JSONMember> members) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    text = quirelle::ToValidUtf8(text);
  }
  static thread_local simdjson::dom::parser parser;
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size(), false).get(doc)) return false;
  if (doc.is_null()) return true;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    for (const auto& [name, target] : members) {
      if (field.key != name) continue;
      if (field.value.is_null()) continue;
      std::string_view v;
      if (field.value.get_string().get(v)) return false;
      target->assign(v);
    }
  }
  return true;
}

#endif

// RapidJSON's SAX reader, decoding in place; it stops after the first value.
struct RapidHandler
    : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidHandler> {
  std::initializer_list<JSONMember> members;
  int depth = 0;
  std::string* target = nullptr;
  bool member = false;
  bool bad = false;
  bool Default() {
    if (member) bad = true;
    member = false;
    return !bad;
  }
  bool Null() {
    member = false;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (member) target->assign(s, n);
    member = false;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    member = false;
    if (depth != 1) return true;
    std::string_view k(s, n);
    for (const auto& [name, t] : members) {
      if (k == name) {
        member = true;
        target = t;
      }
    }
    return true;
  }
  bool StartObject() {
    Default();
    ++depth;
    return !bad;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    Default();
    ++depth;
    return !bad;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

bool readRapidjson(std::string& text,
                   std::initializer_list<JSONMember> members) {
  if (!quirelle::IsValidUtf8(text)) text = quirelle::ToValidUtf8(text);
  RapidHandler h;
  h.members = members;
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(text.data());
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseIterativeFlag;
  return !reader.Parse<kFlags>(in, h).IsError() && !h.bad;
}

bool readOurs(std::string& text, std::initializer_list<JSONMember> members) {
  return quirelle::ReadJSONText(text, members);
}

// ---- Benchmarks ------------------------------------------------------------

using Reader = bool (*)(std::string&, std::initializer_list<JSONMember>);

bool readNote(Reader read, std::string& text, std::string& id,
              std::string& note, std::string& mtime) {
  return read(text, {{"id", &id}, {"body", &note}, {"mtime", &mtime}});
}

template <Reader Read>
void BM_Read(benchmark::State& state, const std::string& body) {
  std::string copy;
  copy.reserve(body.size() + 64);
  for (auto _ : state) {
    state.PauseTiming();
    copy.assign(body);
    state.ResumeTiming();
    std::string id, note, mtime;
    bool ok = readNote(Read, copy, id, note, mtime);
    if (!ok) state.SkipWithError("refused");
    benchmark::DoNotOptimize(note.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

const std::string& body(int which) {
  static const std::string kBodies[] = {
      noteBody(noteText(5 * 1024, 1)), noteBody(noteText(3 << 20, 2)),
      noteBody(noteText(8 << 20, 4)), escapesBody(3 << 20),
      invalidBody(3 << 20)};
  return kBodies[which];
}

const char* kNames[] = {"note5k", "note3m", "note8m", "escapes3m", "invalid3m"};

void registerAll() {
  for (int i = 0; i < 5; ++i) {
    std::string n = kNames[i];
    benchmark::RegisterBenchmark(("nlohmann/" + n).c_str(), [i](auto& s) {
      BM_Read<readNlohmann>(s, body(i));
    });
#ifdef QUIRELLE_HAVE_SIMDJSON
    benchmark::RegisterBenchmark(("simdjson/" + n).c_str(), [i](auto& s) {
      BM_Read<readSimdjson>(s, body(i));
    });
#endif
    benchmark::RegisterBenchmark(("rapidjson/" + n).c_str(), [i](auto& s) {
      BM_Read<readRapidjson>(s, body(i));
    });
    benchmark::RegisterBenchmark(
        ("ours/" + n).c_str(), [i](auto& s) { BM_Read<readOurs>(s, body(i)); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
