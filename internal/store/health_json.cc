// The JSON form of the health record.
#include <algorithm>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "internal/store/health.h"

namespace korvantile::store {
namespace {

// Written in a fixed order of members; read from a sorted tree, whose look-ups
// and parse take a logarithm a member where an ordered one searches them all.
using Json = nlohmann::ordered_json;
using ReadJson = nlohmann::json;

// An object of a map's entries under their names: distinct and in order
// already, so each goes in without the search of every member so far that
// an ordered object's operator[] makes (100,000 rules took minutes a record).
template <typename Map, typename Fn>
Json NamedJson(const Map& entries, Fn&& value) {
  Json out = Json::object();
  Json::object_t& members = out.get_ref<Json::object_t&>();
  members.reserve(entries.size());
  for (const auto& [name, e] : entries) members.emplace_back(name, value(e));
  return out;
}

Json LoadJson(const LoadAvg& load) { return Json::array({load[0], load[1], load[2]}); }

Json AggregatesJson(const Aggregates& a) {
  return Json{{"active_total", a.active_total},
              {"active_ranges", a.active_ranges},
              {"historical_rows", a.historical_rows},
              {"by_origin", NamedJson(a.by_origin, [](int64_t n) { return Json(n); })},
              {"new_1h", a.new_1h},
              {"new_24h", a.new_24h},
              {"new_7d", a.new_7d},
              {"new_today", a.new_today},
              {"new_today_utc", a.new_today_utc},
              {"new_1m", a.new_1m},
              {"new_5m", a.new_5m},
              {"new_15m", a.new_15m},
              {"unban_load", LoadJson(a.unban_load)},
              {"report_owed", a.report_owed},
              {"report_sent", a.report_sent},
              {"report_duplicate", a.report_duplicate},
              {"report_refused", a.report_refused},
              {"counted_at", a.counted_at},
              {"counted_id", a.counted_id},
              {"counted_change", a.counted_change}};
}

Json FeedsJson(const std::vector<FeedStat>& feeds) {
  Json out = Json::array();
  for (const FeedStat& f : feeds) {
    out.push_back(Json{{"name", f.name},
                       {"entries", f.entries},
                       {"dropped", f.dropped},
                       {"packets", f.packets},
                       {"bytes", f.bytes},
                       {"applied", f.applied}});
  }
  return out;
}

Json HealthJson(const Health& h) {
  Json j = Json::object();
  j["uptime"] = h.uptime.count();
  j["lines_read"] = h.lines_read;
  if (!h.feeds.empty()) j["feeds"] = FeedsJson(h.feeds);
  j["bytes_read"] = h.bytes_read;
  j["hits"] = h.hits;
  j["bans"] = h.bans;
  j["absorbed"] = h.absorbed;
  j["withheld"] = h.withheld;
  j["exemptions"] = h.exemptions;
  j["errors"] = h.errors;
  j["pending_verdicts"] = h.pending_verdicts;
  j["read_lag_bytes"] = h.read_lag_bytes;
  j["lines_per_sec"] = h.lines_per_sec;
  j["rss_bytes"] = h.rss_bytes;
  j["heap_bytes"] = h.heap_bytes;
  j["tasks"] = h.tasks;
  j["eval_groups"] = h.eval_groups;
  j["eval_events"] = h.eval_events;
  j["shed"] = h.shed;
  if (h.expired != 0) j["expired"] = h.expired;
  if (h.evicted != 0) j["evicted"] = h.evicted;
  j["unenforced"] = h.unenforced;
  j["unremoved"] = h.unremoved;
  j["retried"] = h.retried;
  j["abandoned"] = h.abandoned;
  j["index_entries"] = h.index_entries;
  j["index_misses"] = h.index_misses;
  j["observing"] = h.observing;
  if (h.reporting) j["reporting"] = *h.reporting;
  j["rules_armed"] = h.rules_armed;
  j["rules_total"] = h.rules_total;
  j["blocked_packets"] = h.blocked_packets;
  j["blocked_bytes"] = h.blocked_bytes;
  j["table_present"] = h.table_present;
  if (h.kernel_elements >= 0) j["kernel_elements"] = h.kernel_elements;
  if (h.record_elements >= 0) j["record_elements"] = h.record_elements;
  if (h.kernel_audits > 0) j["kernel_audits"] = h.kernel_audits;
  j["aggregates"] = AggregatesJson(h.aggregates);
  j["aggregates_at"] = h.aggregates_at;
  j["aggregate_cost_ms"] = h.aggregate_cost.count();
  j["lines_load"] = LoadJson(h.lines_load);
  j["hits_load"] = LoadJson(h.hits_load);
  j["bans_load"] = LoadJson(h.bans_load);
  // parser_cost and rule_cost follow, written by AppendCosts.
  return j;
}

// A name as dump() writes it: plain text as it stands, anything else (a
// quote, a control byte, a byte beyond ASCII) through the library.
void AppendName(std::string& out, const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += name;
  out += '"';
}

// ,"key":{"name":{...},...} for a map's entries, each written by `write`:
// one costs a few appends, where a tree of them cost an object of its own
// and an ordered insert each (100,000 rules took minutes a record).
template <typename Map, typename Fn>
void AppendNamedCosts(std::string& out, std::string_view key, const Map& entries, Fn&& write) {
  if (entries.empty()) return;
  // Room for the entries at a guess, so that the text is not copied again
  // and again as it grows by megabytes.
  out.reserve(out.size() + entries.size() * (entries.begin()->first.size() + 64));
  out += ",\"";
  out += key;
  out += "\":{";
  bool first = true;
  for (const auto& [name, c] : entries) {
    if (!first) out += ',';
    first = false;
    AppendName(out, name);
    out += ':';
    write(c);
  }
  out += '}';
}

// The record's last members, the costs by parser and by rule, added before
// the closing brace of the rest.
void AppendCosts(std::string& out, const Health& h) {
  out.pop_back();
  auto num = [&out](int64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  AppendNamedCosts(out, "parser_cost", h.parsers, [&](const ParserCost& c) {
    out += "{\"lines\":";
    num(c.lines);
    out += ",\"cpu_us\":";
    num(c.cpu_micros);
    out += '}';
  });
  AppendNamedCosts(out, "rule_cost", h.rules, [&](const RuleCost& c) {
    out += "{\"hits\":";
    num(c.hits);
    out += ",\"triggers\":";
    num(c.triggers);
    out += ",\"cpu_us\":";
    num(c.cpu_micros);
    out += '}';
  });
  out += '}';
}

// Reads the members of one object, tolerating missing ones; the first
// member of the wrong type is kept as the fault, named by its path.
class Reader {
 public:
  Reader(const ReadJson& object, std::string path) : object_(object), path_(std::move(path)) {}

  template <typename T>
  void Get(const char* key, T& out) {
    const ReadJson* member = Find(key);
    if (member == nullptr) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!member->is_boolean()) return Fault(key, "not true or false");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!member->is_string()) return Fault(key, "not a text");
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!member->is_number()) return Fault(key, "not a number");
    } else {
      if (!member->is_number_integer()) return Fault(key, "not an integer");
    }
    out = member->get<T>();
  }
  template <typename T>
  void Get(const char* key, std::optional<T>& out) {
    if (Find(key) == nullptr) return;
    T value{};
    Get(key, value);
    out = value;
  }
  void Get(const char* key, LoadAvg& out) {
    const ReadJson* member = Find(key);
    if (member == nullptr) return;
    if (!member->is_array() || member->size() != out.size()) {
      return Fault(key, "not a list of 3 numbers");
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if (!(*member)[i].is_number()) return Fault(key, "not a list of 3 numbers");
      out[i] = (*member)[i].get<double>();
    }
  }
  // The member as an object or array for a nested reader; nullptr when it
  // is missing or of the wrong kind (then a fault).
  const ReadJson* Nested(const char* key, bool array) {
    const ReadJson* member = Find(key);
    if (member == nullptr) return nullptr;
    if (array ? !member->is_array() : !member->is_object()) {
      Fault(key, array ? "not a list" : "not an object");
      return nullptr;
    }
    return member;
  }
  std::string PathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void Take(std::optional<errors::Error> fault) {
    if (fault && !fault_) fault_ = std::move(fault);
  }
  std::optional<errors::Error>& fault() { return fault_; }

 private:
  const ReadJson* Find(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fault(std::string_view key, std::string_view what) {
    if (!fault_) {
      fault_ = errors::Error("member " + PathOf(key) + " is " + std::string(what),
                             errors::Code::kInvalid);
    }
  }

  const ReadJson& object_;
  std::string path_;
  std::optional<errors::Error> fault_;
};

