// Fuzz target for the hits snapshot reader: the input is a snapshot, taken
// back by an evaluator with small budgets. A snapshot that is taken back
// never holds more lines than the budget allows nor more than it restored;
// written out again it reads back, into a fresh evaluator, and a second
// round gives the same groups and lines. A refused one
// leaves the evaluator empty. Lines restored then count on with new ones and
// the passing of time without fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/eval/evaluator.h"
#include "internal/eval/test_support.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;
using eval::testing::kBase;
using eval::testing::kSec;

namespace {

constexpr int64_t kMaxGroups = 8;
constexpr int64_t kMaxEventsTotal = 64;

struct World {
  clock::FakeClock clock{kBase};
  eval::testing::Lines lines;

  std::unique_ptr<eval::Evaluator> Make() {
    eval::Options o;
    o.clock = &clock;
    o.max_groups = kMaxGroups;
    o.max_events = 16;
    o.max_events_total = kMaxEventsTotal;
    auto e = eval::Evaluator::New(
        {eval::testing::MakeRule("ssh", {"5/10m", "100/1d"}, {"fail", "ok:-1"}),
         eval::testing::MakeRule("web", {"20/1h"}, {"other"}, "range:/24")},
        std::move(o));
    FUZZ_CHECK(e.has_value(), "evaluator");
    return std::move(*e);
  }
  eval::FieldsFn Fields() {
    return [this](std::string_view p, std::string_view raw) {
      return lines.engine().FieldsOf(p, raw);
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static World* world = new World;
  const int64_t now = kBase + 60 * kSec;

  auto a = world->Make();
  auto restored = a->Restore(bytes, now, world->Fields());
  if (!restored) {
    FUZZ_CHECK(a->Events() == 0 && a->Groups() == 0, restored.error().message());
    return 0;
  }
  FUZZ_CHECK(*restored >= 0 && *restored <= static_cast<int64_t>(size), std::to_string(*restored));
  FUZZ_CHECK(a->Events() <= *restored && a->Events() <= kMaxEventsTotal,
             std::to_string(a->Events()) + " lines of " + std::to_string(*restored));
  FUZZ_CHECK(a->Groups() <= 3 * kMaxGroups, std::to_string(a->Groups()));

  auto first = a->Snapshot();
  FUZZ_CHECK(first.has_value(), "snapshot");

  auto b = world->Make();
  auto again = b->Restore(*first, now, world->Fields());
  FUZZ_CHECK(again.has_value(), again ? "" : again.error().message());
  // Groups of negative lines only are not written, so they do not come back.
  FUZZ_CHECK(b->Events() <= a->Events() && b->Groups() <= a->Groups(),
             std::to_string(b->Events()) + " lines again of " + std::to_string(a->Events()));
  // Written out again, the same groups and lines come back once more.
  auto second = b->Snapshot();
  FUZZ_CHECK(second.has_value(), "snapshot");
  auto c = world->Make();
  auto third = c->Restore(*second, now, world->Fields());
  FUZZ_CHECK(third.has_value(), third ? "" : third.error().message());
  FUZZ_CHECK(*third == *again && c->Events() == b->Events() && c->Groups() == b->Groups(),
             std::to_string(c->Events()) + " lines after a second round of " +
                 std::to_string(b->Events()));

  // The lines taken back count on: new lines of their offenders, the clock
  // moving on, the end of the run. A trigger names a rule and carries lines.
  std::vector<eval::Trigger> triggers;
  for (const char* rest : {"203.0.113.7 user x", "198.51.100.77 path /x", "2001:db8:1:2::9"}) {
    for (const char* parser : {"fail", "other"}) {
      for (eval::Trigger& t : a->Process(world->lines.At(61, parser, rest))) {
        triggers.push_back(std::move(t));
      }
    }
  }
  for (eval::Trigger& t : a->Tick(now + 3600 * kSec)) triggers.push_back(std::move(t));
  for (eval::Trigger& t : a->Flush()) triggers.push_back(std::move(t));
  for (const eval::Trigger& t : triggers) {
    FUZZ_CHECK((t.rule == "ssh" || t.rule == "web") && !t.evidence.empty(), t.rule);
  }
  FUZZ_CHECK(a->Events() <= kMaxEventsTotal, std::to_string(a->Events()));
  return 0;
}
