// Fuzz target for the controller's answers to the fleet verbs: the first
// byte picks the status, the rest is the body. A 2xx body decodes or is a
// malformed answer; a decoded answer reads through AnswerReader and renders
// as text; any other status gives a refusal. No text that reaches the
// terminal carries a control byte but a tab or a line break.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/tavrik/remote.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

namespace {

void CheckTerminalSafe(std::string_view text, std::string_view what) {
  for (unsigned char c : text) {
    FUZZ_CHECK(c >= 0x20 || c == '\n' || c == '\t',
               std::string(what) + ": control byte in " + std::string(text));
    FUZZ_CHECK(c != 0x7f, std::string(what) + ": DEL in " + std::string(text));
  }
}

// Reads every kind of field of every member, as the verbs do.
void ReadAll(const tavrik::json& answer) {
  tavrik::AnswerReader r;
  if (!answer.is_object()) {
    (void)r.List(answer, "answer");
    return;
  }
  for (const auto& [key, value] : answer.items()) {
    CheckTerminalSafe(tavrik::ValueText(&value), "value text");
    (void)r.Text(answer, key);
    (void)r.Flag(answer, key);
    (void)r.MaybeFlag(answer, key);
    (void)r.Int(answer, key);
    (void)r.Moment(answer, key);
    (void)r.Texts(answer, key);
  }
  (void)r.Fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::Response res;
  res.status = data[0] < 128 ? 200 + data[0] % 8 : 400 + data[0] % 104;
  res.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (res.status < 300) {
    auto decoded = tavrik::DecodeAnswer(res);
    if (decoded) {
      CheckTerminalSafe(tavrik::ValueText(&*decoded), "value text");
      ReadAll(*decoded);
    } else {
      FUZZ_CHECK(decoded.error().message().starts_with("malformed answer: "),
                 decoded.error().message());
    }
  } else {
    CheckTerminalSafe(tavrik::RefusalOf(res).message(), "refusal");
  }
  return 0;
}
