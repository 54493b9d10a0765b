// English month and weekday names shared by the layout writer and reader
// (internal to the timefmt package).
#pragma once

#include <array>
#include <string_view>

namespace korvantile::timefmt::names {

// Index 0 is January.
inline constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Index 0 is Sunday, as Civil::weekday counts.
inline constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace korvantile::timefmt::names
