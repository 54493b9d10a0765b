/*
 * Opens the databases a Resolver holds and turns their records into an AddrInfo. Load and LoadCity
 * go through OpenSlot before locking, then swap the new references in. LookupAddr copies the three
 * references, fetches a record from each database through Record and picks fields out with small
 * helpers that accept null, so a missing or mistyped field keeps its default.
 */
#include "geoip/resolver.h"

#include <mutex>

#include "internal/text/strings.h"

namespace korvantile::geoip {
namespace {

// An empty path is a success holding a null pointer, which the callers swap in to clear the slot;
// only a failed open is an error.
errors::Result<std::shared_ptr<const DB>> OpenSlot(const std::string& path, std::string_view what) {
  if (path.empty()) return std::shared_ptr<const DB>();
  auto db = DB::Open(path);
  if (!db) return errors::FailWrap(db.error(), "geoip " + std::string(what) + " " + path);
  return std::make_shared<const DB>(std::move(*db));
}

// The record for `addr` when it is a table; nullptr for every failure.
std::optional<Value> Record(const DB* db, const netaddr::Addr& addr) {
  if (db == nullptr) return std::nullopt;
  auto found = db->Lookup(addr);
  // The result wraps an optional, so the tests run from outside in: a failed lookup, an address
  // without a record, then a record that is not a table.
  if (!found || !*found || (*found)->AsMap() == nullptr) return std::nullopt;
  return std::move(**found);
}

const std::string* TextAt(const Value* v) { return v != nullptr ? v->Text() : nullptr; }

const Value* Names(const Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const Value* inner = v->Find(key);
  return inner != nullptr ? inner->Find("names") : nullptr;
}

// Leaves `out` as it was when the value is null or not text.
void SetText(std::string& out, const Value* v) {
  if (const std::string* s = TextAt(v)) out = *s;
}

// Takes a double, a float or an unsigned number; other types, and a missing value, give 0.
double Degrees(const Value* v) {
  if (v == nullptr) return 0;
  if (const double* d = v->Double()) return *d;
  if (const float* f = v->Float()) return *f;
  if (const uint64_t* u = v->Uint()) return static_cast<double>(*u);
  return 0;
}

// Wider numbers keep their low 32 bits: 2^32 + 7 gives 7. A signed value is reinterpreted, so -1
// becomes 4294967295.
uint32_t ASNumber(const Value* v) {
  if (v == nullptr) return 0;
  if (const uint64_t* u = v->Uint()) return static_cast<uint32_t>(*u);
  if (const int32_t* i = v->Int32()) return static_cast<uint32_t>(*i);
  return 0;
}

}  // namespace

errors::Status Resolver::Load(const std::string& country_path, const std::string& asn_path) {
  auto country = OpenSlot(country_path, "country");
  // Nothing is swapped until both opens succeed, so a bad AS file also discards a country database
  // that opened well.
  if (!country) return std::unexpected(country.error());
  auto asn = OpenSlot(asn_path, "asn");
  if (!asn) return std::unexpected(asn.error());
  const int64_t now = clock_.NowUnixNanos();
  std::unique_lock lock(mu_);
  country_.swap(*country);
  asn_.swap(*asn);
  loaded_ = now;
  // The old databases are released after the lock, when the locals go.
  lock.unlock();
  return {};
}

// Leaves loaded_ alone, so Loaded tells nothing about city databases.
errors::Status Resolver::LoadCity(const std::string& city_path) {
  auto city = OpenSlot(city_path, "city");
  if (!city) return std::unexpected(city.error());
  std::unique_lock lock(mu_);
  city_.swap(*city);
  lock.unlock();
  return {};
}

bool Resolver::Ready() const {
  std::shared_lock lock(mu_);
  return country_ != nullptr || asn_ != nullptr;
}

Resolver::Status Resolver::GetStatus() const {
  std::shared_lock lock(mu_);
  Status s;
  if (country_) {
    s.country_type = country_->Type();
    s.built = country_->Built();
  }
  if (asn_) {
    s.asn_type = asn_->Type();
    // Starts from 0 or the country's build time, so the later of the two wins.
    s.built = std::max(s.built, asn_->Built());
  }
  return s;
}

int64_t Resolver::Loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

AddrInfo Resolver::LookupAddr(const netaddr::Addr& addr) const {
  AddrInfo info;
  if (!addr.IsValid()) return info;
  const netaddr::Addr a = addr.Unmap();
  std::shared_ptr<const DB> country, asn, city;
  {
    std::shared_lock lock(mu_);
    country = country_;
    asn = asn_;
    city = city_;
  }
  // An empty slot passes null here and Record gives nothing. The pointers found below point into
  // `rec`, so they are good only inside this block.
  if (auto rec = Record(country.get(), a)) {
    if (const Value* c = rec->Find("country"); c != nullptr && c->AsMap() != nullptr) {
      SetText(info.country, c->Find("iso_code"));
      const Value* names = c->Find("names");
      SetText(info.country_name, names != nullptr ? names->Find("en") : nullptr);
    }
  }
  if (auto rec = Record(asn.get(), a)) {
    info.asn = ASNumber(rec->Find("autonomous_system_number"));
    SetText(info.as_org, rec->Find("autonomous_system_organization"));
  }
  if (auto rec = Record(city.get(), a)) {
    const Value* names = Names(&*rec, "city");
    SetText(info.city, names != nullptr ? names->Find("en") : nullptr);
    // The first subdivision gives the region; the check for an empty list must come before
    // front().
    if (const Value* subs = rec->Find("subdivisions");
        subs != nullptr && subs->AsList() != nullptr && !subs->AsList()->empty()) {
      const Value* sub_names = subs->AsList()->front().Find("names");
      SetText(info.region, sub_names != nullptr ? sub_names->Find("en") : nullptr);
    }
    const Value* location = rec->Find("location");
    info.latitude = Degrees(location != nullptr ? location->Find("latitude") : nullptr);
    info.longitude = Degrees(location != nullptr ? location->Find("longitude") : nullptr);
    // Fills in only the code; country_name still comes from the country database alone.
    if (info.country.empty()) {
      const Value* c = rec->Find("country");
      SetText(info.country, c != nullptr ? c->Find("iso_code") : nullptr);
    }
  }
  // Runs last so that a code from either database is upper-cased.
  info.country = text::ToUpperASCII(info.country);
  return info;
}

}  // namespace korvantile::geoip
