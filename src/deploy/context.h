// What the run driver lends the deployment engine, and the engine's whole-run refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "files/roots.h"
#include "main/options.h"
#include "platform/platform.h"
#include "prpc/client.h"
#include "util/expected.h"
#include "util/socket_addr.h"

namespace kestrun::deploy {

// Asks the payment gateway at an address whether a card payment is in flight. The driver's
// probe is prpc::in_flight itself; engine tests hand in their own.
using PaymentProbe = std::function<Result<prpc::Answer>(const SocketAddr&)>;

// Borrowed from the driver for the length of one deployment.
struct RunContext {
  const Roots& roots;
  platform::Platform& platform;
  const Opts& opts;
  PaymentProbe probe;
};

// The engine refusing the run as a whole: a message, the refusal reason of the JSON line
// ("payment_in_flight" or "business_hours" with status 3) and the exit status.
struct DeployError {
  std::string message;
  std::optional<std::string> refused;
  std::int32_t status = 2;
};

// The probe the driver puts into the context.
inline PaymentProbe real_probe() {
  return [](const SocketAddr& addr) { return prpc::in_flight(addr); };
}

}  // namespace kestrun::deploy
