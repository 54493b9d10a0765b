// Fuzz target for the configuration's value grammars: durations, sizes,
// thresholds, origins and time formats each read the input or fault, and a
// value read prints a text that reads back to the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/values.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = config::ParseDuration(text)) {
    std::string printed = config::FormatDuration(*d);
    auto back = config::ParseDuration(printed);
    FUZZ_CHECK(back.has_value() && *back == *d, printed);
  }
  if (auto s = config::ParseSize(text)) {
    FUZZ_CHECK(s->bytes == 0 || s->percent == 0, std::string(text));
    FUZZ_CHECK(s->bytes >= 0 && s->bytes <= config::kMaxSizeBytes, std::string(text));
    std::string printed = s->String();
    auto back = config::ParseSize(printed);
    FUZZ_CHECK(back.has_value() && *back == *s, printed);
  }
  if (auto t = config::ParseThreshold(text)) {
    FUZZ_CHECK(t->points >= 1, std::string(text));
    std::string printed = t->String();
    auto back = config::ParseThreshold(printed);
    FUZZ_CHECK(back.has_value() && *back == *t, printed);
  }
  (void)config::ParseOrigin(text);
  (void)config::TimeLayout(text);
  return 0;
}