std::optional<errors::Error> ReadAggregates(const ReadJson& j, Aggregates& a) {
  Reader r(j, "aggregates");
  r.Get("active_total", a.active_total);
  r.Get("active_ranges", a.active_ranges);
  r.Get("historical_rows", a.historical_rows);
  if (const ReadJson* by_origin = r.Nested("by_origin", false)) {
    for (const auto& [origin, n] : by_origin->items()) {
      if (!n.is_number_integer()) {
        r.Take(errors::Error("member " + r.PathOf("by_origin") +
                                 " holds a count that is not an "
                                 "integer",
                             errors::Code::kInvalid));
        break;
      }
      a.by_origin[origin] = n.get<int64_t>();
    }
  }
  r.Get("new_1h", a.new_1h);
  r.Get("new_24h", a.new_24h);
  r.Get("new_7d", a.new_7d);
  r.Get("new_today", a.new_today);
  r.Get("new_today_utc", a.new_today_utc);
  r.Get("new_1m", a.new_1m);
  r.Get("new_5m", a.new_5m);
  r.Get("new_15m", a.new_15m);
  r.Get("unban_load", a.unban_load);
  r.Get("report_owed", a.report_owed);
  r.Get("report_sent", a.report_sent);
  r.Get("report_duplicate", a.report_duplicate);
  r.Get("report_refused", a.report_refused);
  r.Get("counted_at", a.counted_at);
  r.Get("counted_id", a.counted_id);
  r.Get("counted_change", a.counted_change);
  return std::move(r.fault());
}

