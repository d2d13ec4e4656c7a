// TempDir: a unique folder under the system's temporary folder.
#include "testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "files/native.h"
#include "util/expected.h"

namespace kestrun {

// Makes a uniquely named directory on construction and deletes the whole tree on destruction.
// create_directory returns false for a name that already exists, so the loop draws another name
// rather than adopt a folder it did not make.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    auto name = "kestrun-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
    if (attempt > 100) invariant_broken("a temporary folder can be made");
  }
}

TempDir::~TempDir() {
  // The file code may still hold folders of this one (files/native.h).
  files::native::let_go_held();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kestrun
