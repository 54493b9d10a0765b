// The hits snapshot: the remembered lines of every group as a stream of
// small binary records, written in pieces and read back as a stream.
//
//   file   := magic varint(SavedAt) zigzag(MaxSeen) record* kEnd
//   record := kParser text                  the next parser index
//           | kRule text varint(groups)     the rule of the groups after it
//           | kGroup text(Key) zigzag(MaxSeen - MaxT) varint(Count) varint(n) entry*n
//   entry  := varint(MaxT - T) varint(Seq) zigzag(Weight) text(Val) line
//   line   := 0                             none (negative weight)
//           | 1 varint(parser) text(Target) text(Raw)   a new line
//           | 2 + i                         the i-th new line again
//   text   := varint(size) bytes
//
// A line held by several internal rules (one per threshold) is written
// once. Captures are not saved: the entries hold them light, and the
// restored line takes its parser's expression without running it.
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "internal/eval/evaluator.h"
#include "internal/eval/rule.h"

namespace korvantile::eval {
namespace {

// The first bytes of a snapshot of this format: a name, a zero byte and
// the format's version. Files written before the header was whole begin
// with the name alone, then SavedAt, whose first byte is never zero. A
// snapshot of the first format starts with a MessagePack map instead
// (0x80-0x8f, 0xde, 0xdf).
constexpr std::string_view kName = "KVHITS";
constexpr uint8_t kVersion = 2;
constexpr std::string_view kMagic("KVHITS\x00\x02", 8);
static_assert(kMagic.substr(0, kName.size()) == kName && kMagic.back() == kVersion);
enum Tag : uint8_t { kEnd = 0, kParser = 1, kRule = 2, kGroup = 3 };
enum LineRef : uint64_t { kNoLine = 0, kNewLine = 1, kFirstRef = 2 };
// Bytes gathered before they go to the writer; bytes the reader asks for
// at once.
constexpr size_t kFlushAt = 65536;
// The longest text the reader takes: lines are bounded far below this by
// every reader of logs (1 MiB).
constexpr uint64_t kMaxText = 4u << 20;

uint64_t Zig(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
// a - b, wrapping: hostile bytes must not overflow a signed value.
int64_t Minus(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - b); }
int64_t Unzig(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

class Writer {
 public:
  explicit Writer(const ByteWriter& write) : write_(write) { buf_.reserve(kFlushAt + 1024); }

  void Byte(uint8_t b) { buf_.push_back(static_cast<char>(b)); }
  void Raw(std::string_view s) { buf_.append(s); }
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
  }
  void Text(std::string_view s) {
    Varint(s.size());
    buf_.append(s);
  }
  errors::Status MaybeFlush() { return buf_.size() < kFlushAt ? errors::Status{} : Flush(); }
  errors::Status Flush() {
    if (buf_.empty()) return {};
    auto st = write_(buf_);
    buf_.clear();
    return st;
  }

 private:
  const ByteWriter& write_;
  std::string buf_;
};

// Reads the stream through a window that refills from the reader; a text
// longer than the window grows it.
class Reader {
 public:
  explicit Reader(const ByteReader& read) : read_(read) { buf_.resize(kFlushAt); }

  errors::Result<uint8_t> Byte() {
    if (auto st = Need(1); !st) return std::unexpected(st.error());
    return static_cast<uint8_t>(buf_[pos_++]);
  }
  errors::Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = Byte();
      if (!b) return std::unexpected(b.error());
      v |= static_cast<uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return Bad("a number longer than 64 bits");
  }
  errors::Result<int64_t> Zigzag() {
    auto v = Varint();
    if (!v) return std::unexpected(v.error());
    return Unzig(*v);
  }
  // The view lives until the next read.
  errors::Result<std::string_view> Text() {
    auto n = Varint();
    if (!n) return std::unexpected(n.error());
    if (*n > kMaxText) return Bad(fmt::format("a text of {} bytes", *n));
    if (auto st = Need(*n); !st) return std::unexpected(st.error());
    std::string_view s(buf_.data() + pos_, *n);
    pos_ += *n;
    return s;
  }
  uint64_t Offset() const { return consumed_ + pos_; }

