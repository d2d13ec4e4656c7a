// The driver's payment probe, kept out of the context's header so that the engine's files do
// not pull in the RPC client.
#include "deploy/context.h"

#include "prpc/client.h"

namespace kestrun::deploy {

PaymentProbe real_probe() {
  return [](const SocketAddr& addr) { return prpc::in_flight(addr); };
}

}  // namespace kestrun::deploy
