// Remote is the tool's client of the controller's JSON API, for the fleet
// verbs: one request per call to the base address plus a path, the API
// token as a bearer credential in the Authorization header (never in the
// address, never printed), TLS verified as usual (the roots may be
// replaced through the client's options, never switched off).
//
// Contract of Call:
// - A body is sent as JSON with "Content-Type: application/json"; without
//   one no Content-Type is sent.
// - No answer (connection, TLS, the 60 s deadline): "controller unreachable:
//   <reason>".
// - A 2xx answer, when an answer is wanted, must be JSON within kMaxAnswer
//   bytes and nested at most kMaxDepth deep: otherwise "malformed answer:
//   <reason>" (an empty body too).
// - Any other status: the controller's own error texts when the body is an
//   object with "errors" (a list of texts, one per line) or "error"; else
//   "controller answered <status>: <body trimmed>".
// Texts from the controller in these errors are made safe for a terminal.
//
// AnswerReader reads typed fields out of a decoded answer: a missing key or
// null gives the zero value, a value of another type records the first
// fault, which the verb turns into a malformed answer.
//
// Immutable after construction; one verb uses it on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"
#include "internal/http/client.h"

namespace korvantile::tavrik {

using nlohmann::json;

// The whole-request limit of the controller's API.
inline constexpr std::chrono::milliseconds kRemoteDeadline{60'000};
// The largest answer read; the longest list a controller sends is far
// smaller.
inline constexpr size_t kMaxAnswer = 16 << 20;
// How deep an answer may nest; the deepest answer read has four levels.
inline constexpr int kMaxDepth = 64;

class Remote {
 public:
  // base: the controller's address, trailing "/" removed here.
  Remote(std::string base, std::string token, http::ClientOptions options = {},
         std::chrono::milliseconds deadline = kRemoteDeadline);

  const std::string& base() const { return base_; }

  // method and path (beginning "/"); body may be null; *answer, when
  // answer is given, receives the decoded answer.
  errors::Status Call(std::string_view method, std::string_view path, const json* body,
                      json* answer) const;

 private:
  std::string base_;
  std::string token_;
  std::chrono::milliseconds deadline_;
  http::Client http_;
};

// A 2xx answer's body decoded, within kMaxAnswer and kMaxDepth; its
// errors are "malformed answer: <reason>".
errors::Result<json> DecodeAnswer(const http::Response& res);
// The error of any other answer: the controller's own words from "errors"
// or "error", or "controller answered <status>: <body trimmed>", each made
// safe for a terminal.
errors::Error RefusalOf(const http::Response& res);

// The default text of an untyped value: a text as it is (made safe for a
// terminal), numbers in their shortest form, true or false, a list as
// "[a b]", an object as "map[k:v ...]" with its keys in order, null or a
// missing value as "<nil>".
std::string ValueText(const json* value);

class AnswerReader {
 public:
  // The value must be an object (list: a list); otherwise a fault.
  const json& Object(const json& value, std::string_view what);
  const json& List(const json& value, std::string_view what);

  // obj[key] as the type named; see the header's contract.
  std::string Text(const json& obj, std::string_view key);
  bool Flag(const json& obj, std::string_view key);
  std::optional<bool> MaybeFlag(const json& obj, std::string_view key);
  int64_t Int(const json& obj, std::string_view key);
  // An RFC 3339 time as Unix nanoseconds; nullopt for null or missing.
  std::optional<int64_t> Moment(const json& obj, std::string_view key);
  std::vector<std::string> Texts(const json& obj, std::string_view key);

  bool ok() const { return fault_.empty(); }
  // "malformed answer: <first fault>".
  errors::Error Fault() const;

 private:
  // obj[key], or nullptr when missing or null.
  const json* Find(const json& obj, std::string_view key);
  void Fail(std::string_view key, std::string_view want);

  std::string fault_;
};

}  // namespace korvantile::tavrik
