// Set is a named set of command-line options and the parser that reads them.
//
// Grammar, word by word:
// - "-name" or "--name" names an option; "-name=value" gives its value in the
//   same word, and an option that takes a value otherwise takes the next word
//   whatever it looks like ("-n -5" sets n to -5).
// - A switch (an option without a value) is set by "-name" alone; a value
//   only comes after "=" ("-name=false"), never in the next word.
// - Parsing stops at the first word that is not an option: a word that does
//   not begin with "-", or a lone "-". "--" ends the options and is consumed.
//   The words left are Args().
// - "-h", "-help" (and their two-dash forms), unless the set defines them,
//   ask for help: the usage routine runs and Parse fails with HelpRequested().
// - An option the set does not know, a missing value, a value that does not
//   read and a malformed word ("---x", "-=x") fail: the message goes to the
//   set's output, then the usage routine runs, and the same message is the
//   error Parse returns.
//
// The default usage routine writes "usage of <name>:" and Options(). Values
// the set makes (String, Bool, Int) live as long as the set; a Value given to
// Var stays the caller's and must outlive it.
//
// Not safe for concurrent use; one set per parse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::flags {

// An option's value: reads the text typed for it and gives its own text.
class Value {
 public:
  virtual ~Value() = default;
  virtual errors::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A switch is set by its name alone; see the grammar above.
  virtual bool IsSwitch() const { return false; }
  // The word that stands for the value in the option list ("text", "n").
  virtual std::string_view Kind() const { return "value"; }
};

class Set {
 public:
  // Messages and the default usage go to `output`; nullptr means stderr.
  explicit Set(std::string name, std::function<void(std::string_view)> output = nullptr);
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  const std::string& name() const { return name_; }

  // Options that the set keeps the value of; the pointer stays valid for the
  // set's life.
  std::string* String(std::string name, std::string def, std::string help);
  bool* Bool(std::string name, bool def, std::string help);
  int64_t* Int(std::string name, int64_t def, std::string help);
  // An option whose value the caller keeps.
  void Var(Value& value, std::string name, std::string help);

  // Replaces the routine run on a failure and on the request for help.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // The option list: per option "  -name kind" and, indented on the next
  // line, its help text with "(default ...)" when the default is not empty,
  // false or zero.
  std::string Options() const;
  // Writes text to the set's output.
  void Print(std::string_view text) const;

  // Reads options from the front of words (see the grammar). Each call
  // starts from the words given; options keep what earlier calls set.
  errors::Status Parse(std::span<const std::string> words);
  // The words after the options of the last Parse.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the last failed Parse was a request for help.
  bool HelpRequested() const { return help_requested_; }
  // Whether an option was set by any Parse so far.
  bool Given(std::string_view name) const;
  // Where the words of the last Parse gave the option its values: the
  // index of the word and the byte where the value begins in it (after
  // "=", or 0 for the word after the option's name), one per value given.
  struct Place {
    size_t word = 0;
    size_t from = 0;
    bool operator==(const Place&) const = default;
  };
  std::vector<Place> PlacesOf(std::string_view name) const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string def;  // the value's text when it was registered
    Value* value;
    bool given = false;
    std::vector<Place> places;  // of the last Parse
  };

  Option* Find(std::string_view name);
  void Add(Value& value, std::string name, std::string help);
  // Writes the message, runs the usage routine and returns the message as
  // an invalid-input error.
  errors::Error Failure(std::string message);
  void Usage() const;

  std::string name_;
  std::function<void(std::string_view)> output_;
  std::function<void()> usage_;
  std::vector<Option> options_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  bool help_requested_ = false;
};

// Reads options before, between and after positional words: parses, takes
// the word the parser stopped at as positional, and parses the rest, until
// no word is left. A lone "-" is positional; "--" makes the one word after
// it positional, even when it begins with "-". A parse failure (its message
// and the usage already written by the set) is returned.
errors::Result<std::vector<std::string>> ParseMixed(Set& set, std::span<const std::string> words);

}  // namespace korvantile::flags
