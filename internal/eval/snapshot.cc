// The hits snapshot: the remembered lines of every group, written as one
// MessagePack map whose fields are named, streamed to the writer in pieces
// (no second copy of the lines is built), and read back by field name
// straight from the bytes (texts stay views until a line is kept).
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "internal/eval/evaluator.h"
#include "internal/eval/rule.h"
#include "internal/eval/unpacker.h"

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

namespace {

struct SnapEntry {
  int64_t t = 0;
  uint64_t seq = 0;
  int64_t weight = 0;
  std::string_view val, parser, raw;
};
struct SnapGroup {
  std::string_view key;
  int64_t max_t = 0;
  int64_t count = 0;
  std::vector<SnapEntry> entries;
};
struct SnapRule {
  std::string_view id;
  std::vector<SnapGroup> groups;
};
struct SnapRoot {
  int64_t version = 0;
  int64_t max_seen = 0;
  std::vector<SnapRule> rules;
};

// Reads one record, handing each field name to `field`, which reads (or
// skips) the value; a fault names the field.
template <typename Fn>
errors::Status Record(Unpacker& u, Fn&& field) {
  auto n = u.Map();
  if (!n) return std::unexpected(n.error());
  for (size_t i = 0; i < *n; ++i) {
    auto name = u.Str();
    if (!name) return std::unexpected(name.error());
    if (auto st = field(*name); !st) return errors::FailWrap(st.error(), *name);
  }
  return {};
}

template <typename T>
errors::Status Set(errors::Result<T> v, T* out) {
  if (!v) return std::unexpected(v.error());
  *out = *v;
  return {};
}

// Reads a list of records into *out, one `item` per record.
template <typename T, typename Fn>
errors::Status List(Unpacker& u, std::vector<T>* out, Fn&& item) {
  auto n = u.Array();
  if (!n) return std::unexpected(n.error());
  out->reserve(*n);
  for (size_t i = 0; i < *n; ++i) {
    T& v = out->emplace_back();
    if (auto st = Record(u, [&](std::string_view f) { return item(f, &v); }); !st) return st;
  }
  return {};
}

errors::Status ReadEntry(Unpacker& u, std::string_view f, SnapEntry* e) {
  if (f == "T") return Set(u.Int(), &e->t);
  if (f == "Seq") return Set(u.Uint(), &e->seq);
  if (f == "Weight") return Set(u.Int(), &e->weight);
  if (f == "Val") return Set(u.Str(), &e->val);
  if (f == "Parser") return Set(u.Str(), &e->parser);
  if (f == "Raw") return Set(u.Str(), &e->raw);
  return u.Skip();
}

errors::Status ReadGroup(Unpacker& u, std::string_view f, SnapGroup* g) {
  if (f == "Key") return Set(u.Str(), &g->key);
  if (f == "MaxT") return Set(u.Int(), &g->max_t);
  if (f == "Count") return Set(u.Int(), &g->count);
  if (f == "Entries") {
    return List(u, &g->entries,
                [&u](std::string_view ef, SnapEntry* e) { return ReadEntry(u, ef, e); });
  }
  return u.Skip();
}

errors::Status ReadRule(Unpacker& u, std::string_view f, SnapRule* r) {
  if (f == "ID") return Set(u.Str(), &r->id);
  if (f == "Groups") {
    return List(u, &r->groups,
                [&u](std::string_view gf, SnapGroup* g) { return ReadGroup(u, gf, g); });
  }
  return u.Skip();
}

errors::Result<SnapRoot> ReadSnapshot(std::string_view bytes) {
  Unpacker u(bytes);
  SnapRoot root;
  auto st = Record(u, [&](std::string_view f) -> errors::Status {
    if (f == "Version") return Set(u.Int(), &root.version);
    if (f == "MaxSeen") return Set(u.Int(), &root.max_seen);
    if (f == "Rules") {
      return List(u, &root.rules,
                  [&u](std::string_view rf, SnapRule* r) { return ReadRule(u, rf, r); });
    }
    return u.Skip();
  });
  if (!st) return std::unexpected(st.error());
  if (!u.AtEnd()) return errors::Fail("extra bytes after the snapshot", errors::Code::kInvalid);
  return root;
}

}  // namespace

errors::Result<int64_t> Evaluator::Restore(std::string_view bytes, int64_t now,
                                           const FieldsFn& fields) {
  auto root = ReadSnapshot(bytes);
  if (!root) return errors::FailWrap(root.error(), "eval restore");
  if (root->version != kVersion) {
    return errors::Fail(fmt::format("eval restore: snapshot version {}, this agent writes {}",
                                    root->version, kVersion),
                        errors::Code::kInvalid);
  }
  std::unordered_map<std::string_view, Rule*> by_id;
  for (auto& rp : rules_) by_id[rp->id] = rp.get();
  int64_t restored = 0;
  for (SnapRule& sr : root->rules) {
    auto rit = by_id.find(sr.id);
    if (rit == by_id.end()) continue;
    Rule& r = *rit->second;
    const int64_t cut = now - (r.window + options_.lateness_nanos);
    for (SnapGroup& sg : sr.groups) {
      auto key = r.key.Parse(sg.key);
      if (!key || r.key.Text(*key) != sg.key) continue;
      Group g;
      const int64_t need =
          options_.count_scale ? options_.count_scale(r.name, sg.key, r.count) : r.count;
      g.count = need < 1 ? sg.count : need;
      g.max_t = sg.max_t;
      for (const SnapEntry& se : sg.entries) {
        if (se.t < cut || se.weight == 0) continue;
        Entry e{se.t, se.seq, se.weight, std::string(se.val), nullptr, {}};
        if (se.weight > 0) {
          e.parser = &*parser_names_.emplace(se.parser).first;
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
          static_cast<int64_t>(r.groups.size()) >= options_.max_groups) {
        break;
      }
      if (events_ - replaced + static_cast<int64_t>(g.size()) > options_.max_events_total) break;
      // A group that was already there is replaced: its lines leave the count.
      events_ += static_cast<int64_t>(g.size()) - replaced;
      restored += static_cast<int64_t>(g.size());
      r.groups.insert_or_assign(*key, std::move(g));
    }
  }
  if (root->max_seen > 0 && root->max_seen > max_seen_) max_seen_ = root->max_seen;
  return restored;
}

}  // namespace korvantile::eval
