// korvantile-agent: the service that follows logs and bans offenders.
// For now it prints its version text; the service itself comes later.
#include <cstdio>

#include "internal/buildinfo/buildinfo.h"

int main() {
  std::fputs(korvantile::buildinfo::VersionText("korvantile-agent").c_str(), stdout);
  return 0;
}
