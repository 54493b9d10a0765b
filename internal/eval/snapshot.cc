// The hits snapshot: the remembered lines of every group, written as one
// MessagePack map whose fields are named, streamed to the writer in pieces
// (no second copy of the lines is built), and read back by field name.
#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/eval/evaluator.h"
#include "internal/eval/rule.h"

namespace korvantile::eval {
namespace {

constexpr int64_t kVersion = 1;
// Bytes gathered before they go to the writer.
constexpr size_t kFlushAt = 65536;

// Writes MessagePack values into a buffer that is handed to the writer
// whenever it grows past kFlushAt.
class Packer {
 public:
  explicit Packer(const ByteWriter& write) : write_(write) { buf_.reserve(kFlushAt + 1024); }

  void Map(size_t n) { Header(n, 0x80, 16, 0xde, 0xdf); }
  void Array(size_t n) { Header(n, 0x90, 16, 0xdc, 0xdd); }
  void Str(std::string_view s) {
    if (s.size() < 32) {
      buf_.push_back(static_cast<char>(0xa0 | s.size()));
    } else if (s.size() <= 0xff) {
      buf_.push_back(static_cast<char>(0xd9));
      Be(static_cast<uint8_t>(s.size()));
    } else if (s.size() <= 0xffff) {
      buf_.push_back(static_cast<char>(0xda));
      Be(static_cast<uint16_t>(s.size()));
    } else {
      buf_.push_back(static_cast<char>(0xdb));
      Be(static_cast<uint32_t>(s.size()));
    }
    buf_.append(s);
  }
  void Int(int64_t v) {
    if (v >= 0 && v < 128) {
      buf_.push_back(static_cast<char>(v));
    } else if (v < 0 && v >= -32) {
      buf_.push_back(static_cast<char>(static_cast<int8_t>(v)));
    } else {
      buf_.push_back(static_cast<char>(0xd3));
      Be(static_cast<uint64_t>(v));
    }
  }
  void Uint(uint64_t v) {
    if (v < 128) {
      buf_.push_back(static_cast<char>(v));
    } else {
      buf_.push_back(static_cast<char>(0xcf));
      Be(v);
    }
  }
  void Field(std::string_view name, int64_t v) {
    Str(name);
    Int(v);
  }
  void Field(std::string_view name, std::string_view v) {
    Str(name);
    Str(v);
  }

  errors::Status MaybeFlush() {
    if (buf_.size() < kFlushAt) return {};
    return Flush();
  }
  errors::Status Flush() {
    if (buf_.empty()) return {};
    auto st = write_(buf_);
    buf_.clear();
    return st;
  }

 private:
  void Header(size_t n, int fix, size_t fix_limit, int m16, int m32) {
    if (n < fix_limit) {
      buf_.push_back(static_cast<char>(fix | static_cast<int>(n)));
    } else if (n <= 0xffff) {
      buf_.push_back(static_cast<char>(m16));
      Be(static_cast<uint16_t>(n));
    } else {
      buf_.push_back(static_cast<char>(m32));
      Be(static_cast<uint32_t>(n));
    }
  }
  template <typename T>
  void Be(T v) {
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    buf_.append(b, sizeof(T));
  }

  const ByteWriter& write_;
  std::string buf_;
};

using Json = nlohmann::json;

// A named field of a decoded map; a missing field reads as its zero value.
errors::Result<int64_t> IntField(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX))
      return errors::Fail(std::string(name) + " out of range");
    return static_cast<int64_t>(v);
  }
  if (!it->is_number_integer()) return errors::Fail(std::string(name) + " is not an integer");
  return it->get<int64_t>();
}

errors::Result<uint64_t> UintField(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    return errors::Fail(std::string(name) + " is not an unsigned integer");
  }
  return it->get<uint64_t>();
}

errors::Result<std::string> StrField(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return errors::Fail(std::string(name) + " is not a text");
  return it->get<std::string>();
}

errors::Result<const Json*> ListField(const Json& obj, const char* name) {
  static const Json kEmpty = Json::array();
  auto it = obj.find(name);
  if (it == obj.end()) return &kEmpty;
  if (!it->is_array()) return errors::Fail(std::string(name) + " is not a list");
  for (const Json& item : *it) {
    if (!item.is_object())
      return errors::Fail(std::string(name) + " holds an item that is no record");
  }
  return &*it;
}

}  // namespace

errors::Status Evaluator::SnapshotTo(const ByteWriter& write) const {
  Packer p(write);
  auto saved = [](const Group& g) { return !g.empty() && g.accused > 0; };
  size_t rules = 0;
  for (const auto& r : rules_) {
    if (std::any_of(r->groups.begin(), r->groups.end(),
                    [&](const auto& kv) { return saved(kv.second); })) {
      ++rules;
    }
  }
  p.Map(4);
  p.Field("Version", kVersion);
  p.Field("SavedAt", clock_.NowUnixNanos());
  p.Field("MaxSeen", max_seen_);
  p.Str("Rules");
  p.Array(rules);
  for (const auto& rp : rules_) {
    const Rule& r = *rp;
    size_t groups = 0;
    for (const auto& [key, g] : r.groups) groups += saved(g) ? 1 : 0;
    if (groups == 0) continue;
    p.Map(2);
    p.Field("ID", r.id);
    p.Str("Groups");
    p.Array(groups);
    for (const auto& [key, g] : r.groups) {
      if (!saved(g)) continue;
      p.Map(4);
      p.Field("Key", r.key.Text(key));
      p.Field("MaxT", g.max_t);
      p.Field("Count", g.count);
      p.Str("Entries");
      p.Array(g.size());
      for (size_t i = 0; i < g.size(); ++i) {
        const Entry& e = g[i];
        const bool positive = e.weight > 0 && e.parser != nullptr;
        p.Map(3 + (e.val.empty() ? 0 : 1) + (positive ? 2 : 0));
        p.Field("T", e.t);
        p.Str("Seq");
        p.Uint(e.seq);
        p.Field("Weight", e.weight);
        if (!e.val.empty()) p.Field("Val", e.val);
        if (positive) {
          p.Field("Parser", *e.parser);
          p.Field("Raw", e.fields.raw());
        }
      }
      if (auto st = p.MaybeFlush(); !st) return errors::FailWrap(st.error(), "eval snapshot");
    }
  }
  if (auto st = p.Flush(); !st) return errors::FailWrap(st.error(), "eval snapshot");
  return {};
}

