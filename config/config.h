// Config is the whole configuration of one machine, as Load or LoadEnrolled
// built it: agent settings, parsers (inline ones last), rules, policies,
// report presets, packs, trust entries, fleet settings, exemptions, secrets,
// and the notes of loading and validation in the order they were made.
//
// A Config is built once and never changed afterwards; any number of threads
// may read it. Entities are held by shared_ptr so that a user may keep one
// record (a parser, a rule) beyond the Config it came with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/agent.h"
#include "config/exemption.h"
#include "config/fleet.h"
#include "config/note.h"
#include "config/pack.h"
#include "config/parser.h"
#include "config/policy.h"
#include "config/report_preset.h"
#include "config/rule.h"
#include "config/secrets.h"
#include "config/trust_entry.h"

namespace korvantile::config {

struct Config {
  Agent agent;
  std::vector<std::shared_ptr<Parser>> parsers;
  std::vector<std::shared_ptr<Rule>> rules;
  std::vector<std::shared_ptr<Policy>> policies;
  std::vector<std::shared_ptr<ReportPreset>> reports;
  std::vector<std::shared_ptr<Pack>> packs;
  std::vector<std::shared_ptr<TrustEntry>> trust;
  Fleet fleet;
  std::vector<std::shared_ptr<Exemption>> exemptions;
  Secrets secrets;
  std::vector<Note> notes;

  // Sentences, sorted and without repeats, about log inputs whose category no
  // parser reads (attribution inputs left out) and parser categories that no
  // log input of this machine has.
  std::vector<std::string> Orphans() const;

  void AddNote(std::string_view level, std::string file, int line, std::string msg) {
    notes.push_back(Note{std::string(level), std::move(file), line, std::move(msg)});
  }
};

}  // namespace korvantile::config
