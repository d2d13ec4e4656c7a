// How a run or a command of the publisher's tool ends without its work done: the exit statuses
// and the one refusal type that carries them.
#pragma once

#include <optional>
#include <string>
#include <utility>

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

  // Bad usage or input, or a till or lock that cannot be used (EXIT_REFUSED).
  static Refusal refused(std::string message) {
    return {EXIT_REFUSED, std::nullopt, std::move(message)};
  }
  // A command whose work found problems or failed (EXIT_NOT_OK).
  static Refusal not_ok(std::string message) {
    return {EXIT_NOT_OK, std::nullopt, std::move(message)};
  }
  // A guard's refusal: a payment in flight or shop hours, with the JSON line's reason.
  static Refusal guarded(std::string reason, std::string message) {
    return {EXIT_GUARDED, std::move(reason), std::move(message)};
  }
  // Another run holds the lock (EXIT_LOCKED).
  static Refusal locked(std::string message) {
    return {EXIT_LOCKED, std::nullopt, std::move(message)};
  }
  // A refusal whose status the caller chose among the above.
  static Refusal with_status(int status, std::string message) {
    return {status, std::nullopt, std::move(message)};
  }

  bool operator==(const Refusal&) const = default;
};

}  // namespace kestrun
