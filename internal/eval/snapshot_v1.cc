// The first format of the hits snapshot: one MessagePack map whose fields
// are named (Version 1, SavedAt, MaxSeen, Rules of ID and Groups of Key,
// MaxT, Count and Entries of T, Seq, Weight, Val, Parser and Raw), read by
// field name straight from the bytes. Kept so that the snapshot of an agent
// before the current format is taken back after an upgrade.
#include <algorithm>

#include <fmt/format.h>

#include "internal/eval/evaluator.h"
#include "internal/eval/rule.h"
#include "internal/eval/unpacker.h"

namespace korvantile::eval {
namespace {

// Checked against the Version field before anything is restored; any other number is refused.
constexpr int64_t kFirstVersion = 1;

// Texts in these structs are views into the snapshot bytes, so none of them may outlive those
// bytes. A field missing from the data keeps its default; for an entry's weight that is 0, which
// the restore passes over.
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
    // `field` must consume exactly one value whatever the name, or the next turn would take a
    // value for a name. Nested records wrap the fault again on the way out, so a bad T is wrapped
    // with T, Entries, Groups and Rules in turn.
    if (auto st = field(*name); !st) return errors::FailWrap(st.error(), *name);
  }
  return {};
}

// Stores a value just read, or passes its fault on and leaves *out as it was.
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
  // Array refuses a count above the bytes left, which bounds this reserve. A list field that
  // occurs twice appends here, while a repeated plain value overwrites.
  out->reserve(*n);
  for (size_t i = 0; i < *n; ++i) {
    // The reference holds while `item` runs, since nested lists grow vectors inside v and not
    // *out.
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
  // The map must fill the bytes to their end; even one byte more is refused.
  if (!u.AtEnd()) return errors::Fail("extra bytes after the snapshot", errors::Code::kInvalid);
  return root;
}

}  // namespace

errors::Result<int64_t> Evaluator::RestoreFirstFormat(std::string_view bytes, int64_t now,
                                                      const FieldsFn& fields) {
  // Everything is decoded before the evaluator is touched, so malformed bytes or another version
  // restore nothing. A missing Version reads as 0 and is refused too.
  auto root = ReadSnapshot(bytes);
  if (!root) return errors::FailWrap(root.error(), "eval restore");
  if (root->version != kFirstVersion) {
    return errors::Fail(fmt::format("eval restore: snapshot version {} of the record format, "
                                    "this agent reads {}",
                                    root->version, kFirstVersion),
                        errors::Code::kInvalid);
  }
  std::unordered_map<std::string_view, Rule*> by_id;
  for (auto& rp : rules_) by_id[rp->id] = rp.get();
  int64_t restored = 0;
  for (SnapRule& sr : root->rules) {
    auto rit = by_id.find(sr.id);
    // Groups of a rule that is not among the current rules are dropped.
    if (rit == by_id.end()) continue;
    Rule& r = *rit->second;
    // With now 1000, window 600 and lateness 30 the cut is 370: an entry at 370 stays, one at 369
    // goes.
    const int64_t cut = now - (r.window + options_.lateness_nanos);
    for (SnapGroup& sg : sr.groups) {
      auto key = r.key.Parse(sg.key);
      // The key must come back from Parse and Text exactly as it was stored; otherwise the group
      // is dropped rather than filed under another spelling.
      if (!key || r.key.Text(*key) != sg.key) continue;
      Group g;
      // With count_scale the stored count is kept, negated and at least 1 in size, so a stored 7
      // becomes -7 and a missing one -1. Without it the rule's present count is used.
      g.count = options_.count_scale ? -std::max<int64_t>(sg.count, 1) : r.count;
      g.max_t = sg.max_t;
      for (const SnapEntry& se : sg.entries) {
        if (se.t < cut || se.weight == 0) continue;
        Entry e;
        // Clamped before narrowing, so an oversized weight keeps its sign instead of wrapping.
        e.weight = static_cast<int32_t>(std::clamp<int64_t>(se.weight, INT32_MIN, INT32_MAX));
        // Only a positive weight gets a line with parser and raw text; a negative one keeps just
        // time and sequence. The parser name is taken from parser_names_, not from the snapshot
        // bytes.
        e.line = se.weight > 0 ? RestoredLine(&*parser_names_.emplace(se.parser).first, se.t,
                                              se.seq, se.raw, std::string(), fields)
                               : Line::Bare(se.t, se.seq);
        if (!HoldVal(&e, r.distinct, se.val)) {
          // The entry will not enter the group, so its reference to the line is given up here.
          Unref(e.line);
          continue;
        }
        g.Insert(e);
      }
      if (g.empty()) continue;
      // A refusal ends the restore of this rule's groups only; the next rule is still tried.
      if (!PutRestored(r, *key, std::move(g), &restored)) break;
    }
  }
  // The newest time seen only moves forward, so an older snapshot cannot set it back.
  if (root->max_seen > 0 && root->max_seen > max_seen_) max_seen_ = root->max_seen;
  return restored;
}

}  // namespace korvantile::eval
