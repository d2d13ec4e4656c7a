// Fuzzes reading installed.json, a file on the till that a person may have edited: no crash, a
// refusal names the file, and a state read back from the bytes it writes is the same state, so
// saving never loses or changes what was read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "state/state.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace {

void put(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrun::state::State;
  static const kestrun::TempDir dir;
  static const std::filesystem::path file = dir.path() / "installed.json";
  static const std::string named = kestrun::display(file) + ": ";
  put(file, std::string_view(reinterpret_cast<const char*>(data), size));
  auto state = State::load(file);
  if (!state) {
    if (!state.error().starts_with(named)) {
      std::fprintf(stderr, "the refusal does not name the file: %s\n", state.error().c_str());
      std::abort();
    }
    return 0;
  }
  const std::string written = state->to_json();
  put(file, written);
  auto again = State::load(file);
  if (!again || *again != *state) {
    std::fprintf(stderr, "the state does not read back from:\n%s\n", written.c_str());
    std::abort();
  }
  if (again->to_json() != written) std::abort();
  return 0;
}
