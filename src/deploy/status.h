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
};

// Standard error's line, drawn in place with carriage returns, only while standard error is a
// console: nothing of it ever reaches a pipe or a file, so scripts see exactly the messages and
// the report.
StatusLine& console_status();

// A line that shows nothing, for runs that want none.
StatusLine& no_status();

// A step that may take long: its line appears once the step has run for SHOW_AFTER, is
// redrawn at most every REDRAW_EVERY, and is erased when the step ends.
class Activity {
 public:
  static constexpr std::chrono::seconds SHOW_AFTER{2};
  static constexpr std::chrono::milliseconds REDRAW_EVERY{250};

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
  bool shown_ = false;
};

// "12.5 MiB" style sizes and "3.1 MiB/s" rates for the status line.
std::string size_text(double bytes);

// A download's line: "downloading {name} {version}: {have}[ ({resumed} resumed)] at {rate}/s[,
// cap {cap}/s]", the rate being that of the bytes this run received (not the resumed ones)
// over `took`.
std::string download_text(std::string_view name, std::string_view version, std::uint64_t have,
                          std::uint64_t resumed, std::chrono::steady_clock::duration took,
                          std::optional<std::uint64_t> cap);

}  // namespace kestrun::deploy
