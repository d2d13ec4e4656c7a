// How a run or a command of the publisher's tool ends without its work done: the exit statuses
// and the one refusal type that carries them.
#pragma once

#include <optional>
#include <string>

namespace kestrun {

// Exit statuses, the same for kestrun and kestrun-publish.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NOT_OK = 1;   // a report that is not ok; a check that found problems
inline constexpr int EXIT_REFUSED = 2;  // bad usage, or input, a till or a lock refused
inline constexpr int EXIT_GUARDED = 3;  // a payment in flight or business hours
inline constexpr int EXIT_LOCKED = 4;   // another run holds the lock

// A run or command refused as a whole: its exit status, the reason for the JSON line (the
// guards' "payment_in_flight" and "business_hours"; none otherwise) and the message.
struct Refusal {
  int status = EXIT_REFUSED;
  std::optional<std::string> reason;
  std::string message;

  bool operator==(const Refusal&) const = default;
};

}  // namespace kestrun
