// Capture threads of the process runners, and the text of what a child wrote.
#include "platform/capture.h"

#include "platform/os.h"
#include "util/expected.h"
#include "util/text.h"

namespace kestrun::platform {

std::string console_text(std::string_view bytes, const FromCodePage& from_code_page) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t eol = bytes.find('\n');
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

Capture::Capture(ReadSome read_some) : text_(std::make_shared<std::string>()) {
  try {
    thread_ = std::thread([read = std::move(read_some), out = text_] {
      try {
        std::string bytes;
        char buffer[16384];
        for (std::ptrdiff_t n; (n = read(buffer, sizeof buffer)) > 0;) {
          bytes.append(buffer, static_cast<std::size_t>(n));
        }
        *out = child_text(bytes);
      } catch (...) {
        out->clear();
      }
    });
  } catch (...) {
    invariant_broken("a capture thread starts");
  }
}

Capture::~Capture() {
  if (thread_.joinable()) thread_.detach();
}

std::string Capture::join() {
  thread_.join();
  return std::move(*text_);
}

}  // namespace kestrun::platform
