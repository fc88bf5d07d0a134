// JSON in and out of the API: reading a request body into string members
// and writing answers. Every JSON answer is written through JSONWriter; the
// library that reads request bodies is chosen in json_io.cc alone.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http.h"

namespace quirelle {

// The largest JSON request body: a whole note plus room for the other members.
inline constexpr size_t kMaxJSONBody = 8 * 1024 * 1024 + 64 * 1024;

// Writes JSON text at the end of a string, without a tree in between:
// members come out in the order they are written, strings as
// AppendJSONString writes them, numbers as the JSON library of the tests
// writes them. Commas are placed by the writer; the caller keeps the nesting
// balanced (Key only inside an object, one value after each Key).
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view name);
  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t n);
  JSONWriter& Uint(uint64_t n);
  JSONWriter& Bool(bool b);
  // Shortest text that reads back as `d`, the way the JSON library of the
  // tests writes doubles (1.0 as "1.0", 0.25 as "0.25").
  JSONWriter& Double(double d);
  // Text that is already JSON, e.g. a cached summary.
  JSONWriter& Raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void separate();
  std::string& out_;
  bool comma_ = false;  // a value came last: the next one needs a comma
};

// Starts a JSON answer: status 200, "application/json; charset=utf-8" and an
// empty body; the returned writer writes the body. Call EndJSON when done.
JSONWriter BeginJSON(HttpResponse& res);
// Ends the answer begun by BeginJSON with the final newline.
void EndJSON(HttpResponse& res);
// A JSON answer like BeginJSON's whose body, a whole JSON text with its final
// newline, is shared (with a cache) rather than copied.
void AnswerSharedJSON(HttpResponse& res,
                      std::shared_ptr<const std::string> body);
// status, the JSON object {"error": text} + "\n".
void writeError(HttpResponse& res, int status, std::string_view text);

// One string member of a JSON request and where it goes.
using JSONMember = std::pair<const char*, std::string*>;
// Reads one JSON value of at most kMaxJSONBody bytes into the members
// (missing or null members stay ""); otherwise answers 400 "bad JSON".
bool readJSON(HttpResponse& res, HttpRequest& req,
              std::initializer_list<JSONMember> members);
// The decoding step of readJSON on a body already read: true when `text`
// holds one JSON object (or null) whose listed members are strings or null;
// what follows that value is not examined. Invalid UTF-8 reads as U+FFFD
// (one per bad byte). Of members given twice the last counts. `text` is
// used as scratch space and left changed. An empty text is false.
bool ReadJSONText(std::string& text, std::initializer_list<JSONMember> members);

// `s` as a JSON string: quotes, backslashes and control characters escaped
// (\b \f \n \r \t, others as \u00xx), everything else as is, except that
// each maximal invalid UTF-8 sequence becomes one U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace quirelle
