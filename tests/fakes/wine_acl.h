// The Acl of the test programs that run in the end-to-end tests' tills (kestrun_wine, the other
// test builds of kestrun, platform_probe), which each hands to its Windows platform: in the
// Windows build the Wine till's (wine_acl.cpp), in the host build, which has no Wine till, the
// system's own. kestrun.exe never has it.
#pragma once

#include "platform/acl.h"

namespace kestrun::platform {

#ifdef _WIN32
Acl& test_till_acl();
#else
inline Acl& test_till_acl() { return native_acl(); }
#endif

}  // namespace kestrun::platform