 private:
  // Makes n bytes ready at pos_.
  errors::Status Need(size_t n) {
    if (end_ - pos_ >= n) return {};
    consumed_ += pos_;
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    if (buf_.size() < n) buf_.resize(std::max(n, 2 * buf_.size()));
    while (end_ < n) {
      auto got = read_(buf_.data() + end_, buf_.size() - end_);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return Bad("the snapshot ends early");
      end_ += *got;
    }
    return {};
  }
  std::unexpected<errors::Error> Bad(std::string_view what) const {
    return errors::Fail(fmt::format("{} at byte {}", what, Offset()), errors::Code::kInvalid);
  }

  const ByteReader& read_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
};

template <typename T>
errors::Status Set(errors::Result<T> v, T* out) {
  if (!v) return std::unexpected(v.error());
  *out = *v;
  return {};
}

}  // namespace

errors::Status Evaluator::SnapshotTo(const ByteWriter& write) const {
  const std::unique_ptr<SnapshotCopy> copy = BeginSnapshot();
  CopyStep(*copy, 0);
  return copy->WriteTo(write);
}

std::unique_ptr<SnapshotCopy> Evaluator::BeginSnapshot() const {
  std::unique_ptr<SnapshotCopy> c(new SnapshotCopy());
  c->saved_at_ = clock_.NowUnixNanos();
  c->max_seen_ = max_seen_;
  // By name, so that equal evaluators give equal bytes.
  std::vector<const std::string*> names;
  for (const std::string& name : parser_names_) names.push_back(&name);
  std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });
  for (const std::string* name : names) {
    c->parser_index_.emplace(name, static_cast<uint32_t>(c->parsers_.size()));
    c->parsers_.push_back(*name);
  }
  c->rules_.resize(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) c->rules_[i].id = rules_[i]->id;
  return c;
}

bool Evaluator::CopyStep(SnapshotCopy& c, size_t buckets) const {
  size_t left = buckets == 0 ? SIZE_MAX : buckets;
  while (!c.whole_ && left > 0) {
    if (c.rule_ == rules_.size()) {
      c.whole_ = true;
      break;
    }
    const Rule& r = *rules_[c.rule_];
    SnapshotCopy::SavedRule& saved = c.rules_[c.rule_];
    const size_t count = r.groups.bucket_count();
    if (c.bucket_ == 0) c.layout_ = r.groups.layout();
    if (r.groups.layout() != c.layout_) {
      // A rebuild moved the groups between buckets: the walk of this table
      // starts again without what it copied.
      const size_t from = saved.groups.empty() ? c.entries_.size() : saved.groups.front().first;
      for (size_t i = from; i < c.entries_.size(); ++i) Unref(c.entries_[i].line);
      c.entries_.resize(from);
      c.entry_parser_.resize(from);
      saved.groups.clear();
      c.bucket_ = 0;
      c.layout_ = r.groups.layout();
    }
    const size_t to = c.bucket_ + std::min(left, count - c.bucket_);
    for (size_t b = c.bucket_; b < to; ++b) {
      if (!r.groups.Full(b)) continue;
      {
        const GroupTable::Slot& s = r.groups.at(b);
        const Group& g = s.group;
        if (g.empty() || g.accused() == 0) continue;
        SnapshotCopy::Saved& sg = saved.groups.emplace_back();
        sg.key = r.key.Text(s.key);
        sg.max_t = g.max_t;
        sg.need = g.KnownNeed(r.count);
        sg.first = c.entries_.size();
        sg.size = g.size();
        for (size_t i = 0; i < g.size(); ++i) {
          Entry e = g[i];
          e.line = Ref(e.line);
          uint32_t parser = 0;
          if (e.weight > 0 && !e.line->bare()) {
            auto [at, fresh] = c.parser_index_.try_emplace(
                e.line->parser(), static_cast<uint32_t>(c.parsers_.size()));
            if (fresh) c.parsers_.push_back(*e.line->parser());
            parser = at->second;
          }
          c.entries_.push_back(e);
          c.entry_parser_.push_back(parser);
        }
      }
    }
    left -= to - c.bucket_;
    c.bucket_ = to;
    if (c.bucket_ == count) {
      ++c.rule_;
      c.bucket_ = 0;
    }
  }
  return c.whole_;
}

SnapshotCopy::~SnapshotCopy() {
  for (const Entry& e : entries_) Unref(e.line);
}

