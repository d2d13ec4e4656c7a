// The two guards that keep a run from changing a till at the wrong moment: the shop's opening
// hours and card payments in flight. Each answers nothing (go ahead) or a reason (stop).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "deploy/context.h"

namespace kestrun::deploy {

inline constexpr int OPENING_HOUR = 8;
inline constexpr int CLOSING_HOUR = 22;
// The most times one run waits up to --wait-idle for card payments to end: before the
// installers, before the applications' swap and before the reboot.
inline constexpr int PAYMENT_WAITS = 3;
// The longest sleep between two rounds of asking the gateways.
inline constexpr std::chrono::seconds POLL_INTERVAL{5};

// What a run in business hours would do: change components, or only the reboot an earlier run
// left owed (the reason then says so).
enum class HoursCause { Changes, OwedReboot };

// Nothing with --force (the clock is not read); otherwise a reason from 08:00 to 21:59 local
// time, naming the hour in digits and both ways out (before 08:00, after 22:00), and when the
// local time cannot be read.
std::optional<std::string> business_hours(RunContext& ctx, HoursCause cause = HoursCause::Changes);

// The refusal reasons of the payment guard, as the JSON line's "refused" carries them: a payment
// may be in flight (a gateway reported one, or a probe of a listen address failed), or a
// gateway program runs and none of its listen addresses answers at all. Both are exit status 3.
inline constexpr std::string_view PAYMENT_IN_FLIGHT = "payment_in_flight";
inline constexpr std::string_view GATEWAY_NOT_ANSWERING = "gateway_not_answering";

// Why the payment guard stops a run: its message and its reason (one of the two above).
struct PaymentsBusy {
  std::string message;
  std::string_view reason;
};

// Asks every gateway this till may run (the listen addresses of both gateway.toml places,
// consecutive duplicates once, 127.0.0.1:9310 when neither names one) whether a payment is in
// flight, and asks again at most 5 s apart until none is or --wait-idle has passed. A probe
// error, and a gateway process that answers nowhere, count as possible payments. Changes
// nothing on the till.
std::optional<std::string> payments_busy_text(RunContext& ctx);
// The same, with the reason: GATEWAY_NOT_ANSWERING when the last round's one problem was a
// gateway that runs and answers on none of its addresses, PAYMENT_IN_FLIGHT otherwise.
std::optional<PaymentsBusy> payments_busy(RunContext& ctx);

}  // namespace kestrun::deploy
