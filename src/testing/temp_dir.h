// A fresh folder for one test, removed with everything in it when dropped.
#pragma once

#include <filesystem>

#include "util/text.h"

namespace kestrun {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrun
