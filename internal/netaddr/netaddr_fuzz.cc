// Fuzz target for address and prefix texts: whatever parses prints a text
// that parses back to the same value and prints the same again, and a prefix
// holds its own address and its last one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/testutil/fuzz_check.h"

using korvantile::netaddr::Addr;
using korvantile::netaddr::Prefix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = Addr::Parse(text)) {
    FUZZ_CHECK(a->IsValid(), text);
    std::string printed = a->ToString();
    auto back = Addr::Parse(printed);
    FUZZ_CHECK(back.has_value(), printed);
    FUZZ_CHECK(*back == *a, printed);
    FUZZ_CHECK(back->ToString() == printed, printed);
    FUZZ_CHECK(a->Unmap().Is4() || !a->Is4In6(), printed);
  }
  if (auto p = Prefix::Parse(text)) {
    FUZZ_CHECK(p->bits() >= 0 && p->bits() <= p->addr().BitLen(), text);
    std::string printed = p->ToString();
    auto back = Prefix::Parse(printed);
    FUZZ_CHECK(back.has_value(), printed);
    FUZZ_CHECK(*back == *p, printed);
    FUZZ_CHECK(back->ToString() == printed, printed);
    FUZZ_CHECK(p->Contains(p->addr()), printed);
    FUZZ_CHECK(p->Contains(p->Last()), printed);
    Prefix m = p->Masked();
    FUZZ_CHECK(m.Masked() == m, printed);
    FUZZ_CHECK(m.Contains(p->addr()) && m.Overlaps(*p), printed);
  }
  return 0;
}
