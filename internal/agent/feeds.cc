/*
 * Runs the published block lists through a carve on one background thread. Load gathers a run's
 * inputs on the caller and queues them; Work takes them off in order, and Apply reads the list
 * files, adds the controller's addresses to the exemptions and hands lists and carve to the
 * manager. mu_ guards just the queue and busy_, while applied_names_ needs no lock because the
 * list thread alone uses it. changed_ signals both ways: new work to the thread, finished work to
 * Wait.
 */
#include "internal/agent/feeds.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "internal/feed/carver.h"
#include "internal/feed/list.h"
#include "internal/file/path.h"
#include "internal/http/url_host.h"
#include "internal/resolve/lookup.h"

namespace korvantile::agent {
namespace {

netaddr::Prefix Single(const netaddr::Addr& a) {
  const netaddr::Addr plain = a.Unmap();
  return netaddr::Prefix::Make(plain, plain.BitLen());
}

std::chrono::system_clock::time_point TimeOf(int64_t now_ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(now_ns)));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<netaddr::Prefix> ControllerPrefixes(std::string_view controller_url,
                                                const HostLookup& lookup, std::stop_token stop) {
  if (controller_url.empty()) return {};
  const std::optional<std::string> host = http::URLHost(controller_url);
  if (!host || host->empty()) return {};
  if (auto literal = netaddr::Addr::Parse(*host)) return {Single(*literal)};
  std::vector<netaddr::Prefix> out;
  for (const netaddr::Addr& a : lookup(*host, stop)) {
    const netaddr::Prefix p = Single(a);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

feed::CarveFn FeedCarve(std::shared_ptr<const sanction::Decider> decider, int64_t now_ns,
                        std::vector<netaddr::Prefix> exempt) {
  return [decider = std::move(decider), now_ns,
          carver = feed::Carver(std::move(exempt))](const netaddr::Prefix& entry) {
    if (decider && decider->OriginExempt(entry.addr(), now_ns).exempt) {
      return std::vector<netaddr::Prefix>{};
    }
    return carver.Carve(entry);
  };
}

std::string FeedCarveKey(bool origin_exemptions, std::vector<netaddr::Prefix> exempt) {
  if (origin_exemptions) return "";
  std::string key = "exempt:";
  // With no exemptions the key is "exempt:" and not empty, which keeps it apart from the "" that
  // asks for a carve at every run.
  const feed::Carver merged(std::move(exempt));
  for (const netaddr::Prefix& p : merged.Holes()) {
    key += p.ToString();
    key += ' ';
  }
  return key;
}

Feeds::Feeds(nft::Applier* applier, log::Logger logger, std::string received_dir, HostLookup lookup)
    : log_(std::move(logger)),
      received_dir_(std::move(received_dir)),
      lookup_(std::move(lookup)),
      manager_(applier, log_) {
  // Half the cores at most run nft for a large list, so the main loop's own
  // nft runs and the log reading keep the rest.
  manager_.SetParallelRuns(static_cast<int>(std::thread::hardware_concurrency() / 2));
  if (!lookup_) {
    lookup_ = [](const std::string& host, std::stop_token stop) {
      return resolve::LookupHost(host, kControllerLookupLimit, std::move(stop));
    };
  }
  // Started only after lookup_ has its default, since the task reads it without a lock.
  task_ = std::jthread([this](std::stop_token stop) { Work(std::move(stop)); });
}

Feeds::~Feeds() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void Feeds::Load(const config::Config& cfg, std::shared_ptr<const sanction::Decider> decider,
                 int64_t now_ns) {
  Run run;
  run.controller = cfg.agent.controller;
  run.origin_exemptions = std::any_of(
      cfg.exemptions.begin(), cfg.exemptions.end(),
      [](const auto& e) { return e && (!e->country.empty() || !e->asn.empty()); });
  if (decider) run.exempt = decider->ExemptPrefixes(now_ns);
  // Moved only after ExemptPrefixes was called through it; the other way round the pointer would
  // be null by then.
  run.decider = std::move(decider);
  run.now_ns = now_ns;
  {
    std::lock_guard lock(mu_);
    runs_.push_back(std::move(run));
  }
  // The list task and a caller in Wait sleep on the same variable, so waking just one could wake
  // the wrong one.
  changed_.notify_all();
}

void Feeds::Wait() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the run taken off it last may still be applying.
  changed_.wait(lock, [this] { return runs_.empty() && !busy_; });
}

void Feeds::Work(std::stop_token stop) {
  while (true) {
    Run run;
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait(lock, stop, [this] { return !runs_.empty(); })) return;
      run = std::move(runs_.front());
      runs_.pop_front();
      // Set under the same lock as the pop, so Wait cannot find the queue empty and the task idle
      // in between.
      busy_ = true;
    }
    Apply(std::move(run), stop);
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

void Feeds::Apply(Run run, std::stop_token stop) {
  feed::Loaded loaded = feed::Load(received_dir_);
  for (const errors::Error& err : loaded.errors) {
    log_.Error("a published list was refused", {{"err", err}});
  }
  // Must come before Sync, which drops a list it is not given.
  KeepRefused(loaded.feeds);

  std::vector<netaddr::Prefix> exempt = std::move(run.exempt);
  for (netaddr::Prefix& p : ControllerPrefixes(run.controller, lookup_, stop)) {
    exempt.push_back(p);
  }
  // Works on a copy of exempt, so it has to come before the carve moves the vector away.
  std::string key = FeedCarveKey(run.origin_exemptions, exempt);
  manager_.SetCarve(FeedCarve(std::move(run.decider), run.now_ns, std::move(exempt)),
                    std::move(key));
  if (auto st = manager_.Sync(loaded.feeds, nullptr, TimeOf(run.now_ns)); !st) {
    log_.Error("applying the published lists", {{"err", st.error()}});
  }
  // The decider goes with the carve here, on the list task, not later.
  manager_.SetCarve(nullptr);
  // This takes in the lists KeepRefused put back, so a file that stays damaged over several runs
  // is looked up again each time.
  applied_names_.clear();
  for (const feed::Feed& f : loaded.feeds) applied_names_.insert(f.name);
}

void Feeds::KeepRefused(std::vector<feed::Feed>& feeds) {
  const std::string dir = file::JoinPath(received_dir_, "lists");
  for (const std::string& name : applied_names_) {
    // A loaded list under another name but with the same set counts too, so the old list is not
    // put back beside it in that set.
    const bool loaded = std::any_of(feeds.begin(), feeds.end(), [&](const feed::Feed& f) {
      return f.name == name || f.set == feed::FeedSet(name);
    });
    if (loaded || !Exists(file::JoinPath(dir, name + ".set"))) continue;
    if (std::optional<feed::Feed> last = manager_.Applied(name)) feeds.push_back(std::move(*last));
  }
}

}  // namespace korvantile::agent
