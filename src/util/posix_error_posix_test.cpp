// errno texts: the system's text with the code, and a text even for codes the system lacks.
#include "util/posix_error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace kestrun {
namespace {

TEST(PosixError, SystemTextAndCode) {
  EXPECT_EQ(posix_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(posix_error(EACCES), "Permission denied (os error 13)");
  std::string unknown = posix_error(99999);
  EXPECT_TRUE(unknown.ends_with(" (os error 99999)")) << unknown;
  EXPECT_GT(unknown.size(), std::string(" (os error 99999)").size()) << unknown;
}

}  // namespace
}  // namespace kestrun
