// Capture threads of the process runners, and the text of what a child wrote.
#include "platform/capture.h"

#include <algorithm>

#include "platform/os.h"
#include "util/expected.h"
#include "util/text.h"

namespace kestrun::platform {

std::string console_text(std::string_view bytes, const FromCodePage& from_code_page) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t eol = bytes.find('\n');
    // Keeps the "\n" with its line and gives an unended last line all that is left, so each pass
    // takes at least one byte.
    const std::size_t size = eol == std::string_view::npos ? bytes.size() : eol + 1;
    const std::string_view line = bytes.substr(0, size);
    if (valid_utf8(line)) {
      out += line;
    } else {
      out += from_code_page(line);
    }
    bytes.remove_prefix(size);
  }
  return out;
}

std::string child_text(std::string_view bytes) {
  const unsigned code_page = os::console_code_page();
  return console_text(
      bytes, [code_page](std::string_view line) { return os::from_code_page(line, code_page); });
}

Capture::Capture(ReadSome read_some) {
  try {
    // until_ and text_ are declared before thread_, so both exist by the time the thread runs.
    thread_ = std::thread([this, read = std::move(read_some)]() mutable { read_all(read); });
  } catch (...) {
    invariant_broken("a capture thread starts");
  }
}

void Capture::read_all(ReadSome& read_some) {
  using std::chrono::steady_clock;
  try {
    std::string bytes;
    char buffer[16384];
    std::size_t late = 0;
    for (;;) {
      const auto now = steady_clock::now();
      const auto until = until_.load();
      const bool past = now >= until;
      // Rounded up, since 0.4 ms left would otherwise become a wait of 0 and spin until the stop.
      const auto wait =
          past ? std::chrono::milliseconds(0)
               : std::min(SLICE, std::chrono::ceil<std::chrono::milliseconds>(until - now));
      const std::ptrdiff_t n = read_some(buffer, sizeof buffer, wait);
      if (n == NOTHING_YET) {
        if (past) break;
        continue;
      }
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Counts only what came after the stop: 64 full buffers of 16384 bytes reach the limit.
      if (past && (late += static_cast<std::size_t>(n)) >= LAST_READ_BYTES) break;
    }
    // Decoded once at the end, so a line split between two reads is judged whole.
    text_ = child_text(bytes);
  } catch (...) {
    // An exception leaving the thread function would end the process.
    text_.clear();
  }
}

Capture::~Capture() {
  // After join_by the thread is no longer joinable, and a second join would throw.
  if (thread_.joinable()) (void)join_by(std::chrono::steady_clock::now());
}

std::string Capture::join_by(std::chrono::steady_clock::time_point until) {
  until_.store(until);
  // text_ has no lock: the join makes the thread's write visible here.
  thread_.join();
  return std::move(text_);
}

}  // namespace kestrun::platform
