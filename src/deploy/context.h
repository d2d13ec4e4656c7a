// What the run driver lends the deployment engine, and the engine's whole-run refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "deploy/opts.h"
#include "deploy/status.h"
#include "files/file_ops.h"
#include "files/roots.h"
#include "platform/platform.h"
#include "prpc/answer.h"
#include "util/clock.h"
#include "util/expected.h"
#include "util/socket_addr.h"

namespace kestrun::deploy {

// Asks the payment gateway at an address whether a card payment is in flight. The driver's
// probe is prpc::in_flight itself; engine tests hand in their own.
using PaymentProbe = std::function<Result<prpc::Answer>(const SocketAddr&)>;

// Borrowed from the driver for the length of one deployment. The engine reaches the machine
// only through these: processes and system tools through `platform`, files through `files`,
// time and waiting through `clock`, the gateway through `probe`; and it touches no path outside
// `roots`.
struct RunContext {
  const Roots& roots;
  platform::Platform& platform;
  const Opts& opts;
  PaymentProbe probe;
  files::FileOps& files;
  Clock& clock;
  // Where a long step shows that it is alive (the console's line in a real run).
  StatusLine& status;
};

// The engine refusing the run as a whole: a message, the refusal reason of the JSON line
// ("payment_in_flight" or "business_hours" with status 3) and the exit status.
struct DeployError {
  std::string message;
  std::optional<std::string> refused;
  std::int32_t status = 2;
};

// The probe the driver puts into the context: prpc::in_flight.
PaymentProbe real_probe();

}  // namespace kestrun::deploy
