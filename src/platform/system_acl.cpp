// The Acl the Windows platform uses; alone in its file so that a test program can link another
// in its place.
#include "platform/acl.h"

namespace kestrun::platform {

Acl& system_acl() { return native_acl(); }

}  // namespace kestrun::platform
