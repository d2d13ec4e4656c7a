// The one translation unit that compiles toml++'s implementation; every other file includes its
// declarations only (the build sets TOML_HEADER_ONLY=0).
#define TOML_IMPLEMENTATION
#include "gateway/toml.h"
