// Fuzz target for machine.yaml: the input is read as the file; whatever
// record it gives is written and read back equal, whatever its texts hold.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/machine.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

namespace {

// One directory for the whole run, made once.
const std::string& Dir() {
  static const std::string dir = [] {
    std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    t += "/korvantile-machine-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(t.data()) != nullptr, t);
    return t;
  }();
  return dir;
}

}  // namespace

// The scratch directory made, once before the first input, so that no input's time
// limit pays for it.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = Dir() + "/in.yaml";
  const std::string out = Dir() + "/machine.yaml";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  config::Machine read;
  if (!config::ReadMachine(in, &read)) return 0;
  const timefmt::Time moment{.unix_nanos = 1760097336LL * 1000000000LL};
  auto written = config::WriteMachine(out, read, moment);
  if (!written) {
    // Only texts that are not UTF-8 may be refused.
    FUZZ_CHECK(written.error().message().find("UTF-8") != std::string::npos,
               written.error().message());
    return 0;
  }
  config::Machine back;
  auto again = config::ReadMachine(out, &back);
  FUZZ_CHECK(again.has_value(), again ? "" : again.error().message());
  config::Machine want = read;
  want.heard_at = back.heard_at;
  FUZZ_CHECK(back == want, "machine.yaml read back differs");
  return 0;
}
