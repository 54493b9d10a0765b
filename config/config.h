// The configuration as loading gives it: the Config of one machine, the
// notes that loading and validation make about it, and the faults that
// refuse it, each naming its file and line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/agent.h"
#include "config/entities.h"
#include "internal/errors/error.h"

namespace korvantile::config {

// Note is a remark of the configuration loader or of validation that does
// not refuse the configuration: which file and line it is about, how serious
// it is ("notice" or "warning") and what it says. A plain value.

// The levels of a note.
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kWarning = "warning";

// How the notice of an entity of the configuration directory that takes the
// place of a preset of the same name ends, after its kind word and name.
inline constexpr std::string_view kReplacesPreset = ": yours replaces the one this package ships";

struct Note {
  std::string level;  // kNotice or kWarning
  std::string file;   // empty when the remark concerns no file
  int line = 0;       // 0 when it concerns the file as a whole
  std::string msg;

  // The message alone without a file; "file: msg" below line 1; else
  // "file:line: msg".
  std::string String() const;

  bool operator==(const Note&) const = default;
};

// Error and Errors are the faults of loading a configuration: each fault
// names its file and line, and Errors is the whole list, which loading
// returns sorted by file (byte order) and line so that an operator sees every
// fault at once, in reading order. Plain values.

struct Error {
  std::string file;
  int line = 0;  // 0 when the message carries its own line, or for the whole file
  std::string msg;

  // "file: msg" below line 1, else "file:line: msg".
  std::string Text() const;

  bool operator==(const Error&) const = default;
};

struct Errors {
  std::vector<Error> list;

  bool empty() const { return list.empty(); }
  size_t size() const { return list.size(); }
  void Add(std::string file, int line, std::string msg);

  // The text of each fault in list order, joined by newlines.
  std::string Text() const;
  // The list as one error value, for callers that pass errors on.
  errors::Error AsError() const;
  // A stable sort by file (byte by byte), then line; faults of one file and
  // line keep the order they were found in.
  void Sort();
};

// Config is the whole configuration of one machine, as Load or LoadEnrolled
// built it: agent settings, parsers (inline ones last), rules, policies,
// report presets, packs, trust entries, fleet settings, exemptions, secrets,
// and the notes of loading and validation in the order they were made.
//
// A Config is built once and never changed afterwards; any number of threads
// may read it. Entities are held by shared_ptr so that a user may keep one
// record (a parser, a rule) beyond the Config it came with.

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
  // The first kind alone: log inputs whose category no parser reads.
  std::vector<std::string> UnreadInputs() const;
  // The rules not off none of whose scoring parsers has its kind of log on
  // this machine, in their order: they never fire here.
  std::vector<const Rule*> IdleRules() const;

  void AddNote(std::string_view level, std::string file, int line, std::string msg) {
    notes.push_back(Note{std::string(level), std::move(file), line, std::move(msg)});
  }
};

}  // namespace korvantile::config
