// Capture threads of the process runners.
#include "platform/capture.h"

#include "util/expected.h"
#include "util/text.h"

namespace kestrun::platform {

// Drains a child's pipe on a thread that shares ownership of the text with the object, so a
// capture dropped without join still leaves the thread a valid place to write.
Capture::Capture(ReadSome read_some) : text_(std::make_shared<std::string>()) {
  try {
    thread_ = std::thread([read = std::move(read_some), out = text_] {
      try {
        std::string bytes;
        char buffer[16384];
        for (std::ptrdiff_t n; (n = read(buffer, sizeof buffer)) > 0;) {
          bytes.append(buffer, static_cast<std::size_t>(n));
        }
        *out = utf8_lossy(bytes);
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
  // Waiting first makes the thread's write visible here; a second call would throw, as the thread
  // is no longer joinable.
  thread_.join();
  return std::move(*text_);
}

}  // namespace kestrun::platform
