/*
 * Shortens values for log attributes and holds back a message whose key was let through less than
 * an hour ago.
 */
#include "internal/agent/text_forms.h"

#include <cstdio>

namespace korvantile::agent {
namespace {

std::string Printf(const char* format, double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, format, v);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string HumanBytes(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // The unit is chosen from the whole number before rounding, so 1048575 bytes gives "1024.0KB",
  // not "1.0MB".
  if (bytes >= (1ull << 30)) return Printf("%.1fGB", b / (1ull << 30));
  if (bytes >= (1ull << 20)) return Printf("%.1fMB", b / (1ull << 20));
  if (bytes >= (1ull << 10)) return Printf("%.1fKB", b / (1ull << 10));
  return std::to_string(bytes) + "B";
}

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

bool OncePerHour::Say(const std::string& key) {
  const int64_t now = clock_.MonotonicNanos();
  std::lock_guard lock(mu_);
  auto it = said_.find(key);
  // A refusal leaves the stored time alone, so steady repeats cannot push the next yes back.
  if (it != said_.end() && now - it->second < duration::kHour) return false;
  if (said_.size() > kMaxKeys) said_.clear();
  said_[key] = now;
  return true;
}

void OncePerHour::SayEnforceFailed(const log::Logger& logger, const errors::Error& err) {
  if (Say(err.message())) logger.Error("applying enforcement failed", {{"err", err}});
}

}  // namespace korvantile::agent