errors::Result<std::string> Evaluator::Snapshot() const {
  std::string out;
  auto st = SnapshotTo([&out](std::string_view piece) -> errors::Status {
    out.append(piece);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

errors::Result<int64_t> Evaluator::Restore(std::string_view bytes, int64_t now,
                                           const FieldsFn& fields) {
  Json root = Json::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/true,
                                 /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    return errors::Fail("eval restore: not a snapshot record", errors::Code::kInvalid);
  }
  auto fail = [](const errors::Error& e) { return errors::FailWrap(e, "eval restore"); };
  auto version = IntField(root, "Version");
  if (!version) return fail(version.error());
  if (*version != kVersion) {
    return errors::Fail(
        fmt::format("eval restore: snapshot version {}, this agent writes {}", *version, kVersion),
        errors::Code::kInvalid);
  }
  auto max_seen = IntField(root, "MaxSeen");
  auto snap_rules = ListField(root, "Rules");
  if (!max_seen) return fail(max_seen.error());
  if (!snap_rules) return fail(snap_rules.error());
  // Check the whole record before anything changes.
  struct SnapEntry {
    int64_t t;
    uint64_t seq;
    int64_t weight;
    std::string val, parser, raw;
  };
  struct SnapGroup {
    std::string key;
    int64_t max_t;
    int64_t count;
    std::vector<SnapEntry> entries;
  };
  std::vector<std::pair<std::string, std::vector<SnapGroup>>> decoded;
  for (const Json& jr : **snap_rules) {
    auto id = StrField(jr, "ID");
    auto groups = ListField(jr, "Groups");
    if (!id) return fail(id.error());
    if (!groups) return fail(groups.error());
    auto& [rid, out_groups] = decoded.emplace_back(*id, std::vector<SnapGroup>{});
    for (const Json& jg : **groups) {
      auto key = StrField(jg, "Key");
      auto max_t = IntField(jg, "MaxT");
      auto count = IntField(jg, "Count");
      auto entries = ListField(jg, "Entries");
      if (!key) return fail(key.error());
      if (!max_t) return fail(max_t.error());
      if (!count) return fail(count.error());
      if (!entries) return fail(entries.error());
      SnapGroup& g = out_groups.emplace_back(SnapGroup{*key, *max_t, *count, {}});
      for (const Json& je : **entries) {
        auto t = IntField(je, "T");
        auto seq = UintField(je, "Seq");
        auto weight = IntField(je, "Weight");
        auto val = StrField(je, "Val");
        auto parser = StrField(je, "Parser");
        auto raw = StrField(je, "Raw");
        if (!t) return fail(t.error());
        if (!seq) return fail(seq.error());
        if (!weight) return fail(weight.error());
        if (!val) return fail(val.error());
        if (!parser) return fail(parser.error());
        if (!raw) return fail(raw.error());
        g.entries.push_back(
            SnapEntry{*t, *seq, *weight, std::move(*val), std::move(*parser), std::move(*raw)});
      }
    }
  }

  std::unordered_map<std::string_view, Rule*> by_id;
  for (auto& rp : rules_) by_id[rp->id] = rp.get();
  int64_t restored = 0;
  for (auto& [id, groups] : decoded) {
    auto rit = by_id.find(id);
    if (rit == by_id.end()) continue;
    Rule& r = *rit->second;
    const int64_t cut = now - (r.window + options_.lateness_nanos);
    for (SnapGroup& sg : groups) {
      auto key = r.key.Parse(sg.key);
      if (!key || r.key.Text(*key) != sg.key) continue;
      Group g;
      int64_t need = options_.count_scale ? options_.count_scale(r.name, sg.key, r.count) : r.count;
      g.count = need < 1 ? sg.count : need;
      g.max_t = sg.max_t;
      for (SnapEntry& se : sg.entries) {
        if (se.t < cut || se.weight == 0) continue;
        Entry e{se.t, se.seq, se.weight, std::move(se.val), nullptr, {}};
        if (se.weight > 0) {
          e.parser = &*parser_names_.insert(se.parser).first;
          std::optional<parse::Fields> f;
          if (fields) f = fields(se.parser, se.raw);
          e.fields = f ? f->Light() : parse::Fields::Unparsed(se.raw);
        }
        g.Insert(std::move(e));
      }
      if (g.empty()) continue;
      auto existing = r.groups.find(*key);
      const int64_t replaced =
          existing == r.groups.end() ? 0 : static_cast<int64_t>(existing->second.size());
      if (existing == r.groups.end() &&
          static_cast<int64_t>(r.groups.size()) >= options_.max_groups)
        break;
      if (events_ - replaced + static_cast<int64_t>(g.size()) > options_.max_events_total) break;
      // A group that was already there is replaced: its lines leave the count.
      events_ += static_cast<int64_t>(g.size()) - replaced;
      restored += static_cast<int64_t>(g.size());
      r.groups.insert_or_assign(*key, std::move(g));
    }
  }
  if (*max_seen > 0 && *max_seen > max_seen_) max_seen_ = *max_seen;
  return restored;
}

}  // namespace korvantile::eval
