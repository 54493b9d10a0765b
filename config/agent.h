// The agent's settings: agent.yaml with its log inputs, limits, reporting,
// geo databases and hooks; secrets.yaml with the report service's key; the
// bundle's fleet.yaml. Plain records, each decoded strictly from its
// mapping (a key the record lacks is a fault); a LogInput's operations read
// only the record and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/values.h"
#include "internal/errors/error.h"
#include "internal/yaml/decode.h"

namespace re2 {
class RE2;
}

namespace korvantile::config {

// LogInput is one log source of agent.yaml (or of the bundle's logs.yaml): a
// file or path pattern, or a systemd journal unit, with the log category its
// lines belong to, the service's ports, a declared target, or an attribution
// format when the input is an access log read only to learn client ports.
//
// A path pattern may hold the shell wildcards * ? [...] and once the
// placeholder "{target}", which matches one path component and names the
// target of each file. The operations read only the record and may run on
// any thread.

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

// The path as a shell pattern: every placeholder read as *, built in one
// pass however many placeholders the path holds.
std::string GlobOf(std::string_view path);

// The expression that reads a file's target from a path pattern: the
// placeholder becomes the one capture group ([^/]+), * and ? match within one
// component, a class [...] is copied, every other character matches itself.
// Fails with "unclosed [ in <pattern>" or the compiler's message.
errors::Result<std::shared_ptr<const re2::RE2>> TargetRegexp(std::string_view pattern);

// Hook is one entry of agent.yaml's hooks: a URL that receives a post for
// every new ban, and the time allowed for one post (zero leaves it to the
// hook sender). A plain record, decoded strictly from its mapping.

struct Hook {
  std::string url;   // url
  Duration timeout;  // timeout

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Limits is agent.yaml's limits block: the agent's memory ceiling in bytes
// or as a share of the machine's memory; zero leaves it to the agent
// runtime. A plain record, decoded strictly from its mapping.

struct Limits {
  Size memory;  // memory

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// GeoIPFiles is agent.yaml's geoip block: the paths of the country and AS
// databases, loaded by the agent when present. A plain record, decoded
// strictly from its mapping.

struct GeoIPFiles {
  std::string country;  // country
  std::string asn;      // asn

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Reporting is agent.yaml's reporting block: which abuse-report service
// (empty: reporting off), its endpoint, the sender's period and when a sent
// report of a returning offender is reopened. A plain record, decoded
// strictly from its mapping.

struct Reporting {
  std::string provider;  // provider
  std::string endpoint;  // endpoint
  Duration interval;     // interval
  RenewSpan renew;       // renew

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// ProviderSecret is a report service's entry of secrets.yaml: the access key
// (a secret: never printed), a switch and the daily allowance. A plain
// record, decoded strictly from its mapping.

struct ProviderSecret {
  std::string key;              // key
  std::optional<bool> enabled;  // enabled
  ReportLimit daily_limit;      // daily_limit

  // Reporting may run unless enabled is written false.
  bool On() const { return enabled.value_or(true); }

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Secrets is secrets.yaml of the configuration directory: the report
// service's key and allowance. File and Line say where it was read (File
// empty when there is none). Holds a secret: never print it. A plain record.

struct Secrets {
  std::string file;
  int line = 0;

  ProviderSecret abuseipdb;  // abuseipdb

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Fleet is fleet.yaml of the controller's bundle: when IPv6 bans are widened
// to an enclosing prefix. No defaults; nothing validated beyond the
// grammars. A plain record, decoded strictly from its mapping.

struct Fleet {
  int ipv6_widen_to = 0;       // ipv6_widen_to: 56 or 48 act
  Threshold ipv6_widen_after;  // ipv6_widen_after

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Agent holds the settings of agent.yaml: mode, controller, log inputs,
// limits, state and level, log file, reporting, geo databases, hooks and the
// replay at start. File and Line say where it was read (set by the loader,
// never by a key). A plain record, decoded strictly from its mapping.

struct Agent {
  std::string file;  // path of agent.yaml, empty when there is none
  int line = 0;      // line of its top-level mapping
  // Where the log inputs were read: agent.yaml, or the bundle's logs.yaml
  // when its list replaced them; their faults name it.
  std::string logs_file;
  int logs_line = 0;
  // Where the state was decided: agent.yaml, or the file of the state handed
  // to the loader (line 0); a fault of the state names it.
  std::string state_file;
  int state_line = 0;

  std::string mode;                  // mode: "local" or "enrolled"
  std::string controller;            // controller: an https URL
  std::vector<LogInput> log_inputs;  // logs
  Limits limits;                     // limits
  std::string state;                 // state: on, detect-only (test)
  std::string level;                 // level: instant, strict, standard, lenient
  std::string log_file;              // log_file
  Reporting reporting;               // reporting
  GeoIPFiles geoip;                  // geoip
  std::vector<Hook> hooks;           // hooks
  Duration replay_on_start;          // replay_on_start

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
