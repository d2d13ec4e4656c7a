// Fuzz target: any bytes as a ZIP archive. extract must not crash, must return only files
// inside the destination, and must leave nothing beside it; enclosed_name must never yield a
// path that climbs out.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/extract.h"
#include "files/zip.h"

namespace fs = std::filesystem;

namespace {

// Puts the same input through two checks: first the raw bytes as a name for enclosed_name, then as
// an archive file that extract unpacks. A broken rule ends in abort(), which the fuzzer reports as
// a crash of that input. Runs share one folder per process, and each run removes what it unpacked,
// so the next one starts from the same state.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "zip_fuzz: %s\n", what);
  std::abort();
}

const fs::path& root() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kestrun-fuzz-zip-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return d;
  }();
  return dir;
}

// Compares text and does not look at the disk. For the folder d/dest, the path d/dest/a/../../x
// normalizes to d/x, which is ../x seen from the folder, so it counts as outside.
bool inside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && !rel.is_absolute() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  if (auto name = kestrun::files::enclosed_name(bytes)) {
    if (name->has_root_path()) broken("enclosed name with a root");
    for (const auto& part : *name) {
      if (part == "..") broken("enclosed name climbs");
    }
  }

  const fs::path archive = root() / "in.zip";
  const fs::path outer = root() / "d";
  const fs::path dest = outer / "dest";
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  auto got = kestrun::files::extract(kestrun::files::real_file_ops(), archive, dest);
  if (got) {
    for (const fs::path& p : *got) {
      if (!inside(p, dest)) broken("a file outside the destination");
    }
  }
  for (const auto& e : fs::directory_iterator(root())) {
    auto name = e.path().filename();
    if (name != "in.zip" && name != "d") broken("something written beside the destination");
  }
  std::error_code ec;
  if (fs::exists(outer)) {
    for (const auto& e : fs::directory_iterator(outer)) {
      if (e.path().filename() != "dest") broken("something written beside the destination");
    }
  }
  // Files left here would still be in the destination when the next input is unpacked.
  fs::remove_all(outer, ec);
  return 0;
}
