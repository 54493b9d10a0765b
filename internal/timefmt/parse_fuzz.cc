// Fuzz target for time layouts and values: the input is a layout, a line
// break and a value. Compile takes any layout; Parse gives fields or a fault
// of kind invalid; a time read can be written by the same layout. The value
// read as RFC 3339 writes back as a text that reads to the same time, and
// the time written by the RFC 3339 layout reads back through it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/testutil/fuzz_check.h"
#include "internal/timefmt/timefmt.h"

using namespace korvantile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\n');
  std::string_view layout_text = input.substr(0, cut);
  std::string_view value = cut == std::string_view::npos ? input : input.substr(cut + 1);

  const timefmt::Layout layout = timefmt::Layout::Compile(layout_text);
  if (auto got = timefmt::Parse(layout, value)) {
    if (auto t = got->ToTime(0)) (void)timefmt::Format(layout, *t);
  } else {
    FUZZ_CHECK(got.error().code() == errors::Code::kInvalid, got.error().message());
  }

  auto seconds = timefmt::ParseRFC3339Seconds(value);
  if (auto t = timefmt::ParseRFC3339(value)) {
    FUZZ_CHECK(seconds.has_value(), std::string(value));
    std::string printed = timefmt::FormatRFC3339Nano(*t);
    auto back = timefmt::ParseRFC3339(printed);
    FUZZ_CHECK(back.has_value(), printed);
    FUZZ_CHECK(back->unix_nanos == t->unix_nanos && back->offset_seconds == t->offset_seconds,
               printed);
    static const timefmt::Layout nano = timefmt::Layout::Compile(timefmt::kRFC3339Nano);
    auto parsed = timefmt::Parse(nano, timefmt::Format(nano, *t));
    FUZZ_CHECK(parsed.has_value(), timefmt::Format(nano, *t));
    auto again = parsed->ToTime(0);
    FUZZ_CHECK(again.has_value() && again->unix_nanos == t->unix_nanos, timefmt::Format(nano, *t));
  }
  if (seconds) {
    std::string printed = timefmt::FormatRFC3339(*seconds);
    auto back = timefmt::ParseRFC3339Seconds(printed);
    FUZZ_CHECK(back.has_value() && *back == *seconds, printed);
  }
  return 0;
}
