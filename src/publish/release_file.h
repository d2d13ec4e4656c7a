// What a till finds in the file of a release: the checks `add` makes of the file it adds and
// `check --base` of every file uploaded, one place for both.
#pragma once

#include <string_view>

#include "manifest/manifest.h"
#include "publish/uv_project.h"

namespace kestrun::publish {

// Whether the manifest has the application whose shortcuts start uvw.exe, so that its uv
// archive must hold uvw.exe.
bool starts_uvw(const manifest::Manifest& m);

// What a till would find wrong in `bytes`, the file of a release of `component` (a component,
// or DEPLOYER for kestrun's own) at `version`, before it installs it or when it starts it: for
// kestrun and the gateway a Windows program ("MZ"), kestrun's stating `version` in its version
// resource when it has one (none is named among what was not checked); for uv the programs it
// runs (uv.exe, uvw.exe where `uvw`; uvx.exe never); for an application a ZIP the till's reader
// takes whole, read as kestrun's uv runs read it (judge_app_release). Nothing for a name that is
// no component.
AppFindings release_file_problems(std::string_view component, std::string_view version,
                                  std::string_view bytes, bool uvw);

}  // namespace kestrun::publish
