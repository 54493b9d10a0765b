/*
 * Moves the controller's decisions between a Machine and its YAML file. ReadMachine clears the
 * caller's record, then reads, parses and decodes into it through DecodeMachine. WriteMachine
 * stamps a copy, encodes it through EncodeMachine and hands header and body to one atomic write.
 * The key lists of the two helpers must agree: a key that only the encoder knows is passed over in
 * silence on the next read.
 */
#include "config/machine.h"

#include <cerrno>
#include <filesystem>

#include "internal/file/file.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/reader.h"
#include "internal/yaml/writer.h"

namespace korvantile::config {
namespace {

constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;

// The moment in whole seconds, rounded down (also before 1970).
int64_t WholeSeconds(const timefmt::Time& moment) {
  // Division truncates toward zero, so a negative remainder means the quotient was rounded up: -1
  // ns gives 0 remainder -1, corrected to -1, while exactly -1000000000 ns leaves no remainder and
  // stays -1.
  int64_t s = moment.unix_nanos / kNanosPerSecond;
  if (moment.unix_nanos % kNanosPerSecond < 0) --s;
  return s;
}

void DecodeMachine(const yaml::Node& root, Machine* m, yaml::Decoder& d) {
  yaml::MappingDecoder(root, d)
      .Field("state", &m->state)
      .Field("level", &m->level)
      .Field("offer_fleet", &m->offer_fleet)
      .Field("enforce_fleet", &m->enforce_fleet)
      .Field("reporting", &m->reporting)
      .Field("sync_every", &m->sync_every)
      .Field("fleet_batch", &m->fleet_batch)
      .Field("heard_at", &m->heard_at)
      .AllowUnknown()
      .Run();
}

errors::Result<std::string> EncodeMachine(const Machine& m) {
  yaml::Writer w;
  w.Key("state").Scalar(m.state);
  // An omitted key reads back as its default, because ReadMachine starts from an empty Machine.
  if (!m.level.empty()) w.Key("level").Scalar(m.level);
  w.Key("offer_fleet").Bool(m.offer_fleet);
  w.Key("enforce_fleet").Bool(m.enforce_fleet);
  if (!m.reporting.empty()) w.Key("reporting").Scalar(m.reporting);
  if (!m.sync_every.empty()) w.Key("sync_every").Scalar(m.sync_every);
  if (m.fleet_batch != 0) w.Key("fleet_batch").Int(m.fleet_batch);
  if (!m.heard_at.empty()) w.Key("heard_at").Scalar(m.heard_at);
  return w.Finish();
}

}  // namespace

std::string MachineFile(std::string_view state_path) {
  const std::filesystem::path dir =
      std::filesystem::path(state_path).parent_path().lexically_normal();
  // A bare "agent.db" has an empty parent and "./agent.db" has "."; both give a relative name.
  // Returning here also keeps back() below off an empty string.
  if (dir.empty() || dir == ".") return "machine.yaml";
  std::string out = dir.string();
  // Normalising can leave a trailing slash: "state/./agent.db" has the parent "state/.", which
  // becomes "state/". The root "/" is kept and gets no second slash.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.back() != '/') out += '/';
  return out + "machine.yaml";
}

errors::Status ReadMachine(const std::string& path, Machine* machine) {
  *machine = Machine{};
  errors::Result<std::string> content = file::ReadFile(path);
  if (!content) {
    if (content.error().Errno() == ENOENT) return {};
    return errors::Fail(content.error());
  }
  errors::Result<std::optional<yaml::Node>> root = yaml::ParseFirst(*content);
  if (!root) return errors::FailWrap(root.error(), path);
  // Empty text yields no document and a lone "---" a null one; both count as the empty record.
  if (!root->has_value() || (*root)->IsNull()) return {};
  yaml::Decoder d;
  DecodeMachine(**root, machine, d);
  if (d.failed()) {
    return errors::Fail(path + ": " + text::Join(d.Messages(), "; "), errors::Code::kInvalid);
  }
  return {};
}

errors::Status WriteMachine(const std::string& path, const Machine& machine,
                            const timefmt::Time& moment) {
  Machine record = machine;
  // The stamp replaces any heard_at the caller passed and stays in the copy, so the caller's
  // record keeps its old value.
  record.heard_at = timefmt::FormatRFC3339(WholeSeconds(moment));
  errors::Result<std::string> body = EncodeMachine(record);
  if (!body) return errors::FailWrap(body.error(), "machine.yaml");
  std::string content(kMachineHeader);
  content += *body;
  return file::WriteFileAtomic(path, content, file::WriteOptions{.mode = kMachineMode});
}

}  // namespace korvantile::config
