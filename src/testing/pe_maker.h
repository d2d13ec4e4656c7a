// Hand-made Windows programs for tests: the PE headers, one resource section and, when asked, a
// version resource stating a product version; nothing that runs.
#pragma once

#include <optional>
#include <string>

namespace kestrun::testing {

// A PE32+ file with a ".rsrc" section holding a version resource (VS_VERSIONINFO) whose
// "ProductVersion" is `product_version`, or no resource at all when it is none.
std::string make_pe(const std::optional<std::string>& product_version);

// The same with the version block's text values' lengths counted in bytes, as some writers do.
std::string make_pe_counting_bytes(const std::string& product_version);

}  // namespace kestrun::testing
