/*
 * Maps the keys of YAML mappings onto the members of the configuration records. The plain records
 * hand one pointer per key to a MappingDecoder and leave their faults in the decoder they are
 * given. Matches and MatchEntry also take scalars, so they inspect the node themselves and return
 * a Status: the list passes each item through DecodeItem to the entry, and an item's fault comes
 * back wrapped with the list's line. Both build a local value and assign it only on success, so a
 * refused node leaves the target as it was.
 */
#include "config/entities.h"

#include "config/values.h"
#include "internal/text/strings.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

void About::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  // The member requires_ has its underscore because requires is a keyword in C++20; the key in the
  // file stays plain.
  yaml::MappingDecoder(node, d)
      .Field("purpose", &purpose)
      .Field("blocks", &blocks)
      .Field("applies_to", &applies_to)
      .Field("requires", &requires_)
      .Field("beware", &beware)
      .Run();
}

errors::Status MatchEntry::DecodeYAML(const yaml::Node& node) {
  // Null is accepted and changes nothing, so a caller that needs a parser name has to test for
  // null first, as DecodeItem does.
  if (node.IsNull()) return {};
  if (node.IsScalar()) {
    // A quoted '' is an empty scalar, not null, and so gets past the check above.
    if (node.value.empty()) return LineFault(node, "a match entry names a parser");
    *this = MatchEntry{.parser = node.value, .weight = 1, .line = node.line};
    return {};
  }
  if (!node.IsMapping()) return LineFault(node, "a match entry is a parser name or a mapping");
  // Keys that are not written keep the defaults of this fresh entry, not values *this held before.
  MatchEntry entry;
  yaml::Decoder d;
  yaml::MappingDecoder(node, d)
      .Field("parser", &entry.parser)
      .Field("weight", &entry.weight)
      .Field("weight_field", &entry.weight_field)
      .Field("regex", &entry.pattern)
      .Field("prefilter", &entry.prefilter)
      .Field("prefilter_any", &entry.prefilter_any)
      .Field("within", &entry.within)
      .Run();
  // The faults already begin with their own lines.
  if (d.failed()) return errors::Fail(text::Join(d.Messages(), "; "), errors::Code::kInvalid);
  entry.line = node.line;
  *this = std::move(entry);
  return {};
}

namespace {

errors::Status DecodeItem(const yaml::Node& item, MatchEntry* entry) {
  // An empty item names no parser; a null one would otherwise be skipped.
  if (item.IsNull()) return LineFault(item, "a match entry names a parser");
  return entry->DecodeYAML(item);
}

}  // namespace

errors::Status Matches::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  // Has to come before the branches below, where whatever is not a scalar is read as a list.
  if (node.IsMapping())
    return LineFault(node, "match is a parser name or a list of weighted entries");
  std::vector<MatchEntry> out;
  if (node.IsScalar()) {
    if (node.value.empty()) return LineFault(node, "match names a parser");
    out.push_back(MatchEntry{.parser = node.value, .weight = 1, .line = node.line});
  } else {
    for (const yaml::Node& item : node.items) {
      MatchEntry entry;
      if (errors::Status st = DecodeItem(item, &entry); !st) {
        return LineFault(
            node, errors::Wrap(st.error(), "match entries are {parser: <name>, weight: <n>}"));
      }
      out.push_back(std::move(entry));
    }
  }
  // A missing weight and a written 0 look the same here and both become 1, while -2 stays -2.
  for (MatchEntry& entry : out) {
    if (entry.weight == 0) entry.weight = 1;
  }
  items = std::move(out);
  return {};
}

void Parser::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  // The key log fills category and regex fills pattern. The members file, line, dir and inline_
  // have no key, so decoding leaves them alone.
  yaml::MappingDecoder(node, d)
      .Field("parser", &name)
      .Field("log", &category)
      .Field("prefilter", &prefilter)
      .Field("prefilter_any", &prefilter_any)
      .Field("regex", &pattern)
      .Field("time_field", &time_field)
      .Field("time_format", &time_format)
      .Run();
}

void Rule::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  // Several keys differ from their members: parsers fills match, threshold fills thresholds,
  // notify fills alert and count fills group_by. Renaming a member is harmless to existing files,
  // changing a string here is not. The members effective and except_paths_compiled are not filled
  // here.
  yaml::MappingDecoder(node, d)
      .Field("rule", &name)
      .Field("description", &description)
      .Field("about", &about)
      .Field("category", &category)
      .Field("log", &log)
      .Field("time_field", &time_field)
      .Field("time_format", &time_format)
      .Field("parsers", &match)
      .Field("threshold", &thresholds)
      .Field("ban", &ban)
      .Field("notify", &alert)
      .Field("report", &report)
      .Field("count", &group_by)
      .Field("distinct", &distinct)
      .Field("when", &when)
      .Field("countries", &countries)
      .Field("except_countries", &except_countries)
      .Field("asns", &asns)
      .Field("except_asns", &except_asns)
      .Field("targets", &targets)
      .Field("except_targets", &except_targets)
      .Field("except_paths", &except_paths)
      .Field("state", &state)
      .Field("share", &share)
      .Run();
}

void ReputationEscalation::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("above", &above).Field("duration", &duration).Run();
}

void Policy::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  // The key memory fills decay.
  yaml::MappingDecoder(node, d)
      .Field("policy", &name)
      .Field("durations", &durations)
      .Field("ports", &ports)
      .Field("memory", &decay)
      .Field("duration_start", &duration_start)
      .Field("reputation", &reputation)
      .Field("tighten", &tighten)
      .Run();
}

void TrustEntry::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("origin", &origin)
      .Field("require", &require)
      .Field("range_ban", &range_ban)
      .Field("max_ban", &max_ban)
      .Run();
}

void Pack::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  // Rule names are taken as plain strings; whether such rules exist is not checked here.
  yaml::MappingDecoder(node, d)
      .Field("pack", &name)
      .Field("description", &description)
      .Field("rules", &rules)
      .Run();
}

void ReportPreset::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("report", &name)
      .Field("to", &to)
      .Field("when", &when)
      .Field("categories", &categories)
      .Field("says", &says)
      .Field("brief", &brief)
      .Field("include", &include)
      .Run();
}

void Exemption::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  // Nothing here stops ip, range, asn and country from being set together, and until stays text,
  // not yet read as a time.
  yaml::MappingDecoder(node, d)
      .Field("ip", &ip)
      .Field("range", &range)
      .Field("until", &until)
      .Field("asn", &asn)
      .Field("country", &country)
      .Field("only_paths", &only_paths)
      .Field("note", &note)
      .Run();
}

}  // namespace korvantile::config
