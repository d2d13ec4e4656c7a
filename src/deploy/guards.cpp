// The business-hours and payment guards.
#include "deploy/guards.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gateway/config.h"
#include "gateway/layout.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock::time_point;

std::optional<std::string> business_hours(RunContext& ctx, HoursCause cause) {
  if (ctx.opts.force) return std::nullopt;
  auto hour = ctx.platform.local_hour();
  if (!hour) return fmt::format("local time unknown ({}; --force runs anyway)", hour.error());
  if (*hour >= OPENING_HOUR && *hour < CLOSING_HOUR) {
    return fmt::format(
        "{}it is {:02}:00-{:02}:59 local time, within business hours {:02}:00-{:02}:00 (run it "
        "before {:02}:00 or after {:02}:00, or pass --force)",
        cause == HoursCause::OwedReboot
            ? "only the reboot an earlier run left owed is left to do, and a reboot stops the "
              "till: "
            : "",
        *hour, *hour, OPENING_HOUR, CLOSING_HOUR, OPENING_HOUR, CLOSING_HOUR);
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

// One round's problems, in the order of the addresses (none when the till is idle), and whether
// the only one is a gateway that runs and answers nowhere.
struct Round {
  std::vector<std::string> problems;
  bool silent_only = false;
};

std::string addresses_text(const std::vector<SocketAddr>& addrs) {
  std::vector<std::string> texts;
  for (const SocketAddr& addr : addrs) texts.push_back(addr.to_string());
  return fmt::format("{}", fmt::join(texts, ", "));
}

Round ask(RunContext& ctx, const std::vector<SocketAddr>& addrs) {
  Round round;
  std::vector<std::string>& problems = round.problems;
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
    problems.push_back(fmt::format(
        "a gateway is running but does not answer on {} (the listen address of gateway.toml)",
        addresses_text(addrs)));
    round.silent_only = problems.size() == 1;
  }
  return round;
}

}  // namespace

std::optional<std::string> payments_busy_text(RunContext& ctx) {
  auto busy = payments_busy(ctx);
  if (!busy) return std::nullopt;
  return std::move(busy->message);
}

std::optional<PaymentsBusy> payments_busy(RunContext& ctx) {
  const std::vector<SocketAddr> addrs = gateway_addresses(ctx.files, ctx.roots);
  const Steady deadline = deadline_after(ctx.clock.monotonic(), ctx.opts.wait_idle);
  Activity activity(ctx.status, ctx.clock);
  while (true) {
    Round round = ask(ctx, addrs);
    const std::vector<std::string>& problems = round.problems;
    if (problems.empty()) return std::nullopt;
    const Steady now = ctx.clock.monotonic();
    if (now >= deadline) {
      return PaymentsBusy{fmt::format("{}", fmt::join(problems, "; ")),
                          round.silent_only ? GATEWAY_NOT_ANSWERING : PAYMENT_IN_FLIGHT};
    }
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
