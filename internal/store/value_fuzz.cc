// Fuzz target for the sanction value parser: a value parses to a canonical
// prefix or faults, and the canonical text parses back to itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/store/sanction_value.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = store::ParseValue(text);
  if (!p) {
    FUZZ_CHECK(p.error().code() == errors::Code::kInvalid, p.error().message());
    return 0;
  }
  std::string printed = p->ToString();
  FUZZ_CHECK(p->Masked() == *p, printed);
  FUZZ_CHECK(!p->addr().Is4In6(), printed);
  auto back = store::ParseValue(printed);
  FUZZ_CHECK(back.has_value(), printed);
  FUZZ_CHECK(*back == *p, printed);
  FUZZ_CHECK(store::IsRange(printed) == !p->IsSingleIP(), printed);
  FUZZ_CHECK(store::BucketOf(*p).empty() == !p->IsSingleIP(), printed);
  return 0;
}
