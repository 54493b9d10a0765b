/*
 * Parses command-line words into typed values and prints the usage text. Registering an option
 * stores its name, help, default text and a pointer to a Value; Parse finds the option by name and
 * passes the text to that Value's Set, so the pointers returned by String, Bool and Int show the
 * new value at once. Options end after "--" or at the first word that is not one, and the rest
 * goes to args_. ParseMixed calls Parse repeatedly to allow options after positional words.
 */
#include "internal/flags/flags.h"

#include <cstdio>

#include "internal/text/number.h"
#include "internal/text/quote.h"

namespace korvantile::flags {
namespace {

class StringValue : public Value {
 public:
  explicit StringValue(std::string def) : value_(std::move(def)) {}
  errors::Status Set(std::string_view text) override {
    value_ = std::string(text);
    return {};
  }
  std::string String() const override { return value_; }
  std::string_view Kind() const override { return "text"; }
  std::string* target() { return &value_; }

 private:
  std::string value_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool def) : value_(def) {}
  errors::Status Set(std::string_view text) override {
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
        text == "True") {
      value_ = true;
    } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
               text == "False") {
      value_ = false;
    } else {
      return errors::Fail("not true or false", errors::Code::kInvalid);
    }
    return {};
  }
  std::string String() const override { return value_ ? "true" : "false"; }
  bool IsSwitch() const override { return true; }
  bool* target() { return &value_; }

 private:
  bool value_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t def) : value_(def) {}
  errors::Status Set(std::string_view text) override {
    auto n = text::ParseInt(text);
    // Returning before the assignment leaves the earlier value in place on bad input.
    if (!n) return errors::Fail("not a whole number", errors::Code::kInvalid);
    value_ = *n;
    return {};
  }
  std::string String() const override { return std::to_string(value_); }
  std::string_view Kind() const override { return "n"; }
  int64_t* target() { return &value_; }

 private:
  int64_t value_;
};

bool IsHelpName(std::string_view name) { return name == "h" || name == "help"; }

// Defaults that say nothing and are left out of the option list.
bool SilentDefault(std::string_view def) {
  return def.empty() || def == "false" || def == "0" || def == "0s";
}

}  // namespace

Set::Set(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), output_(std::move(output)) {
  if (!output_) output_ = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
}

std::string* Set::String(std::string name, std::string def, std::string help) {
  auto value = std::make_unique<StringValue>(std::move(def));
  std::string* target = value->target();
  Add(*value, std::move(name), std::move(help));
  // The returned pointer aims inside the heap object, so moving the unique_ptr into owned_, or
  // growing owned_, does not disturb it.
  owned_.push_back(std::move(value));
  return target;
}

bool* Set::Bool(std::string name, bool def, std::string help) {
  auto value = std::make_unique<BoolValue>(def);
  bool* target = value->target();
  Add(*value, std::move(name), std::move(help));
  owned_.push_back(std::move(value));
  return target;
}

int64_t* Set::Int(std::string name, int64_t def, std::string help) {
  auto value = std::make_unique<IntValue>(def);
  int64_t* target = value->target();
  Add(*value, std::move(name), std::move(help));
  owned_.push_back(std::move(value));
  return target;
}

// The Set keeps only a pointer to value, so the caller's object must outlive its use here.
void Set::Var(Value& value, std::string name, std::string help) {
  Add(value, std::move(name), std::move(help));
}

void Set::Add(Value& value, std::string name, std::string help) {
  // The default is captured as text now, so usage shows it even after Parse has changed the value.
  options_.push_back(Option{std::move(name), std::move(help), value.String(), &value});
}

// With a repeated name the one registered first is found. The pointer lasts only until the next
// Add, which may move the options.
Set::Option* Set::Find(std::string_view name) {
  for (Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool Set::Given(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return option.given;
  }
  return false;
}

std::string Set::Options() const {
  std::string out;
  for (const Option& option : options_) {
    out += "  -" + option.name;
    if (!option.value->IsSwitch()) out.append(" ").append(option.value->Kind());
    out += "\n        " + option.help;
    if (!SilentDefault(option.def)) {
      out += " (default ";
      out += option.value->Kind() == "text" ? text::Quote(option.def) : option.def;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

void Set::Print(std::string_view text) const { output_(text); }

void Set::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Print("usage of " + name_ + ":\n" + Options());
}

errors::Error Set::Failure(std::string message) {
  // Message and usage are printed here, before the message is moved into the error.
  Print(message + "\n");
  Usage();
  return errors::Error(std::move(message), errors::Code::kInvalid);
}

errors::Status Set::Parse(std::span<const std::string> words) {
  help_requested_ = false;
  args_.clear();
  // Places refer to the words of this call, so old ones go; given is kept, so that it still holds
  // for options seen in an earlier round of ParseMixed.
  for (Option& option : options_) option.places.clear();
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    // A lone "-", an empty word or a plain word ends the options and stays among the arguments.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(Failure("bad option syntax: " + word));
    ++i;
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // The lookup comes before the help test, so a defined option named h or help takes precedence.
    Option* option = Find(name);
    if (option == nullptr) {
      if (IsHelpName(name)) {
        help_requested_ = true;
        Usage();
        return errors::Fail("help requested", errors::Code::kCanceled);
      }
      return std::unexpected(Failure("option provided but not defined: -" + std::string(name)));
    }
    if (option->value->IsSwitch()) {
      // A switch never takes the next word: "-v false" sets v to true and leaves "false" as an
      // argument, while "-v=false" clears it.
      if (!has_value) value = "true";
      if (auto s = option->value->Set(value); !s) {
        return std::unexpected(Failure("invalid value " + text::Quote(value) + " for switch -" +
                                       std::string(name) + ": " + s.error().message()));
      }
    } else {
      if (!has_value) {
        if (i == words.size())
          return std::unexpected(Failure("option needs a value: -" + std::string(name)));
        option->places.push_back({i, 0});
        // The next word is taken even when it starts with a dash, so "-n -5" gives -5.
        value = words[i++];
      } else {
        // i is already past this word, hence i - 1. For "-name=ab" the offset is 8 - 2 = 6, where
        // the value begins.
        option->places.push_back({i - 1, word.size() - value.size()});
      }
      if (auto s = option->value->Set(value); !s) {
        return std::unexpected(Failure("invalid value " + text::Quote(value) + " for option -" +
                                       std::string(name) + ": " + s.error().message()));
      }
    }
    option->given = true;
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {};
}

std::vector<Set::Place> Set::PlacesOf(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return option.places;
  }
  return {};
}

// Each round takes one positional word off the front and parses what follows. For "a -n 5 b" the
// rounds see all four words, then "-n 5 b", then nothing, giving a and b.
errors::Result<std::vector<std::string>> ParseMixed(Set& set, std::span<const std::string> words) {
  std::vector<std::string> positional;
  std::vector<std::string> rest(words.begin(), words.end());
  while (true) {
    if (auto s = set.Parse(rest); !s) return std::unexpected(std::move(s.error()));
    if (set.Args().empty()) return positional;
    positional.push_back(set.Args().front());
    rest.assign(set.Args().begin() + 1, set.Args().end());
  }
}

}  // namespace korvantile::flags
