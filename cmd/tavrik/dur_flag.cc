/*
 * Parses an option's text into nanoseconds and formats them back; text that does not parse leaves
 * the earlier value standing.
 */
#include "cmd/tavrik/dur_flag.h"

#include "config/values.h"
#include "internal/duration/duration.h"

namespace korvantile::tavrik {

errors::Status DurFlag::Set(std::string_view text) {
  auto d = config::ParseDuration(text);
  if (!d) return std::unexpected(std::move(d.error()));
  ns_ = d->ns;
  return {};
}

std::string DurFlag::String() const { return duration::Format(ns_); }

}  // namespace korvantile::tavrik
