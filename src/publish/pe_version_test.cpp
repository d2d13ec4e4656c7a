// The version resource read from hand-made programs, damaged ones and cut ones, and on Windows
// from kestrun's own programs as the build made them.
#include "publish/pe_version.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/pe_maker.h"

namespace kestrun::publish {
namespace {

using kestrun::testing::make_pe;

TEST(PeVersion, TheProductVersionOfTheVersionResource) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {make_pe("0.2.1"), "0.2.1"},
      {make_pe("0.2.2+next"), "0.2.2+next"},
      {make_pe(std::nullopt), std::nullopt},
      {kestrun::testing::make_pe_counting_bytes("1.4.0-rc1"), "1.4.0-rc1"},
  };
  for (const auto& [bytes, want] : cases) {
    auto got = pe_product_version(bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
  }
}

TEST(PeVersion, WhatIsNoProgramOrADamagedResourceIsRefused) {
  EXPECT_EQ(pe_product_version("#!/bin/sh\n").error(),
            "not a Windows program (it does not start with \"MZ\")");
  EXPECT_EQ(pe_product_version("MZ kestrun").error(), "not a Windows program (no PE header)");
  std::string pe = make_pe("0.2.1");
  // The resource section said to be larger than the file holds.
  std::string lying = pe;
  lying[0x44 + 20 + 112 + 20 + 2] = 0x7f;
  EXPECT_TRUE(pe_product_version(lying).error().starts_with("the version resource is damaged: "))
      << pe_product_version(lying).error();
  // A directory entry leading back to the root: the tree is walked no deeper than it can be.
  std::string looping = pe;
  looping[0x200 + 24 + 20] = 0;
  auto looped = pe_product_version(looping);
  EXPECT_FALSE(looped);
  // Cut anywhere: an error or nothing, never a read past the end (the sanitizers watch).
  for (std::size_t n = 0; n < pe.size(); ++n) {
    auto cut = pe_product_version(std::string_view(pe).substr(0, n));
    if (cut) {
      EXPECT_NE(*cut, std::optional<std::string>("0.2.1")) << n;
    }
  }
}

#ifdef _WIN32
TEST(PeVersion, KestrunsProgramsStateTheirVersion) {
  const std::string built = std::string(KESTRUN_BINARY_DIR) + "/src/";
  for (const auto& [program, version] :
       {std::pair{"kestrun.exe", "0.2.1"}, std::pair{"kestrun_next.exe", "0.2.2+next"}}) {
    auto got = pe_product_version(testing_files::read(built + program));
    ASSERT_TRUE(got) << program << ": " << got.error();
    EXPECT_EQ(*got, std::optional<std::string>(version)) << program;
  }
}
#endif

}  // namespace
}  // namespace kestrun::publish
