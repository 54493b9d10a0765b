// LogInput is one log source of agent.yaml (or of the bundle's logs.yaml): a
// file or path pattern, or a systemd journal unit, with the log category its
// lines belong to, the service's ports, a declared target, or an attribution
// format when the input is an access log read only to learn client ports.
//
// A path pattern may hold the shell wildcards * ? [...] and once the
// placeholder "{target}", which matches one path component and names the
// target of each file. The operations read only the record and may run on
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/decode.h"

namespace re2 {
class RE2;
}

namespace korvantile::config {

// The placeholder of a path pattern that names each file's target.
inline constexpr std::string_view kTargetPlaceholder = "{target}";

struct LogInput {
  std::string path;                  // path
  std::string unit;                  // unit
  std::string category;              // log
  std::vector<std::uint16_t> ports;  // ports
  std::string target;                // target
  std::string attribution;           // attribution

  // The path when set, else "journald:" and the unit.
  std::string Name() const;
  // Whether the path holds *, ?, [ or the placeholder.
  bool IsGlob() const;
  bool IsAttribution() const { return !attribution.empty(); }
  // The files the input stands for: none for a journal input; for a pattern
  // every existing match (placeholders read as *), sorted in byte order; for
  // a plain path that path, whether or not it exists. Fails only on a
  // malformed pattern: "log input <path>: <pattern fault>".
  errors::Result<std::vector<std::string>> Expand() const;
  // The target of one file of the input: what the placeholder matched in
  // `file`, or empty when it does not fit; without a placeholder, the
  // declared target.
  std::string TargetOf(std::string_view file) const;

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// The expression that reads a file's target from a path pattern: the
// placeholder becomes the one capture group ([^/]+), * and ? match within one
// component, a class [...] is copied, every other character matches itself.
// Fails with "unclosed [ in <pattern>" or the compiler's message.
errors::Result<std::shared_ptr<const re2::RE2>> TargetRegexp(std::string_view pattern);

}  // namespace korvantile::config
