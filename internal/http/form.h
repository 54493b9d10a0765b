// The standard encoding of query strings and HTML form bodies
// (application/x-www-form-urlencoded): pairs joined by "&", keys in byte
// order (pairs of one key keep their given order), each key and value
// escaped: letters, digits and "-_.~" as they are, a space as "+", every
// other byte as "%XX" with upper-case hex digits.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvantile::http {

using FormValues = std::vector<std::pair<std::string, std::string>>;

std::string EncodeForm(FormValues values);
// One escaped key or value.
std::string EscapeFormValue(std::string_view s);

}  // namespace korvantile::http
