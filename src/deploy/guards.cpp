// The business-hours and payment guards.
#include "deploy/guards.h"

#include <fmt/format.h>

#include "gateway/config.h"
#include "gateway/layout.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock::time_point;

std::optional<std::string> business_hours(RunContext& ctx) {
  if (ctx.opts.force) return std::nullopt;
  auto hour = ctx.platform.local_hour();
  if (!hour) return fmt::format("local time unknown ({}; --force runs anyway)", hour.error());
  if (*hour >= OPENING_HOUR && *hour < CLOSING_HOUR) {
    return fmt::format(
        "it is {}:xx local time, within business hours {}:00-{}:00 (run it after {}:00, or pass "
        "--force)",
        *hour, OPENING_HOUR, CLOSING_HOUR, CLOSING_HOUR);
  }
  return std::nullopt;
}

namespace {

// The gateway addresses to ask, in the order of the two places, each run of equal ones once.
std::vector<SocketAddr> gateway_addresses(files::FileOps& ops, const Roots& roots) {
  const std::vector<fs::path> places{roots.gateway_data_older() / gateway::CONFIG_NAME,
                                     roots.gateway_data() / gateway::CONFIG_NAME};
  std::vector<SocketAddr> addrs;
  for (const SocketAddr& addr : gateway::listen_addrs(ops, places)) {
    if (addrs.empty() || !(addrs.back() == addr)) addrs.push_back(addr);
  }
  if (addrs.empty()) addrs.push_back(gateway::default_rpc_addr());
  return addrs;
}

// The deadline `wait` from `now`, or the clock's last moment when it cannot hold that.
Steady deadline_after(Steady now, std::chrono::seconds wait) {
  const auto room = std::chrono::floor<std::chrono::seconds>(Steady::max() - now);
  if (wait >= room) return Steady::max();
  return now + wait;
}

// One round: the problems found, in the order of the addresses; empty when the till is idle.
std::vector<std::string> ask(RunContext& ctx, const std::vector<SocketAddr>& addrs) {
  std::vector<std::string> problems;
  bool all_absent = true;
  for (const SocketAddr& addr : addrs) {
    auto answer = ctx.probe(addr);
    if (!answer) {
      all_absent = false;
      problems.push_back(fmt::format("cannot tell whether a payment is in flight at {}: {}",
                                     addr.to_string(), answer.error()));
      continue;
    }
    if (answer->kind != prpc::Answer::Kind::NoGateway) all_absent = false;
    if (answer->kind == prpc::Answer::Kind::InFlight) {
      // The gateway's words, however many records it sent: one text, bounded as one.
      problems.push_back(
          fmt::format("payment in flight: {}",
                      outside_text(fmt::format("{}", fmt::join(answer->payments, "; ")))));
    }
  }
  if (all_absent && ctx.platform.is_running(GATEWAY_EXE)) {
    problems.emplace_back("a gateway is running but does not answer on its listen address");
  }
  return problems;
}

}  // namespace

std::optional<std::string> payments_idle(RunContext& ctx) {
  const std::vector<SocketAddr> addrs = gateway_addresses(ctx.files, ctx.roots);
  const Steady deadline = deadline_after(ctx.clock.monotonic(), ctx.opts.wait_idle);
  Activity activity(ctx.status, ctx.clock);
  while (true) {
    std::vector<std::string> problems = ask(ctx, addrs);
    if (problems.empty()) return std::nullopt;
    const Steady now = ctx.clock.monotonic();
    if (now >= deadline) return fmt::format("{}", fmt::join(problems, "; "));
    activity.update([&](std::chrono::steady_clock::duration waited) {
      return fmt::format("waited {}s of {}s: {}",
                         std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
                         ctx.opts.wait_idle.count(), problems.front());
    });
    // Never past the deadline: the last round asks at the deadline, not up to 5 s after it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    ctx.clock.sleep(std::min<std::chrono::milliseconds>(left, POLL_INTERVAL));
  }
}

}  // namespace kestrun::deploy