// Reads each object member of `list` (an object of named entries or an
// array of entries) with `read`, naming entries by path.
template <typename Fn>
void ReadEntries(Reader& r, const char* key, bool array, Fn&& read) {
  const ReadJson* list = r.Nested(key, array);
  if (list == nullptr) return;
  size_t i = 0;
  for (const auto& [name, entry] : list->items()) {
    std::string path = r.PathOf(key);
    if (array) {
      path.append("[").append(std::to_string(i++)).append("]");
    } else {
      path.append(".").append(name);
    }
    if (!entry.is_object()) {
      r.Take(errors::Error("member " + path + " is not an object", errors::Code::kInvalid));
      return;
    }
    Reader er(entry, path);
    read(name, er);
    r.Take(std::move(er.fault()));
  }
}

std::optional<errors::Error> ReadHealth(const ReadJson& j, Health& h) {
  Reader r(j, "");
  int64_t uptime = 0;
  r.Get("uptime", uptime);
  h.uptime = std::chrono::nanoseconds(uptime);
  r.Get("lines_read", h.lines_read);
  ReadEntries(r, "feeds", true, [&h](const std::string&, Reader& e) {
    FeedStat f;
    e.Get("name", f.name);
    e.Get("entries", f.entries);
    e.Get("dropped", f.dropped);
    e.Get("packets", f.packets);
    e.Get("bytes", f.bytes);
    e.Get("applied", f.applied);
    h.feeds.push_back(std::move(f));
  });
  r.Get("bytes_read", h.bytes_read);
  r.Get("hits", h.hits);
  r.Get("bans", h.bans);
  r.Get("absorbed", h.absorbed);
  r.Get("withheld", h.withheld);
  r.Get("exemptions", h.exemptions);
  r.Get("errors", h.errors);
  r.Get("pending_verdicts", h.pending_verdicts);
  r.Get("read_lag_bytes", h.read_lag_bytes);
  r.Get("lines_per_sec", h.lines_per_sec);
  r.Get("rss_bytes", h.rss_bytes);
  r.Get("heap_bytes", h.heap_bytes);
  r.Get("tasks", h.tasks);
  r.Get("eval_groups", h.eval_groups);
  r.Get("eval_events", h.eval_events);
  r.Get("shed", h.shed);
  r.Get("expired", h.expired);
  r.Get("evicted", h.evicted);
  r.Get("unenforced", h.unenforced);
  r.Get("unremoved", h.unremoved);
  r.Get("retried", h.retried);
  r.Get("abandoned", h.abandoned);
  r.Get("index_entries", h.index_entries);
  r.Get("index_misses", h.index_misses);
  r.Get("observing", h.observing);
  r.Get("reporting", h.reporting);
  r.Get("rules_armed", h.rules_armed);
  r.Get("rules_total", h.rules_total);
  r.Get("blocked_packets", h.blocked_packets);
  r.Get("blocked_bytes", h.blocked_bytes);
  r.Get("table_present", h.table_present);
  r.Get("kernel_elements", h.kernel_elements);
  r.Get("record_elements", h.record_elements);
  r.Get("kernel_audits", h.kernel_audits);
  if (const ReadJson* a = r.Nested("aggregates", false)) r.Take(ReadAggregates(*a, h.aggregates));
  r.Get("aggregates_at", h.aggregates_at);
  int64_t cost = 0;
  r.Get("aggregate_cost_ms", cost);
  h.aggregate_cost = std::chrono::milliseconds(cost);
  r.Get("lines_load", h.lines_load);
  r.Get("hits_load", h.hits_load);
  r.Get("bans_load", h.bans_load);
  ReadEntries(r, "parser_cost", false, [&h](const std::string& name, Reader& e) {
    ParserCost& c = h.parsers[name];
    e.Get("lines", c.lines);
    e.Get("cpu_us", c.cpu_micros);
  });
  ReadEntries(r, "rule_cost", false, [&h](const std::string& name, Reader& e) {
    RuleCost& c = h.rules[name];
    e.Get("hits", c.hits);
    e.Get("triggers", c.triggers);
    e.Get("cpu_us", c.cpu_micros);
  });
  return std::move(r.fault());
}

}  // namespace

