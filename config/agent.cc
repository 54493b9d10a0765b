/*
 * Fills the agent's settings from YAML mappings and turns a log input's path pattern into files
 * and target names. A pattern is read in two ways that have to agree: GlobOf rewrites it as a
 * shell pattern, with which Expand finds files on disk, and TargetRegexp rewrites it as an
 * expression, with which TargetOf takes the target out of a file's name. A wildcard added to one
 * needs its counterpart in the other and in IsGlob.
 */
#include "config/agent.h"

#include <re2/re2.h>

#include "internal/glob/glob.h"
#include "internal/regex/piece.h"

namespace korvantile::config {

std::string GlobOf(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t pos = 0;
  // For sites/{target}/access.log the placeholder is found at 6, so sites/ and * are written and
  // pos moves to 14, where the tail /access.log begins.
  for (size_t at = path.find(kTargetPlaceholder); at != std::string_view::npos;
       at = path.find(kTargetPlaceholder, pos)) {
    out.append(path, pos, at - pos).push_back('*');
    pos = at + kTargetPlaceholder.size();
  }
  out.append(path, pos);
  return out;
}

std::string LogInput::Name() const { return path.empty() ? "journald:" + unit : path; }

bool LogInput::IsGlob() const {
  return path.find_first_of("*?[") != std::string::npos ||
         path.find(kTargetPlaceholder) != std::string::npos;
}

errors::Result<std::vector<std::string>> LogInput::Expand() const {
  if (path.empty()) return std::vector<std::string>{};
  // A plain path must not reach the glob, which would drop it while the file does not exist.
  if (!IsGlob()) return std::vector<std::string>{path};
  auto files = glob::Glob(GlobOf(path));
  if (!files) return errors::FailWrap(std::move(files.error()), "log input " + path);
  return files;
}

std::string LogInput::TargetOf(std::string_view file) const {
  // Without a placeholder the file is not compared with the path at all; with one, a declared
  // target is ignored.
  if (path.find(kTargetPlaceholder) == std::string::npos) return target;
  auto re = TargetRegexp(path);
  // A pattern that does not compile gives the same empty answer as a file that does not fit.
  if (!re) return "";
  std::string got;
  if (!RE2::FullMatch(regex::ToPiece(file), **re, &got)) return "";
  return got;
}

// The key log fills category, the one field here whose name differs from its key.
void LogInput::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("path", &path)
      .Field("unit", &unit)
      .Field("log", &category)
      .Field("ports", &ports)
      .Field("target", &target)
      .Field("attribution", &attribution)
      .Run();
}

errors::Result<std::shared_ptr<const re2::RE2>> TargetRegexp(std::string_view pattern) {
  std::string expr = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i).starts_with(kTargetPlaceholder)) {
      // The group is greedy: under {target}-*.log the file a-b-c.log yields a-b, leaving only c to
      // the *.
      expr += "([^/]+)";
      // The loop's own increment takes the last of the placeholder's eight characters, hence one
      // less here.
      i += kTargetPlaceholder.size() - 1;
    } else if (pattern[i] == '*') {
      expr += "[^/]*";
    } else if (pattern[i] == '?') {
      expr += "[^/]";
    } else if (pattern[i] == '[') {
      size_t close = pattern.find(']', i + 1);
      if (close == std::string_view::npos) {
        return errors::Fail("unclosed [ in " + std::string(pattern), errors::Code::kInvalid);
      }
      // Copied unquoted so that ranges and a leading ^ keep their meaning; a bad range shows only
      // when the expression is compiled.
      expr += pattern.substr(i, close - i + 1);
      i = close;
    } else {
      // Quoting byte by byte keeps UTF-8 names whole, because QuoteMeta leaves bytes above 127 as
      // they are.
      expr += RE2::QuoteMeta(regex::ToPiece(pattern.substr(i, 1)));
    }
  }
  expr += "$";
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return errors::Fail(re->error(), errors::Code::kInvalid);
  return re;
}

void Hook::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("url", &url).Field("timeout", &timeout).Run();
}

void Limits::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("memory", &memory).Run();
}

void GeoIPFiles::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("country", &country).Field("asn", &asn).Run();
}

void Reporting::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("provider", &provider)
      .Field("endpoint", &endpoint)
      .Field("interval", &interval)
      .Field("renew", &renew)
      .Run();
}

void ProviderSecret::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("key", &key)
      .Field("enabled", &enabled)
      .Field("daily_limit", &daily_limit)
      .Run();
}

void Secrets::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("abuseipdb", &abuseipdb).Run();
}

void Fleet::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("ipv6_widen_to", &ipv6_widen_to)
      .Field("ipv6_widen_after", &ipv6_widen_after)
      .Run();
}

void Agent::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("mode", &mode)
      .Field("controller", &controller)
      .Field("logs", &log_inputs)
      .Field("limits", &limits)
      .Field("state", &state)
      .Field("level", &level)
      .Field("log_file", &log_file)
      .Field("reporting", &reporting)
      .Field("geoip", &geoip)
      .Field("hooks", &hooks)
      .Field("replay_on_start", &replay_on_start)
      .Run();
}

}  // namespace korvantile::config
