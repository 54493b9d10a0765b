// Fuzz target for loading a whole configuration tree: the input is cut at
// NUL bytes into the files of a tree (agent.yaml, secrets.yaml, trust.yaml,
// exemptions.yaml, then one parser, rule, policy, report and pack), written
// into a fresh directory and loaded. The load gives a configuration or
// faults, never both, and every fault names a file of the tree and says what
// is wrong.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/load.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

namespace {

constexpr std::array<std::string_view, 9> kFiles = {
    "agent.yaml",          "secrets.yaml",       "trust.yaml",
    "exemptions.yaml",     "parsers/p.yaml",     "rules/ssh/r.yaml",
    "policies/short.yaml", "reports/brute.yaml", "packs/web.yaml"};

// One tree for the whole run, made once; every input rewrites or removes
// each of its files.
const std::string& Root() {
  static const std::string root = [] {
    std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    t += "/korvantile-load-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(t.data()) != nullptr, t);
    for (std::string_view d : {"/c", "/c/parsers", "/c/rules", "/c/rules/ssh", "/c/policies",
                               "/c/reports", "/c/packs", "/p"}) {
      FUZZ_CHECK(mkdir((t + std::string(d)).c_str(), 0700) == 0, d);
    }
    return t;
  }();
  return root;
}

}  // namespace

// The scratch tree made, once before the first input, so that no input's time
// limit pays for it.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string dir = Root() + "/c/";
  for (std::string_view name : kFiles) {
    std::string path = dir + std::string(name);
    if (rest.data() == nullptr) {
      unlink(path.c_str());
      continue;
    }
    std::size_t cut = rest.find('\0');
    std::string_view content = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  auto got = config::Load(Root() + "/c", config::LoadOptions{Root() + "/p"});
  if (got) return 0;
  FUZZ_CHECK(!got.error().empty(), "a failed load without a fault");
  for (const config::Error& e : got.error().list) {
    FUZZ_CHECK(e.file.starts_with(Root() + "/"), e.Text());
    FUZZ_CHECK(!e.msg.empty(), e.Text());
  }
  return 0;
}
