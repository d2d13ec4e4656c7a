// Writing and reading whole files in tests, with gtest failures instead of error paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/file.h"

namespace kestrun::testing_files {

inline void write(const std::filesystem::path& file, std::string_view bytes) {
  auto out = File::create(file);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(out->write_all(bytes));
}

// The same, making the file's folders first.
inline void put(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  write(file, bytes);
}

// The file's bytes, or "<the error>" when it cannot be read.
inline std::string read(const std::filesystem::path& file) {
  auto text = read_file(file);
  return text ? *text : "<" + text.error().text + ">";
}

}  // namespace kestrun::testing_files
