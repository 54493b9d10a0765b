/*
 * Construction reads the side files into hashes_ and runs Load, which picks the paths, checks
 * those in the store's own directory and hands them to the resolver. Install refuses bad input
 * before it touches the disk, then writes the files, records the hash and goes through the same
 * Load, so a delivered database and one found at start take one route. Lookups go straight to the
 * resolver without mu_.
 */
#include "internal/agent/geo_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "geoip/db.h"
#include "internal/file/file.h"
#include "internal/file/owned.h"
#include "internal/file/path.h"

namespace korvantile::agent {
namespace {

struct Kind {
  std::string_view name;
  std::string_view file;
};
// The kinds of database and their files in the geo directory.
constexpr std::array<Kind, 2> kKinds = {{{"country", "country.mmdb"}, {"asn", "asn.mmdb"}}};
// Files and the directory of the geo store.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;

std::optional<Kind> KindNamed(std::string_view name) {
  for (const Kind& k : kKinds) {
    if (k.name == name) return k;
  }
  return std::nullopt;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view Head12(std::string_view hash) { return hash.substr(0, 12); }

errors::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Fail(errors::Error::FromErrno("mkdir " + dir, ec.value()));
  // The mode is set on the directory itself, never through a link another
  // user put at its name.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("open directory " + dir, errno));
  const int rc = ::fchmod(fd, kDirMode);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // On EPERM, as when another user owns the directory, its mode is left as it is and the install
  // goes on.
  if (rc != 0 && err != EPERM) return errors::Fail(errors::Error::FromErrno("chmod " + dir, err));
  return {};
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

GeoStore::GeoStore(const config::GeoIPFiles& own, const std::string& state_path, log::Logger logger)
    : dir_(file::JoinPath(file::DirName(state_path), "geoip")), own_(own), log_(std::move(logger)) {
  for (const Kind& k : kKinds) {
    // A missing side file just leaves the kind without an entry. No lock is taken, since no other
    // task can hold the object yet.
    auto hash = file::ReadFile(file::JoinPath(dir_, std::string(k.file) + ".sha256"));
    if (hash) hashes_[std::string(k.name)] = std::move(*hash);
  }
  // hashes_ keeps what was read even when the load fails, so Hash may name a database that isn't
  // in use.
  if (auto st = Load(); !st) {
    log_.Warn("geo databases not loaded — rules and exemptions by country or AS wait",
              {{"err", st.error()}});
  }
}

std::pair<std::string, std::string> GeoStore::Paths() const {
  auto pick = [&](const std::string& own, std::string_view file) -> std::string {
    // A configured path is returned without looking whether it exists, so a missing one reaches
    // the resolver and isn't replaced by the store's own file.
    if (!own.empty()) return own;
    std::string path = file::JoinPath(dir_, file);
    return Exists(path) ? path : std::string();
  };
  return {pick(own_.country, "country.mmdb"), pick(own_.asn, "asn.mmdb")};
}

errors::Status GeoStore::Load() {
  const auto [country, asn] = Paths();
  if (country.empty() && asn.empty()) return {};
  // What lies beside the state file is loaded only when root's or this
  // user's; files agent.yaml names are the operator's choice.
  for (const std::string& path : {country, asn}) {
    if (path.empty() || file::DirName(path) != dir_) continue;
    // The directory is checked too, because whoever can write there could swap the file.
    for (const std::string& at : {dir_, path}) {
      if (auto st = file::CheckTrusted(at); !st) return st;
    }
  }
  if (auto st = resolver_.Load(country, asn); !st) return st;
  const geoip::Resolver::Status status = resolver_.GetStatus();
  const auto built = std::chrono::sys_seconds(std::chrono::seconds(status.built));
  // One configured kind is enough for "from" to say agent.yaml, even when the other came from
  // dir_.
  const bool own = !own_.country.empty() || !own_.asn.empty();
  log_.Info("geo databases loaded",
            {{"country", status.country_type.empty() ? "-" : status.country_type},
             {"asn", status.asn_type.empty() ? "-" : status.asn_type},
             {"built", fmt::format("{:%Y-%m-%d}", built)},
             {"from", own ? std::string("agent.yaml") : dir_}});
  return {};
}

std::string GeoStore::Hash(std::string_view kind) const {
  std::lock_guard lock(mu_);
  auto it = hashes_.find(kind);
  return it == hashes_.end() ? std::string() : it->second;
}

errors::Status GeoStore::Install(std::string_view kind, std::string_view hash,
                                 std::string_view data) {
  const std::optional<Kind> k = KindNamed(kind);
  if (!k) return errors::Fail(fmt::format("unknown geo database kind \"{}\"", kind));
  const std::string got = Sha256Hex(data);
  if (got != hash) {
    return errors::Fail(fmt::format("content hash {}, expected {}", Head12(got), Head12(hash)));
  }
  // The parsed copy is dropped; it only shows that the image is readable before it replaces a
  // file. Load works from the written files.
  if (auto db = geoip::DB::Parse(std::string(data)); !db) {
    return errors::FailWrap(std::move(db.error()), "not a MaxMind-DB file");
  }
  if (auto st = MakeDirs(dir_); !st) return st;
  const std::string path = file::JoinPath(dir_, k->file);
  // The data goes first, so the side file doesn't announce a hash whose database isn't written
  // yet. A stop between the two writes leaves the old hash or none.
  if (auto st = file::WriteFileAtomic(path, data, {.mode = kFileMode}); !st) return st;
  if (auto st = file::WriteFileAtomic(path + ".sha256", hash, {.mode = kFileMode}); !st) return st;
  {
    // Held for the map alone, not across Load. The hash stays recorded if the reload then fails
    // and Install returns that error.
    std::lock_guard lock(mu_);
    hashes_[std::string(k->name)] = std::string(hash);
  }
  return Load();
}

GeoOrigin GeoStore::Origin(const netaddr::Addr& addr) const {
  geoip::AddrInfo info = resolver_.LookupAddr(addr);
  return {std::move(info.country), info.asn};
}

}  // namespace korvantile::agent
