// Console output on POSIX: plain writes of the bytes.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "util/console.h"
#include "util/text.h"

namespace kestrun {

namespace {
void write_all(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void write_stdout(std::string_view text) { write_all(stdout, text); }
void write_stderr(std::string_view text) { write_all(stderr, text); }

void say(std::string_view message) {
  write_stderr(std::string("kestrun: ").append(escape_controls(message)).append("\n"));
}

bool stderr_is_console() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace kestrun
