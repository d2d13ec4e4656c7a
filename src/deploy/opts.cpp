// The defaults of Opts that are build settings.
#include "deploy/opts.h"

#include "build_settings.h"

namespace kestrun {

Opts::Opts() : manifest(settings::DEFAULT_MANIFEST), zvt_password(settings::DEFAULT_ZVT_PASSWORD) {}

}  // namespace kestrun
