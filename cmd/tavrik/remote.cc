/*
 * Sends one JSON request to the controller and turns the reply into a decoded value or an error
 * fit for a terminal. Call builds the request, then passes a 2xx body to DecodeAnswer and any
 * other status to RefusalOf. Verbs read the decoded value through AnswerReader, which keeps going
 * after a bad field and remembers the first fault, so a caller can read all it needs and test ok()
 * once. ValueText renders values whose type is not known beforehand. Text taken from the
 * controller passes through Printable before it is returned.
 */
#include "cmd/tavrik/remote.h"

#include <fmt/format.h>

#include "cmd/tavrik/output.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::tavrik {
namespace {

// The most of an error answer's body quoted in the message.
constexpr size_t kMaxQuotedBody = 2048;

// How deep the JSON text nests, strings passed over; stops counting past
// limit.
int NestingDepth(std::string_view body, int limit) {
  // One pass with a counter and no recursion: {"a":[1,"]"]} gives 2, as the bracket inside the
  // string is not counted.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size() && deepest <= limit; ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      // A stray closing bracket can take the count below zero and hide later nesting, but JSON
      // with such a bracket does not parse anyway.
      --depth;
    }
  }
  return deepest;
}

// Recurses one level per list or object: {"b":1,"a":[true,null]} gives map[a:[true <nil>] b:1].
// The depth limit bounds the recursion for values that did not come through DecodeAnswer.
void AppendValueText(std::string* out, const json* value, int depth) {
  if (value == nullptr || value->is_null()) {
    out->append("<nil>");
  } else if (depth > kMaxDepth) {
    out->append("…");
  } else if (value->is_string()) {
    out->append(Printable(value->get_ref<const std::string&>()));
  } else if (value->is_boolean()) {
    // The unsigned test has to precede the integer test, because the library counts unsigned
    // numbers as integers too; read as int64_t, 18446744073709551615 would print as -1.
    out->append(value->get<bool>() ? "true" : "false");
  } else if (value->is_number_unsigned()) {
    out->append(std::to_string(value->get<uint64_t>()));
  } else if (value->is_number_integer()) {
    out->append(std::to_string(value->get<int64_t>()));
  } else if (value->is_number_float()) {
    out->append(fmt::format("{}", value->get<double>()));
  } else if (value->is_array()) {
    out->push_back('[');
    bool first = true;
    for (const json& e : *value) {
      if (!first) out->push_back(' ');
      first = false;
      AppendValueText(out, &e, depth + 1);
    }
    out->push_back(']');
  } else if (value->is_object()) {
    out->append("map[");
    bool first = true;
    for (const auto& [k, v] : value->items()) {
      if (!first) out->push_back(' ');
      first = false;
      out->append(Printable(k)).push_back(':');
      AppendValueText(out, &v, depth + 1);
    }
    out->push_back(']');
  }
}

}  // namespace

errors::Result<json> DecodeAnswer(const http::Response& res) {
  // Tested before parsing, so an oversized answer is named as such and not as a syntax error where
  // it was cut.
  if (res.truncated) {
    return errors::Fail(fmt::format("malformed answer: longer than {} bytes", kMaxAnswer));
  }
  if (NestingDepth(res.body, kMaxDepth) > kMaxDepth) {
    return errors::Fail(fmt::format("malformed answer: nested deeper than {}", kMaxDepth));
  }
  try {
    return json::parse(res.body);
  } catch (const json::exception& e) {
    // The parser's message can quote bytes of the body, hence Printable.
    return errors::Fail(fmt::format("malformed answer: {}", Printable(e.what())));
  }
}

errors::Error RefusalOf(const http::Response& res) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, so
  // it falls through to the quoted form below.
  json body = json::parse(res.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object() && NestingDepth(res.body, kMaxDepth) <= kMaxDepth) {
    const auto errs = body.find("errors");
    const auto one = body.find("error");
    std::vector<std::string> lines;
    if (errs != body.end() && errs->is_array()) {
      for (const json& e : *errs) {
        if (e.is_string()) lines.push_back(Printable(e.get_ref<const std::string&>()));
      }
    }
    // Entries of "errors" that are not texts are skipped, and "error" is used only when none is
    // left: {"errors":[1],"error":"no"} gives "no".
    if (lines.empty() && one != body.end() && one->is_string()) {
      lines.push_back(Printable(one->get_ref<const std::string&>()));
    }
    if (!lines.empty()) return errors::Error(text::Join(lines, "\n"));
  }
  return errors::Error(
      fmt::format("controller answered {}: {}", res.status,
                  Printable(text::Abridge(text::TrimSpace(res.body), kMaxQuotedBody))));
}

