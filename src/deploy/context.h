// The machine the drivers are handed and the context a run lends the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "deploy/opts.h"
#include "deploy/status_line.h"
#include "fetch/network.h"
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

// The tool's one seam to the machine, handed to the drivers whole: processes and system tools
// through `platform`, files through `files`, time and waiting through `clock`, locations through
// `network`, the payment gateway through `probe`, and where a long step shows that it is alive
// (the console's line in a real run) through `status`. A test or a fuzz target hands in the
// recording platform, the in-memory files and network and a fake clock.
struct Machine {
  platform::Platform& platform;
  files::FileOps& files;
  Clock& clock;
  fetch::Network& network;
  PaymentProbe probe;
  StatusLine& status;
};

// Borrowed from the driver for the length of one deployment: the till's folders, the run's
// options and the machine. The engine reaches the machine only through `machine` and touches no
// path outside `roots`. `RunContext{roots, opts, machine}` is the whole construction: the
// members after `machine` name its parts, so that the engine writes `ctx.files`.
struct RunContext {
  const Roots& roots;
  const Opts& opts;
  Machine& machine;
  platform::Platform& platform = machine.platform;
  files::FileOps& files = machine.files;
  Clock& clock = machine.clock;
  fetch::Network& network = machine.network;
  PaymentProbe& probe = machine.probe;
  StatusLine& status = machine.status;
};

// The probe the driver puts into the context: prpc::in_flight.
PaymentProbe real_probe();

}  // namespace kestrun::deploy
