#include "internal/store/write_ahead.h"

#include <iterator>
#include <span>
#include <utility>

namespace korvantile::store {

WriteAhead::WriteAhead() : thread_([this](std::stop_token stop) { Run(stop); }) {}

WriteAhead::~WriteAhead() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void WriteAhead::Post(sqlite::Connection* conn, std::string_view sql, HeldWrite w,
                      bool after_previous) {
  Push(Job{conn, sql, std::move(w), after_previous, {}});
}

void WriteAhead::PostMade(sqlite::Connection* conn, Maker make, bool after_previous) {
  Push(Job{conn, {}, {}, after_previous, std::move(make)});
}

void WriteAhead::Push(Job job) {
  posted_ = true;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // A thread at work looks for more before it rests: only a resting one
    // needs waking, and only once a few jobs wait (or at Settle), since a
    // wake costs the poster about as much as a write.
    wake = !running_ && jobs_.size() == kWakeAt;
  }
  if (wake) wake_.notify_one();
}

std::vector<WriteAhead::Outcome> WriteAhead::Settle() {
  if (!posted_) return {};
  std::unique_lock lock(mu_);
  if (!running_ && !jobs_.empty()) wake_.notify_one();
  settled_.wait(lock, [this] { return jobs_.empty() && !running_; });
  posted_ = false;
  ended_ = false;
  previous_failed_ = false;
  return std::exchange(done_, {});
}

void WriteAhead::Run(const std::stop_token& stop) {
  std::vector<Job> jobs;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      running_ = false;
      if (jobs_.empty()) settled_.notify_all();
      // Stopped, the thread still runs what was posted before it ends.
      if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      jobs.swap(jobs_);
      running_ = true;
    }
    RunJobs(jobs);
    jobs.clear();
  }
}

bool WriteAhead::Make(Job& job, Outcome& o) {
  std::optional<Made> made = job.make();
  if (!made) return false;
  job.sql = made->sql;
  o.write = std::move(made->write);
  return true;
}

void WriteAhead::RunJobs(std::vector<Job>& jobs) {
  bool ended, previous_failed;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    previous_failed = previous_failed_;
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(jobs.size());
  for (Job& job : jobs) {
    Outcome o{std::move(job.write)};
    // A write is made even when it will not run, so that it can be kept.
    if (job.make && !Make(job, o)) {
      o.ran = false;
      o.nothing = true;
    } else if (job.after_previous && previous_failed) {
      o.ran = false;
      o.after_failed = true;
    } else if (ended) {
      o.ran = false;
    } else if (auto st = job.conn->Exec(job.sql, std::span<const sqlite::Value>(o.write.args));
               !st) {
      o.failed = std::move(st.error());
      ended = !job.conn->InTransaction();
    }
    previous_failed = o.failed.has_value() || o.after_failed;
    outcomes.push_back(std::move(o));
  }
  std::lock_guard lock(mu_);
  ended_ = ended;
  previous_failed_ = previous_failed;
  // Filed in one step mostly (Settle takes them all), so that a poster
  // never waits for the moves.
  if (done_.empty()) {
    done_.swap(outcomes);
  } else {
    done_.insert(done_.end(), std::make_move_iterator(outcomes.begin()),
                 std::make_move_iterator(outcomes.end()));
  }
}

}  // namespace korvantile::store
