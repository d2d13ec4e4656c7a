// Fuzzes the version resource reader with any bytes as a program file, which a release's file is
// to the publisher's tool: no crash, no read outside the bytes, and the version it states, when
// it states one, is the same however often it is read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "publish/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = kestrun::publish::pe_product_version(bytes);
  auto second = kestrun::publish::pe_product_version(bytes);
  if (first.has_value() != second.has_value() || (first && *first != *second)) {
    std::fprintf(stderr, "pe_version_fuzz: two reads of one file disagree\n");
    std::abort();
  }
  return 0;
}
