// Fuzzes reading installed.json, a file on the till that a person may have edited: no crash, a
// refusal names the file, and a state read back from the bytes it writes is the same state, so
// saving never loses or changes what was read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/mem_file_ops.h"
#include "state/state.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrun::state::State;
  kestrun::files::MemFileOps till;
  static const std::filesystem::path file = std::filesystem::path("/deploy") / "installed.json";
  static const std::string named = kestrun::display(file) + ": ";
  till.put(file, std::string_view(reinterpret_cast<const char*>(data), size));
  auto state = State::load(till, file);
  if (!state) {
    if (!state.error().starts_with(named)) {
      std::fprintf(stderr, "the refusal does not name the file: %s\n", state.error().c_str());
      std::abort();
    }
    return 0;
  }
  const std::string written = state->to_json();
  if (auto saved = state->save(till, file); !saved) {
    std::fprintf(stderr, "the state does not save: %s\n", saved.error().c_str());
    std::abort();
  }
  if (till.get(file) != written) {
    std::fprintf(stderr, "save did not write the state's text\n");
    std::abort();
  }
  auto again = State::load(till, file);
  if (!again || *again != *state) {
    std::fprintf(stderr, "the state does not read back from:\n%s\n", written.c_str());
    std::abort();
  }
  if (again->to_json() != written) std::abort();
  return 0;
}
