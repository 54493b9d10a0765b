// Fuzz target for shell patterns: the input is a pattern, a NUL byte and a
// name. Match and Validate agree on which patterns are malformed, a malformed
// one gives the one syntax fault, and a pattern without meta characters
// matches only its own text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/glob/glob.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  std::string_view pattern = input.substr(0, cut);
  std::string_view name = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  errors::Status valid = glob::Validate(pattern);
  errors::Result<bool> got = glob::Match(pattern, name);
  FUZZ_CHECK(valid.has_value() == got.has_value(), std::string(pattern));
  if (!got) {
    FUZZ_CHECK(got.error().message() == glob::kSyntaxError, got.error().message());
    return 0;
  }
  if (!glob::HasMeta(pattern)) FUZZ_CHECK(*got == (pattern == name), std::string(pattern));
  return 0;
}
