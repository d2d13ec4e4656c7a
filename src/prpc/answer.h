// Answer: what the payment gateway says about card payments in flight. A plain value, apart from
// the client that asks for it (client.h), so that its users need no JSON or WebSocket code.
#pragma once

#include <string>
#include <vector>

namespace kestrun::prpc {

struct Answer {
  enum class Kind {
    NoGateway,  // nothing accepts connections at the address (the connection was refused)
    Idle,       // the gateway answered and no payment is in flight
    InFlight,   // the gateway answered with payments in flight, described in `payments`
  };
  Kind kind = Kind::NoGateway;
  // InFlight only: one description per payment, in the gateway's order.
  std::vector<std::string> payments;

  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace kestrun::prpc
