// Fuzzes reading the run lock's file, which any earlier run (or anything else) may have left:
// no crash, and a holder read back from what it writes is the same holder, so a lock taken by
// one run is recognised by its token in the next.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lock/lock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrun::lock::Holder;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto holder = Holder::parse(text);
  if (!holder) return 0;
  const std::string written = holder->to_json();
  auto again = Holder::parse(written);
  if (!again || *again != *holder) {
    std::fprintf(stderr, "the holder does not read back from %s\n", written.c_str());
    std::abort();
  }
  if (again->to_json() != written) std::abort();
  return 0;
}