errors::Status SnapshotCopy::WriteTo(const ByteWriter& write) const {
  // Every saved line once: its record's address, sorted, gives its place in
  // `written` (the index it was written under, plus one; 0 while unwritten).
  // The copy's references keep each address one line's.
  std::vector<const Line*> lines;
  for (const Entry& e : entries_) {
    if (e.weight > 0 && !e.line->bare()) lines.push_back(e.line);
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::vector<uint32_t> written(lines.size(), 0);
  uint32_t next_line = 0;

  Writer w(write);
  w.Raw(kMagic);
  w.Varint(static_cast<uint64_t>(saved_at_));
  w.Varint(Zig(max_seen_));
  for (const std::string& name : parsers_) {
    w.Byte(kParser);
    w.Text(name);
  }
  for (const SavedRule& r : rules_) {
    if (r.groups.empty()) continue;
    w.Byte(kRule);
    w.Text(r.id);
    w.Varint(static_cast<uint64_t>(r.groups.size()));
    for (const Saved& g : r.groups) {
      w.Byte(kGroup);
      w.Text(g.key);
      w.Varint(Zig(Minus(max_seen_, static_cast<uint64_t>(g.max_t))));
      w.Varint(static_cast<uint64_t>(g.need));
      w.Varint(g.size);
      for (size_t i = g.first; i < g.first + g.size; ++i) {
        const Entry& e = entries_[i];
        w.Varint(static_cast<uint64_t>(g.max_t) - static_cast<uint64_t>(e.t()));
        w.Varint(e.seq());
        w.Varint(Zig(e.weight));
        w.Text(e.val());
        if (e.weight <= 0 || e.line->bare()) {
          w.Varint(kNoLine);
          continue;
        }
        const size_t at = static_cast<size_t>(
            std::lower_bound(lines.begin(), lines.end(), e.line) - lines.begin());
        if (written[at] != 0) {
          w.Varint(kFirstRef + written[at] - 1);
          continue;
        }
        written[at] = ++next_line;
        w.Varint(kNewLine);
        w.Varint(entry_parser_[i]);
        w.Text(e.line->target());
        w.Text(e.line->raw());
      }
      if (auto st = w.MaybeFlush(); !st) return errors::FailWrap(st.error(), "eval snapshot");
    }
  }
  w.Byte(kEnd);
  if (auto st = w.Flush(); !st) return errors::FailWrap(st.error(), "eval snapshot");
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
  size_t at = 0;
  return Restore(
      [&](char* into, size_t cap) -> errors::Result<size_t> {
        const size_t n = std::min(cap, bytes.size() - at);
        std::memcpy(into, bytes.data() + at, n);
        at += n;
        return n;
      },
      now, fields);
}

Line* Evaluator::RestoredLine(const std::string* parser, int64_t t, uint64_t seq,
                              std::string_view raw, const std::string& target,
                              const FieldsFn& fields) {
  LineSource& source = sources_[parser];
  source.parser = parser;
  source.arena = arena_.get();
  if (source.model) return Line::Derived(t, seq, &source, raw, target);
  std::optional<parse::Fields> derived;
  if (fields) derived = fields(*parser, raw);
  if (!derived) return Line::Own(t, seq, &source, parse::Fields::Unparsed(raw));
  parse::Fields light = derived->Light();
  if (!source.decided) {
    source.decided = true;
    if (light.LightFor(light.raw(), light.target())) source.model = light;
  }
  if (source.model) return Line::Derived(t, seq, &source, raw, target);
  return Line::Own(t, seq, &source, light.WithTarget(target));
}

errors::Result<int64_t> Evaluator::Restore(const ByteReader& read, int64_t now,
                                           const FieldsFn& fields, const StopFn& stopped) {
  // The first bytes tell the format; the first format is read whole.
  std::string head(kMagic.size(), '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = read(head.data() + got, head.size() - got);
    if (!n) return errors::FailWrap(n.error(), "eval restore");
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (!head.starts_with(kName)) {
    const int first = head.empty() ? -1 : static_cast<unsigned char>(head[0]);
    if ((first & 0xf0) != 0x80 && first != 0xde && first != 0xdf) {
      return errors::Fail("eval restore: not a hits snapshot", errors::Code::kInvalid);
    }
    std::string all = std::move(head);
    std::string piece(kFlushAt, '\0');
    while (true) {
      auto n = read(piece.data(), piece.size());
      if (!n) return errors::FailWrap(n.error(), "eval restore");
      if (*n == 0) break;
      all.append(piece.data(), *n);
    }
    return RestoreFirstFormat(all, now, fields);
  }
  // Past a header of the name alone, the bytes read beyond it are the
  // body's first.
  std::string_view early = std::string_view(head).substr(kName.size());
  if (!early.empty() && early[0] == '\0') {
    if (early.size() < 2) {
      return errors::Fail("eval restore: the snapshot ends early at byte 7", errors::Code::kInvalid);
    }
    if (const auto version = static_cast<uint8_t>(early[1]); version != kVersion) {
      return errors::Fail(fmt::format("eval restore: snapshot version {}, this agent writes {}",
                                      int{version}, int{kVersion}),
                          errors::Code::kInvalid);
    }
    early = {};
  }
  const ByteReader rest = [&](char* into, size_t cap) -> errors::Result<size_t> {
    if (early.empty()) return read(into, cap);
    const size_t n = std::min(cap, early.size());
    std::memcpy(into, early.data(), n);
    early.remove_prefix(n);
    return n;
  };

  Reader in(rest);
  int64_t max_seen = 0;
  std::vector<const std::string*> parsers;  // interned names
  // The new lines so far, by index, each held by one reference until the
  // end of the restore.
  std::vector<Line*> lines;
  struct Release {
    std::vector<Line*>* lines;
    ~Release() {
      for (Line* l : *lines) Unref(l);
    }
  } release{&lines};
  std::unordered_map<std::string_view, Rule*> by_id;
  for (auto& rp : rules_) by_id[rp->id] = rp.get();
  Rule* rule = nullptr;  // null: the groups of a rule this evaluator lacks
  bool full = false;     // the rule's budget is reached
  int64_t restored = 0;

  // Reads the line of an entry of time t and sequence number seq into e.
  auto line = [&](Entry* e, int64_t t, uint64_t seq) -> errors::Status {
    uint64_t ref = 0;
    if (auto st = Set(in.Varint(), &ref); !st) return st;
    if (ref == kNoLine) {
      e->line = Line::Bare(t, seq);
      return {};
    }
    if (ref >= kFirstRef) {
      if (ref - kFirstRef >= lines.size()) {
        return errors::Fail(fmt::format("line {} before it was written", ref - kFirstRef),
                            errors::Code::kInvalid);
      }
      e->line = Ref(lines[ref - kFirstRef]);
      return {};
    }
    uint64_t p = 0;
    if (auto st = Set(in.Varint(), &p); !st) return st;
    if (p >= parsers.size()) {
      return errors::Fail(fmt::format("parser {} of {}", p, parsers.size()),
                          errors::Code::kInvalid);
    }
    auto target = in.Text();
    if (!target) return std::unexpected(target.error());
    const std::string tgt(*target);
    auto raw = in.Text();
    if (!raw) return std::unexpected(raw.error());
    lines.push_back(RestoredLine(parsers[p], t, seq, *raw, tgt, fields));
    e->line = Ref(lines.back());
    return {};
  };

  auto group = [&]() -> errors::Status {
    auto key_text = in.Text();
    if (!key_text) return std::unexpected(key_text.error());
    std::optional<netaddr::Prefix> key;
    if (rule != nullptr && !full) {
      key = rule->key.Parse(*key_text);
      if (key && rule->key.Text(*key) != *key_text) key.reset();
    }
    int64_t back = 0;
    uint64_t count = 0, n = 0;
    if (auto st = Set(in.Zigzag(), &back); !st) return st;
    const int64_t max_t = Minus(max_seen, static_cast<uint64_t>(back));
    if (auto st = Set(in.Varint(), &count); !st) return st;
    if (auto st = Set(in.Varint(), &n); !st) return st;
    Group g;
    g.max_t = max_t;
    g.count = !key ? 0
              : options_.count_scale
                  ? -std::max<int64_t>(static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)), 1)
                  : rule->count;
    const int64_t cut = rule == nullptr ? 0 : now - (rule->window + options_.lateness_nanos);
    std::string val;
    for (uint64_t i = 0; i < n; ++i) {
      Entry e;
      uint64_t before = 0, seq = 0;
      if (auto st = Set(in.Varint(), &before); !st) return st;
      if (auto st = Set(in.Varint(), &seq); !st) return st;
      int64_t weight = 0;
      if (auto st = Set(in.Zigzag(), &weight); !st) return st;
      e.weight = static_cast<int32_t>(std::clamp<int64_t>(weight, INT32_MIN, INT32_MAX));
      auto v = in.Text();
      if (!v) return std::unexpected(v.error());
      // The view lives until the next read, and the line comes after it.
      val.assign(*v);
      // The line is read even when the entry is dropped: later entries may
      // refer to it.
      if (auto st = line(&e, Minus(max_t, before), seq); !st) return st;
      if (!key || e.t() < cut || e.weight == 0 || !HoldVal(&e, rule->distinct, val)) {
        Unref(e.line);
        continue;
      }
      g.Insert(e);
    }
    if (!key || g.empty()) return {};
    if (!PutRestored(*rule, *key, std::move(g), &restored)) full = true;
    return {};
  };

  auto body = [&]() -> errors::Status {
    uint64_t saved_at = 0;
    if (auto st = Set(in.Varint(), &saved_at); !st) return st;
    if (auto st = Set(in.Zigzag(), &max_seen); !st) return st;
    while (true) {
      auto tag = in.Byte();
      if (!tag) return std::unexpected(tag.error());
      switch (*tag) {
        case kEnd:
          return {};
        case kParser: {
          auto name = in.Text();
          if (!name) return std::unexpected(name.error());
          parsers.push_back(&*parser_names_.emplace(*name).first);
          break;
        }
        case kRule: {
          auto id = in.Text();
          if (!id) return std::unexpected(id.error());
          uint64_t groups = 0;
          if (auto st = Set(in.Varint(), &groups); !st) return st;
          auto it = by_id.find(*id);
          rule = it == by_id.end() ? nullptr : it->second;
          full = false;
          if (rule != nullptr) {
            rule->groups.Reserve(rule->groups.size() +
                                 std::min<uint64_t>(groups, options_.max_groups));
          }
          break;
        }
        case kGroup:
          if (stopped && stopped()) {
            return errors::Fail("stopped", errors::Code::kCanceled);
          }
          if (auto st = group(); !st) return errors::FailWrap(st.error(), "group");
          break;
        default:
          return errors::Fail(fmt::format("record {} at byte {}", *tag, in.Offset()),
                              errors::Code::kInvalid);
      }
    }
  };
  if (auto st = body(); !st) {
    DropAllGroups();
    return errors::FailWrap(st.error(), "eval restore");
  }
  if (max_seen > 0 && max_seen > max_seen_) max_seen_ = max_seen;
  return restored;
}

