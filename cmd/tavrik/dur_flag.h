// DurFlag is an option holding a duration in the configuration's grammar
// ("30s", "10m", "2h", "30d", "4w"); its text is the standard duration text
// ("168h0m0s" for seven days, "0s" for none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/flags/flags.h"

namespace korvantile::tavrik {

class DurFlag : public flags::Value {
 public:
  explicit DurFlag(int64_t ns = 0) : ns_(ns) {}

  errors::Status Set(std::string_view text) override;
  std::string String() const override;
  std::string_view Kind() const override { return "duration"; }

  int64_t ns() const { return ns_; }

 private:
  int64_t ns_;
};

}  // namespace korvantile::tavrik
