/*
 * Carries bans from the state store to the configured web hooks. OpenHookSender opens a read-only
 * view and builds the sender through Make, which takes the store's last id as the starting cursor.
 * Run then waits for a wake or a tick and calls Pass, which reads the rows past the cursor in
 * pages and hands the enforced ones to Deliver. Deliver builds one JSON body per ban and posts it
 * to the hooks in turn, logging how each post ended.
 */
#include "internal/agent/hook_sender.h"

#include <nlohmann/json.hpp>

#include "internal/agent/text_forms.h"
#include "internal/http/url_host.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {

std::string HookEvent(const store::Sanction& s) {
  // The ordered variant keeps keys in the order they are assigned, so the order of these
  // statements is the order in the body; the plain json type would sort them.
  nlohmann::ordered_json event;
  event["time"] = timefmt::FormatRFC3339(store::UnixSeconds(s.start));
  event["action"] = "ban";
  event["rule"] = s.origin;
  event["address"] = s.value.ToString();
  if (!s.ports.empty()) event["ports"] = s.ports;
  event["until"] = timefmt::FormatRFC3339(store::UnixSeconds(s.end));
  event["duration"] = CompactDur(std::chrono::nanoseconds(s.end - s.start).count());
  if (!s.report_comment.empty()) event["comment"] = s.report_comment;
  if (!s.report_categories.empty()) event["categories"] = s.report_categories;
  // Stored texts are valid UTF-8; should one not be, it is replaced, never thrown.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Zero and negative limits take the default. Rounding up keeps a positive limit below one
// millisecond from becoming 0: 1,500,001 ns gives 2 ms, and 1 ns gives 1 ms.
std::chrono::milliseconds HookTimeout(const config::Hook& hook) {
  if (hook.timeout.ns <= 0) return kDefaultHookTimeout;
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(hook.timeout.ns));
}

std::string HookHost(std::string_view url) { return http::URLHost(url).value_or("?"); }

errors::Result<std::unique_ptr<HookSender>> HookSender::Make(std::vector<config::Hook> hooks,
                                                             store::Store view, log::Logger log,
                                                             http::ClientOptions client) {
  auto last = view.LastSanctionID();
  if (!last) return errors::Fail(std::move(last.error()));
  return std::unique_ptr<HookSender>(
      new HookSender(std::move(hooks), std::move(view), std::move(log), std::move(client), *last));
}

std::unique_ptr<HookSender> OpenHookSender(std::vector<config::Hook> hooks,
                                           const std::string& state_path, const log::Logger& log) {
  auto view = store::Store::OpenReadOnly(state_path);
  if (!view) {
    log.Error("hooks disabled — opening a read-only view of the store failed",
              {{"err", view.error()}});
    return nullptr;
  }
  // Counted before the move below, which leaves hooks unspecified.
  const size_t count = hooks.size();
  auto sender = HookSender::Make(std::move(hooks), std::move(*view), log);
  if (!sender) {
    log.Error("hooks disabled — reading where the store ends failed", {{"err", sender.error()}});
    return nullptr;
  }
  log.Info("posting bans to hooks", {{"hooks", count}});
  return std::move(*sender);
}

void HookSender::Run(std::stop_token stop, std::chrono::milliseconds tick) {
  while (!stop.stop_requested()) {
    (void)wake_.TakeUntil(std::chrono::steady_clock::now() + tick, stop);
    // The wait can end through a wake, the tick or a stop, and its result is dropped, so the stop
    // is asked for again before a pass begins.
    if (stop.stop_requested()) return;
    Pass(stop);
  }
}

void HookSender::Pass(std::stop_token stop) {
  while (true) {
    auto page = st_.SanctionsAfter(cursor_, kHookPage);
    if (!page) {
      log_.Error("reading bans for hooks failed", {{"err", page.error()}});
      // The cursor has not moved past the failed page, so the next pass asks for the same rows
      // again.
      return;
    }
    for (const store::Sanction& s : *page) {
      // Checked before the cursor moves: a row not yet taken when the stop comes stays after the
      // cursor.
      if (stop.stop_requested()) return;
      cursor_ = s.id;
      if (s.enforced) Deliver(s, stop);
    }
    // A short page is the last one. A table with exactly 200 new rows costs one more read, which
    // comes back empty.
    if (page->size() < static_cast<size_t>(kHookPage)) return;
  }
}

void HookSender::Deliver(const store::Sanction& s, std::stop_token stop) {
  const std::string body = HookEvent(s);
  const std::string target = s.value.ToString();
  for (const config::Hook& hook : hooks_) {
    const std::string host = HookHost(hook.url);
    // HookHost has already turned a missing host into "?", so the URL is asked again here; the
    // other hooks still get the ban.
    if (!http::URLHost(hook.url)) {
      log_.Error("building a hook request failed",
                 {{"url", host}, {"err", "not an absolute URL with a host"}});
      continue;
    }
    http::Request request;
    request.method = "POST";
    request.url = hook.url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.deadline = HookTimeout(hook);
    request.max_body = 0;  // the answer's body is not read
    auto answer = client_.Do(request, stop);
    if (!answer) {
      log_.Warn("hook not delivered", {{"rule", s.origin},
                                       {"action", "hook-failed"},
                                       {"target", target},
                                       {"hook", host},
                                       {"err", answer.error()}});
    } else if (answer->status < 300) {
      log_.Info("hook delivered",
                {{"rule", s.origin}, {"action", "hook"}, {"target", target}, {"hook", host}});
    } else {
      log_.Warn("hook refused", {{"rule", s.origin},
                                 {"action", "hook-refused"},
                                 {"target", target},
                                 {"hook", host},
                                 {"status", answer->status}});
    }
  }
}

}  // namespace korvantile::agent
