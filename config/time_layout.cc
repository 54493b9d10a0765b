#include "config/time_layout.h"

#include <array>

#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::config {
namespace {

struct KnownFormat {
  std::string_view name;
  std::string_view layout;
};

constexpr std::array<KnownFormat, 5> kKnown{{
    {"nginx", "02/Jan/2006:15:04:05 -0700"},
    {"apache", "02/Jan/2006:15:04:05 -0700"},
    {"syslog", "Jan _2 15:04:05"},
    {"rfc3339", timefmt::kRFC3339},
    {"unix", "unix"},
}};

// The moment a layout writes and reads back: 2023-11-28T21:47:39.123456789Z.
// Every field differs from the others and from the reference moment, and
// the hour is past noon, so 12-hour elements and PM are exercised.
constexpr int64_t kProbeUnixNanos = 1701208059123456789;

}  // namespace

errors::Result<std::string> TimeLayout(std::string_view format) {
  if (format.empty()) return std::string();
  const std::string lower = text::ToLowerASCII(format);
  for (const KnownFormat& known : kKnown) {
    if (lower == known.name) return std::string(known.layout);
  }
  const timefmt::Layout layout = timefmt::Layout::Compile(format);
  if (!layout.HasElements()) {
    return errors::Fail("time_format " + text::Quote(format) +
                            " contains no date or time element (known formats: " +
                            std::string(kKnownTimeFormats) + ")",
                        errors::Code::kInvalid);
  }
  const timefmt::Time probe{.unix_nanos = kProbeUnixNanos, .offset_seconds = 0, .zone = "UTC"};
  if (auto read = timefmt::Parse(layout, timefmt::Format(layout, probe)); !read) {
    return errors::FailWrap(read.error(),
                            "time_format " + text::Quote(format) + " is neither a known format (" +
                                std::string(kKnownTimeFormats) + ") nor a valid layout");
  }
  return std::string(format);
}

}  // namespace korvantile::config