Remote::Remote(std::string base, std::string token, http::ClientOptions options,
               std::chrono::milliseconds deadline)
    : base_(std::move(base)),
      token_(std::move(token)),
      deadline_(deadline),
      http_(std::move(options)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

errors::Status Remote::Call(std::string_view method, std::string_view path, const json* body,
                            json* answer) const {
  http::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers.push_back({"Authorization", "Bearer " + token_});
  if (body != nullptr) {
    // Bytes that are not valid UTF-8 become the replacement character; the default handler would
    // throw.
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.deadline = deadline_;
  req.max_body = kMaxAnswer;
  auto res = http_.Do(req);
  if (!res) return errors::Fail("controller unreachable: " + Printable(res.error().message()));
  if (res->status < 200 || res->status > 299) return std::unexpected(RefusalOf(*res));
  // Without a wanted answer the body is not looked at, so a 2xx with an empty or non-JSON body
  // succeeds.
  if (answer == nullptr) return {};
  // Decoded into a local first, so *answer keeps its old value on failure.
  auto decoded = DecodeAnswer(*res);
  if (!decoded) return errors::Fail(std::move(decoded.error()));
  *answer = std::move(*decoded);
  return {};
}

std::string ValueText(const json* value) {
  std::string out;
  AppendValueText(&out, value, 0);
  return out;
}

const json& AnswerReader::Object(const json& value, std::string_view what) {
  if (!value.is_object()) Fail(what, "an object");
  return value;
}

// Returns the value even after a fault. Looping over it is then not harmless: the library walks an
// object's values and visits a lone scalar once, so test ok() before using the elements.
const json& AnswerReader::List(const json& value, std::string_view what) {
  if (!value.is_array()) Fail(what, "a list");
  return value;
}

// Treats a non-object as lacking the key, so reads after a fault from Object give zero values. The
// pointer leads into obj and lasts no longer than it.
const json* AnswerReader::Find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void AnswerReader::Fail(std::string_view key, std::string_view want) {
  // Later faults are dropped, so the message names the first field that went wrong.
  if (fault_.empty()) fault_ = fmt::format("{} is not {}", key, want);
}

std::string AnswerReader::Text(const json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (v == nullptr) return "";
  if (!v->is_string()) {
    Fail(key, "a text");
    return "";
  }
  return Printable(v->get_ref<const std::string&>());
}

bool AnswerReader::Flag(const json& obj, std::string_view key) {
  return MaybeFlag(obj, key).value_or(false);
}

std::optional<bool> AnswerReader::MaybeFlag(const json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    Fail(key, "true or false");
    return std::nullopt;
  }
  return v->get<bool>();
}

int64_t AnswerReader::Int(const json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (v == nullptr) return 0;
  // The range test keeps large unsigned values from wrapping negative: 9223372036854775807 is
  // accepted, one more is a fault. A float such as 1.0 is a fault too.
  if (v->is_number_integer() &&
      (!v->is_number_unsigned() ||
       v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return v->get<int64_t>();
  }
  Fail(key, "a whole number");
  return 0;
}

std::optional<int64_t> AnswerReader::Moment(const json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    // A text that is not a valid time falls through to the same fault as a value of another type.
    if (auto t = timefmt::ParseRFC3339(v->get_ref<const std::string&>())) return t->unix_nanos;
  }
  Fail(key, "an RFC 3339 time");
  return std::nullopt;
}

std::vector<std::string> AnswerReader::Texts(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  const json* v = Find(obj, key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    Fail(key, "a list of texts");
    return out;
  }
  for (const json& e : *v) {
    if (!e.is_string()) {
      Fail(key, "a list of texts");
      // One bad element discards those already gathered, so no partial list is returned.
      return {};
    }
    out.push_back(Printable(e.get_ref<const std::string&>()));
  }
  return out;
}

// Meaningful only once ok() is false; before that the message ends after the prefix.
errors::Error AnswerReader::Fault() const { return errors::Error("malformed answer: " + fault_); }

}  // namespace korvantile::tavrik
