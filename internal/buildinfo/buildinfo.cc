/*
 * Wraps the stamp macros in string views and joins them into one text; the compiler and target
 * stamps have no accessor and appear only there.
 */
#include "internal/buildinfo/buildinfo.h"

#include "internal/buildinfo/stamps.h"

namespace korvantile::buildinfo {

std::string_view Version() { return KORVANTILE_VERSION_TEXT; }
std::string_view Commit() { return KORVANTILE_COMMIT; }
std::string_view BuildTime() { return KORVANTILE_BUILD_TIME; }

std::string VersionText(std::string_view program) {
  std::string out;
  out.append(program).append(" ").append(Version()).append("\n");
  // Each label takes ten characters with its blanks, which lines the values up.
  out.append("  commit  ").append(Commit()).append("\n");
  out.append("  built   ").append(BuildTime()).append("\n");
  out.append("  with    ")
      .append(KORVANTILE_COMPILER)
      .append(" ")
      .append(KORVANTILE_TARGET)
      .append("\n");
  return out;
}

}  // namespace korvantile::buildinfo
