// The one status line that shows an operator at a console that a long step (a download, a wait
// for a payment to end) is alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace kestrun::deploy {

class StatusLine {
 public:
  virtual ~StatusLine() = default;
  // Replaces whatever line is shown by this one.
  virtual void show(std::string_view text) = 0;
  // Erases the line; nothing when none is shown.
  virtual void clear() = 0;
  // A line of its own for a reader that cannot see a line drawn in place (standard error a pipe
  // or a file: an ssh session without a terminal, Ansible); nothing where show() is seen, and
  // nothing for a line that shows nothing anywhere.
  virtual void log(std::string_view text) { (void)text; }
};

// Standard error's line: drawn in place with carriage returns while standard error is a
// console; otherwise nothing is drawn, and log() writes "kestrun: {text}" as a line of its own,
// so that scripts see the messages, the report and, for a long step, a sign of life.
StatusLine& console_status();

// A line that shows nothing, for runs that want none.
StatusLine& no_status();

// A step that may take long: its line appears once the step has run for SHOW_AFTER, is
// redrawn at most every REDRAW_EVERY, and is erased when the step ends. Where no line is seen
// in place, it is logged once the step has run for LOG_EVERY and then at most every LOG_EVERY.
class Activity {
 public:
  static constexpr std::chrono::seconds SHOW_AFTER{2};
  static constexpr std::chrono::milliseconds REDRAW_EVERY{250};
  static constexpr std::chrono::seconds LOG_EVERY{30};

  Activity(StatusLine& line, Clock& clock);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // Offers a new text; `text` is called (with the time the step has run) only when it is drawn.
  void update(const std::function<std::string(std::chrono::steady_clock::duration)>& text);

 private:
  StatusLine& line_;
  Clock& clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_{};
  std::chrono::steady_clock::time_point logged_{};
  bool shown_ = false;
};

// "12.5 MiB" style sizes and "3.1 MiB/s" rates for the status line.
std::string size_text(double bytes);

// A download's line: "downloading {name} {version}: {have}[ ({resumed} resumed)] at {rate}/s[,
// cap {cap}/s]", the rate being that of the bytes this run received (not the resumed ones)
// over `took`. With the content's `total` known: "downloading {name} {version}: {have} of
// {total} {unit}[ ({resumed} resumed)], {rate}/s[, about {n} s left][, cap {cap}/s]", both sizes
// in the unit of the total (MiB being 2^20 bytes), the time left at the rate so far.
std::string download_text(std::string_view name, std::string_view version, std::uint64_t have,
                          std::uint64_t resumed, std::chrono::steady_clock::duration took,
                          std::optional<std::uint64_t> cap);
std::string download_text(std::string_view name, std::string_view version, std::uint64_t have,
                          std::uint64_t resumed, std::optional<std::uint64_t> total,
                          std::chrono::steady_clock::duration took,
                          std::optional<std::uint64_t> cap);

}  // namespace kestrun::deploy
