// Test support for running the built tool as a program (see
// internal/testutil/program.h), and for reading back what a verb run in
// this process printed.
#pragma once

#include <cstdio>
#include <string>

#include "cmd/tavrik/output.h"
#include "internal/testutil/program.h"

namespace korvantile::tavrik {

using testutil::Ran;
using testutil::RunOptions;
using testutil::RunProgram;
using testutil::ThrowawayUser;

// An Output over two temporary files, read back whole.
class Captured {
 public:
  Captured()
      : out_file_(std::tmpfile()), err_file_(std::tmpfile()), output_(out_file_, err_file_) {}
  ~Captured() {
    std::fclose(out_file_);
    std::fclose(err_file_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  Output& output() { return output_; }
  std::string Out() const { return Read(out_file_); }
  std::string Err() const { return Read(err_file_); }

 private:
  static std::string Read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }

  std::FILE* out_file_;
  std::FILE* err_file_;
  Output output_;
};

}  // namespace korvantile::tavrik
