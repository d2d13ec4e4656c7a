// The console's status line and the timing of what it shows.
#include "deploy/status_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "util/console.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace {

// Longer lines would wrap on a narrow console and could not be erased with one carriage return.
constexpr std::size_t WIDTH = 79;

class ConsoleStatus final : public StatusLine {
 public:
  void show(std::string_view shown_text) override {
    // Returning before `shown_` is set leaves it at 0 off the console, so `clear()` writes nothing
    // there either.
    if (!stderr_is_console()) return;
    // The line may carry a gateway's words: no control character of theirs reaches the console.
    const std::string escaped = escape_controls(shown_text);
    const std::string_view text = escaped;
    // The width is counted in bytes, and `text[cut]` is the first byte left out. If it is a UTF-8
    // continuation byte, the cut moves back to that character's lead byte: for a three-byte
    // character at bytes 77 to 79, it goes from 79 to 77 and the character is dropped whole.
    std::size_t cut = std::min(text.size(), WIDTH);
    // Never through the middle of a character.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    const std::string_view shown = text.substr(0, cut);
    std::string line = "\r";
    line.append(shown);
    // Spaces cover the tail of a longer previous line: 31 bytes after 40 get 9 spaces. Only the 31
    // are remembered, as the rest is blank by then.
    if (shown.size() < shown_) line.append(shown_ - shown.size(), ' ');
    line.push_back('\r');
    write_stderr(line);
    shown_ = shown.size();
  }
  void log(std::string_view text) override {
    if (stderr_is_console()) return;
    say(text);
  }
  void clear() override {
    // `shown_` is above 0 only after `show()` drew on a console, so no console check is needed
    // here.
    if (shown_ == 0) return;
    std::string blank = "\r";
    blank.append(shown_, ' ');
    blank.push_back('\r');
    write_stderr(blank);
    shown_ = 0;
  }

 private:
  std::size_t shown_ = 0;  // the length of the line now on the console
};

class NoStatus final : public StatusLine {
 public:
  void show(std::string_view) override {}
  void clear() override {}
  void log(std::string_view) override {}
};

}  // namespace

StatusLine& console_status() {
  // One object for all callers, so that `shown_` matches what is on the console whichever step
  // drew it.
  static ConsoleStatus line;
  return line;
}

StatusLine& no_status() {
  static NoStatus line;
  return line;
}

Activity::Activity(StatusLine& line, Clock& clock)
    : line_(line), clock_(clock), start_(clock.monotonic()) {}

Activity::~Activity() {
  // A step that ended before its first draw leaves the line alone.
  if (shown_) line_.clear();
}

void Activity::update(const std::function<std::string(std::chrono::steady_clock::duration)>& text) {
  const auto now = clock_.monotonic();
  // `logged_` starts at the clock's epoch, so the later of it and `start_` makes the first wait
  // count from the step's start. The wait then runs from the last logged offer: one logged at 47 s
  // puts the next at 77 s or later.
  if (now - start_ >= LOG_EVERY && now - std::max(logged_, start_) >= LOG_EVERY) {
    line_.log(text(now - start_));
    logged_ = now;
  }
  if (now - start_ < SHOW_AFTER) return;
  if (shown_ && now - drawn_ < REDRAW_EVERY) return;
  line_.show(text(now - start_));
  drawn_ = now;
  shown_ = true;
}

std::string size_text(double bytes) {
  constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // The unit is chosen before rounding, so 1048575 bytes read "1024.0 KiB". Beyond TiB the number
  // just grows.
  while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} {}", bytes, UNITS[unit])
                   : fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

std::string download_text(std::string_view name, std::string_view version, std::uint64_t have,
                          std::uint64_t resumed, std::optional<std::uint64_t> total,
                          std::chrono::steady_clock::duration took,
                          std::optional<std::uint64_t> cap) {
  if (!total) return download_text(name, version, have, resumed, took, cap);
  constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  double scale = 1;
  // The total alone sets the scale, so 512 MiB of 2048 MiB reads "0.5 of 2.0 GiB".
  while (static_cast<double>(*total) / scale >= 1024 && unit + 1 < std::size(UNITS)) {
    scale *= 1024;
    ++unit;
  }
  auto in_unit = [&](std::uint64_t bytes) {
    const double value = static_cast<double>(bytes) / scale;
    return unit == 0 ? fmt::format("{:.0f}", value) : fmt::format("{:.1f}", value);
  };
  const double seconds = std::chrono::duration<double>(took).count();
  // The `min` keeps the unsigned subtraction from wrapping when `resumed` exceeds `have`.
  const double fresh = static_cast<double>(have - std::min(have, resumed));
  const double rate = seconds > 0 ? fresh / seconds : 0;
  std::string text = fmt::format("downloading {} {}: {} of {} {}", name, version, in_unit(have),
                                 in_unit(*total), UNITS[unit]);
  if (resumed > 0) text += fmt::format(" ({} resumed)", size_text(static_cast<double>(resumed)));
  text += fmt::format(", {}/s", size_text(rate));
  // Without a rate there is nothing to divide by, and `*total > have` keeps the subtraction from
  // wrapping. With 12 of 30 MiB, 4 of them resumed, after 4 s: 8 / 4 = 2 MiB/s, and 18 / 2 = 9 s
  // left.
  if (rate > 0 && *total > have) {
    const double left = static_cast<double>(*total - have) / rate;
    text += fmt::format(", about {:.0f} s left", std::ceil(left));
  }
  if (cap) text += fmt::format(", cap {}/s", size_text(static_cast<double>(*cap)));
  return text;
}

std::string download_text(std::string_view name, std::string_view version, std::uint64_t have,
                          std::uint64_t resumed, std::chrono::steady_clock::duration took,
                          std::optional<std::uint64_t> cap) {
  const double seconds = std::chrono::duration<double>(took).count();
  const double fresh = static_cast<double>(have - std::min(have, resumed));
  std::string text =
      fmt::format("downloading {} {}: {}", name, version, size_text(static_cast<double>(have)));
  if (resumed > 0) text += fmt::format(" ({} resumed)", size_text(static_cast<double>(resumed)));
  // A `took` of zero gives "0 B/s" instead of a division by zero.
  text += fmt::format(" at {}/s", size_text(seconds > 0 ? fresh / seconds : 0));
  // "cap", not "capped at": the whole line of a usual download fits the console's width.
  if (cap) text += fmt::format(", cap {}/s", size_text(static_cast<double>(*cap)));
  return text;
}

}  // namespace kestrun::deploy
