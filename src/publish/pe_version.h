// The version a Windows program states of itself in its version resource, read from the file's
// bytes without running it, so that the publisher's tool can compare it on any host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace kestrun::publish {

// The "ProductVersion" text of the program's version resource (VS_VERSIONINFO, resource type 16:
// the first string table of its StringFileInfo that has one), the way Explorer's Properties show
// it. None when the program has no version resource or it names no product version. Refused:
// bytes that are not a PE program ("not a Windows program ..."), and a resource section or
// version block whose offsets or lengths lead outside the file or their parent ("the version
// resource is damaged: ...").
Result<std::optional<std::string>> pe_product_version(std::string_view bytes);

}  // namespace kestrun::publish
