/*
 * Finds the UTC midnight after a moment; floor also rounds down before 1970.
 */
#include "report/reset.h"

namespace korvantile::report {

Time NextReset(Time t) { return std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1); }

}  // namespace korvantile::report
