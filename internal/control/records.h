// The records the controller link and the agent hand each other, and every
// conversion the link makes between them, the state file's records and the
// wire messages: own sanctions and their evidence going up, fleet
// sanctions, lifts, orders and settings coming down, hit counts, the
// watched set with its departures.
//
// Every text that goes into a message is made valid UTF-8 first (the
// protocol refuses anything else, and one stray byte in a log line would
// otherwise make every later sync fail), and the cuts of lines fall on
// character boundaries.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/store/evidence_line.h"
#include "internal/store/sanction.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::control {

// Bytes of an evidence line and of a watched line that go on the wire.
inline constexpr size_t kEvidenceRawBytes = 1024;
inline constexpr size_t kWatchedRawBytes = 512;
// Lines of an order kept.
inline constexpr int kOrderLines = 20;

struct Settings {
  std::string state;
  bool enforce_fleet = false;
  bool offer_fleet = false;
  std::string reporting;
  std::string level;
  std::chrono::seconds sync_every{0};
  int64_t fleet_batch = 0;
};

struct Order {
  uint64_t id = 0;
  std::string value;
  int64_t seconds = 0;
  std::string by;
  std::string reason;
  std::string report_as;
  std::vector<uint16_t> ports;
  std::vector<store::EvidenceLine> lines;
};

struct Lift {
  uint64_t id = 0;
  std::string value;
  std::string by;
  std::string reason;
  bool withdraw_report = false;
};

struct WatchedLine {
  store::Time at{};
  std::string raw;
  std::map<std::string, std::string> fields;
};

struct Progress {
  std::string threshold;
  int64_t count = 0;
  int64_t need = 0;
};

struct Watched {
  std::string rule;
  std::string threshold;
  std::string value;
  int64_t count = 0;
  int64_t need = 0;
  store::Time first{};
  store::Time last{};
  std::vector<WatchedLine> lines;
  std::vector<Progress> progress;
  std::string exempt;
  // The agent found the offender unchanged; only rule and value are set.
  bool same = false;
};

struct HitCount {
  std::string value;
  int64_t count = 0;
  int64_t test = 0;
  int64_t exempt = 0;
  int64_t test_exempt = 0;
  store::Time at{};  // zero for live counts; the minute for backfilled ones
};

struct Departure {
  std::string rule;
  std::string value;
  std::string reason;
  store::Time at{};
};

// Looks a client port up: (address, Unix second, method, path, query) ->
// port and host when found.
struct PortFound {
  int port = 0;
  std::string host;
};
using SourcePortFn = std::function<std::optional<PortFound>(
    const std::string& address, int64_t unix_second, const std::string& method,
    const std::string& path, const std::string& query)>;

// An own sanction for the wire, judged at `now` (its state: "lifted",
// "expired" or "active"); evidence is left to the caller.
v1::Sanction ToProto(const store::Sanction& s, store::Time now);
// One stored evidence line of sanction s for the wire, the source port
// added through source_port (when given) where the line lacks one. The
// stored line is not changed.
v1::EvidenceLine EvidenceToProto(const store::EvidenceLine& line, const store::Sanction& s,
                                 const SourcePortFn& source_port);

// A fleet sanction from the wire: value parsed (unset when unreadable),
// ports that fit 16 bits, origin "fleet:<agent>/<rule>", enforced.
store::Sanction FromProto(const v1::Sanction& s);
std::vector<Lift> LiftsFromProto(const google::protobuf::RepeatedPtrField<v1::Lift>& lifts);
std::vector<Order> OrdersFromProto(const google::protobuf::RepeatedPtrField<v1::Order>& orders);
// sync_every: the period the link settled on for these settings.
Settings SettingsFromProto(const v1::Settings& s, std::chrono::seconds sync_every);
// A hit count for the wire; backfilled counts carry their minute.
v1::HitCount HitToProto(const HitCount& h, bool backfilled);

// What the link remembers of a watched offender it sent.
struct SentState {
  int64_t count = 0;
  int64_t need = 0;
  int64_t first = 0;
  int64_t last = 0;
  std::string exempt;
  std::string threshold;
  uint64_t progress = 0;
  // The controller holds this offender's lines up to the last good sync.
  bool lines = false;

  // Equal in every field but lines.
  bool SameAs(const SentState& o) const {
    return count == o.count && need == o.need && first == o.first && last == o.last &&
           exempt == o.exempt && threshold == o.threshold && progress == o.progress;
  }
};

struct WatchKey {
  std::string rule;
  std::string value;
  friend bool operator==(const WatchKey&, const WatchKey&) = default;
};
struct WatchKeyHash {
  size_t operator()(const WatchKey& k) const;
};
using SentMap = std::unordered_map<WatchKey, SentState, WatchKeyHash>;

// FNV-1a 64 over each progress entry's threshold bytes, count and need (8
// bytes little-endian each); the offset basis for none.
uint64_t ProgressDigest(const std::vector<Progress>& progress);
SentState StateOf(const Watched& w);

struct BuiltWatched {
  std::vector<v1::Watched> list;
  SentMap sent;
};
// The watched messages to send and the new sent map, from the agent's list
// and the previous map. In delta mode unchanged offenders without new lines
// are left out; lines_since, when set, keeps only newer lines of offenders
// whose lines the controller holds. reuse, when given, is emptied storage
// for the new map.
BuiltWatched BuildWatched(const std::vector<Watched>& agent, const SentMap& prev, bool delta,
                          std::optional<store::Time> lines_since, SentMap* reuse);

// Departures: every pair of prev missing from next, with the reason and
// time the agent drained for it (a later one for the same pair wins), else
// "expired" at start.
std::vector<v1::Departure> BuildDepartures(const SentMap& prev, const SentMap& next,
                                           const std::vector<Departure>& drained,
                                           store::Time start);

}  // namespace korvantile::control
