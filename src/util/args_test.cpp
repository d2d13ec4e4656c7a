// The entry points' arguments: UTF-8 texts, and where the first one that is not valid Unicode is.
#include "util/args.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

TEST(Args, SkipsTheProgramAndNamesTheFirstArgumentThatIsNotValidUnicode) {
  char program[] = "kestrun";
  char good[] = "--site=caf\xc3\xa9";
  char bad[] = "--terminal=\xff";
  char worse[] = "\xc3";
  char* argv[] = {program, good, bad, worse, nullptr};
  Args args = utf8_args(4, argv);
  ASSERT_EQ(args.texts.size(), 3u);
  EXPECT_EQ(args.texts[0], "--site=caf\xc3\xa9");
  EXPECT_TRUE(args.texts[1].starts_with("--terminal=")) << args.texts[1];
  EXPECT_NE(args.texts[1], bad);  // converted, so that it can be shown
  EXPECT_EQ(args.bad, 2u);
  EXPECT_TRUE(args.bad_message().starts_with("argument 2 is not valid Unicode: "))
      << args.bad_message();

  char* valid[] = {program, good, nullptr};
  EXPECT_EQ(utf8_args(2, valid).bad, 0u);
  EXPECT_EQ(utf8_args(2, valid).bad_message(), "");
  EXPECT_TRUE(utf8_args(1, valid).texts.empty());
}

}  // namespace
}  // namespace kestrun
