// A publisher's folder in the in-memory files for the whole-run tests (the adversary's and the
// power cut's): the releases offered, made once, and a manifest that names them with the command
// line that reads it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/mem_file_ops.h"
#include "testing/zip_maker.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::testing_model {

// The releases of the four components the scenarios publish.
struct ModelReleases {
  std::string uv = files::make_zip({{.name = "uv-x86_64/uv.exe", .data = "uv 0.5.0"},
                                    {.name = "uv-x86_64/uvw.exe", .data = "uvw 0.5.0"}});
  std::string gateway = "gateway 2.0.0";
  std::string pos_old =
      files::make_zip({{.name = "pyproject.toml", .data = "[project]\nversion = \"1.3\""},
                       {.name = "pos/__init__.py", .data = "code 1.3"}});
  std::string pos =
      files::make_zip({{.name = "pyproject.toml", .data = "[project]\nversion = \"1.4\""},
                       {.name = "pos/__init__.py", .data = "code 1.4"},
                       {.name = "config.py", .data = "config 1.4"}});
  std::string bridge =
      files::make_zip({{.name = "pyproject.toml", .data = "[project]\nname = \"bridge\""},
                       {.name = "bridge.py", .data = "bridge 0.9"}});
};

// A manifest entry for `bytes` published as `file`, with their size when `sized`.
inline nlohmann::json model_artifact(const std::string& version, const std::string& file,
                                     const std::string& bytes, bool sized) {
  nlohmann::json a = {{"version", version}, {"url", file}, {"sha256", sha256_hex(bytes)}};
  if (sized) a["size"] = bytes.size();
  return a;
}

// The manifest in the publisher's folder `folder` and the command line that reads it; kestrun
// 0.2.1 as the deployer, no component until published.
struct ModelManifest {
  std::filesystem::path folder;
  bool sized;  // whether the entries carry their size
  nlohmann::json manifest;
  std::vector<std::string> args;

  ModelManifest(std::filesystem::path publish_folder, bool with_sizes)
      : folder(std::move(publish_folder)), sized(with_sizes) {
    manifest = {{"schema", 1},
                {"generated_at", "2026-12-01T00:00:00Z"},
                {"deployer", model_artifact("0.2.1", "kestrun.exe", "same", sized)},
                {"components", nlohmann::json::object()}};
    // With "/" separators: artifact names resolve against the folder of a location only by "/".
    std::string location = display(folder / "manifest.json");
    std::ranges::replace(location, '\\', '/');
    args = {"--manifest", location};
  }

  // The file in the folder and its entry: the current release, or a previous one after it.
  void publish(files::MemFileOps& mem, const std::string& component, const std::string& version,
               const std::string& file, const std::string& bytes) {
    mem.put(folder / file, bytes);
    nlohmann::json& entry = manifest["components"][component];
    const nlohmann::json release = model_artifact(version, file, bytes, sized);
    if (entry.is_null()) {
      entry = release;
    } else {
      entry["previous"].push_back(release);
    }
  }
  // The four components at the releases' versions.
  void all_four(files::MemFileOps& mem, const ModelReleases& r) {
    publish(mem, "uv", "0.5.0", "uv-0.5.0.zip", r.uv);
    publish(mem, "gateway", "2.0.0", "payment_gateway.exe", r.gateway);
    publish(mem, "startup", "1.4.0", "pos-1.4.0.zip", r.pos);
    publish(mem, "bridge", "0.9.0", "bridge-0.9.0.zip", r.bridge);
  }
};

}  // namespace kestrun::testing_model