errors::Result<std::string> EncodeHealth(const Health& health) {
  try {
    // Names come from configuration; a bad byte is replaced, never fatal.
    std::string out = HealthJson(health).dump(-1, ' ', false, Json::error_handler_t::replace);
    AppendCosts(out, health);
    return out;
  } catch (const std::exception& e) {
    return errors::Fail(std::string("encoding the record: ") + e.what());
  }
}

errors::Result<std::string> HealthEncoder::Encode(const Health& health) {
  // The last record takes this one's uptime (and save time, never in the
  // text): equal then, nothing else changed.
  last_.uptime = health.uptime;
  last_.updated_at = health.updated_at;
  if (have_ && last_ == health) {
    return "{\"uptime\":" + std::to_string(health.uptime.count()) + rest_;
  }
  auto text = EncodeHealth(health);
  if (!text) return text;
  // The text opens with the uptime: {"uptime":<integer>, or } with nothing after it.
  const size_t after = text->find_first_of(",}", std::string_view("{\"uptime\":").size());
  have_ = after != std::string::npos;
  if (have_) {
    rest_ = text->substr(after);
    last_ = health;
  }
  return text;
}

errors::Result<Health> DecodeHealth(std::string_view json) {
  try {
    const ReadJson j = ReadJson::parse(json);
    if (!j.is_object()) return errors::Fail("the record is not an object", errors::Code::kInvalid);
    Health h;
    if (auto fault = ReadHealth(j, h)) return errors::Fail(std::move(*fault));
    return h;
  } catch (const std::exception& e) {
    return errors::Fail(std::string("decoding the record: ") + e.what(), errors::Code::kInvalid);
  }
}

}  // namespace korvantile::store
