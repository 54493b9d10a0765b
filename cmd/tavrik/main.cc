// tavrik: the operator's tool. For now it prints its version text.
#include <cstdio>

#include "internal/buildinfo/buildinfo.h"

int main() {
  std::fputs(korvantile::buildinfo::VersionText("tavrik").c_str(), stdout);
  return 0;
}
