// FakeApplier stands in for nft in tests: it records every script and every
// query, and answers each through a function the test sets (success when
// none is set). Test-only; not safe across threads.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/nft/applier.h"

namespace korvantile::nft {

class FakeApplier : public Applier {
 public:
  using Answer = std::function<errors::Status(std::string_view script)>;
  explicit FakeApplier(Answer answer = {}) : answer_(std::move(answer)) {}
  errors::Status Apply(std::string_view script) override {
    scripts.emplace_back(script);
    return answer_ ? answer_(script) : errors::Status{};
  }
  void SetAnswer(Answer answer) { answer_ = std::move(answer); }
  std::vector<std::string> scripts;

 private:
  Answer answer_;
};

// A FakeApplier that also answers queries.
class FakeExec : public FakeApplier, public Querier {
 public:
  using QueryAnswer = std::function<errors::Result<std::string>(std::span<const std::string>)>;
  errors::Result<std::string> Query(std::span<const std::string> args) override {
    queries.emplace_back(args.begin(), args.end());
    return query_ ? query_(args) : std::string();
  }
  void SetQuery(QueryAnswer query) { query_ = std::move(query); }
  std::vector<std::vector<std::string>> queries;

 private:
  QueryAnswer query_;
};

// The error Exec gives for a refused script with nft's output `text`.
inline errors::Error Refusal(std::string text) {
  return errors::Error("nft: exit status 1: " + text, errors::Error("exit status 1"));
}

}  // namespace korvantile::nft