bool Evaluator::PutRestored(Rule& r, const netaddr::Prefix& key, Group g, int64_t* restored) {
  // One look-up: a slot made here for nothing is taken back.
  const auto groups = static_cast<int64_t>(r.groups.size());
  const GroupTable::Placed placed = r.groups.Emplace(key);
  const bool fresh = placed.fresh;
  const int64_t replaced = fresh ? 0 : static_cast<int64_t>(placed.group->size());
  if ((fresh && groups >= options_.max_groups) ||
      events_ - replaced + static_cast<int64_t>(g.size()) > options_.max_events_total) {
    if (fresh) r.groups.EraseAt(placed.slot);
    return false;
  }
  // A group that was already there is replaced: its lines leave the count.
  ++version_;
  events_ += static_cast<int64_t>(g.size()) - replaced;
  *restored += static_cast<int64_t>(g.size());
  r.Made(placed.slot, g.max_t);
  *placed.group = std::move(g);
  return true;
}

int64_t Evaluator::ScaledNeed(const Rule& r, const netaddr::Prefix& key, int64_t saved) const {
  if (!options_.count_scale) return saved;
  const int64_t need = options_.count_scale(r.name, r.key.Text(key), r.count);
  return need < 1 ? saved : need;
}

void Evaluator::DropAllGroups() {
  ++version_;
  for (auto& r : rules_) r->groups.Clear();
  events_ = 0;
}

}  // namespace korvantile::eval
