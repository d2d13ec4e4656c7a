// The version text, alone in its translation unit: the product's unless the build names another.
#include "util/version.h"

#ifndef KESTRUN_VERSION_TEXT
#define KESTRUN_VERSION_TEXT "0.2.1"
#endif

namespace kestrun {
constinit const std::string_view VERSION = KESTRUN_VERSION_TEXT;
}  // namespace kestrun
