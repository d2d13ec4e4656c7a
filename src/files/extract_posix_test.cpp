// extract on archives that other tools make at test time from larger files than the committed
// fixtures hold: entries whose compressed data spans many reads, with and without ZIP64 fields
// and data descriptors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "files/extract.h"
#include "testing/temp_dir.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;

// Writes a tree of one incompressible and one compressible file, has three outside tools pack it,
// and extracts each archive with the real file operations. The results are compared byte for byte
// with the strings still in memory. The tools are run through the shell, so they must be installed
// where the test runs.
std::string read_bytes(const fs::path& path) {
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  return ss.str();
}

TEST(ExtractWithTools, LargeEntriesFromZipfileZipAndBsdtar) {
  TempDir dir;
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub");
  std::mt19937_64 rng(7);
  // Random bytes hardly shrink, so the compressed data stays near 1,500,000 bytes. That is more
  // than five of extract's 262,144-byte pieces, so one entry takes at least six writes.
  std::string noise(1500000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 3000000) text += "line " + std::to_string(rng() % 1000) + " of text\n";
  std::ofstream(tree / "noise.bin", std::ios::binary) << noise;
  std::ofstream(tree / "sub" / "text.txt", std::ios::binary) << text;

  const std::string t = "'" + tree.string() + "'";
  const std::pair<std::string, std::string> makers[] = {
      {"zipfile zip64",
       "/usr/bin/python3 -c 'import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
       "  for n in (\"noise.bin\", \"sub/text.txt\"):\n"
       "    with open(sys.argv[2] + \"/\" + n, \"rb\") as f, z.open(n, \"w\", force_zip64=True) as "
       "o:\n"
       "      o.write(f.read())' OUT " +
           t},
      {"zip streamed", "cd " + t + " && zip -q -r -fz - . | cat > OUT"},
      {"bsdtar", "bsdtar -a -cf OUT -C " + t + " noise.bin sub"},
  };
  for (const auto& [what, command] : makers) {
    SCOPED_TRACE(what);
    fs::path archive = dir.path() / "a.zip";
    fs::remove(archive);
    std::string cmd = command;
    // Each command holds the word OUT where the archive's path belongs; the path is quoted for the
    // shell.
    cmd.replace(cmd.find("OUT"), 3, "'" + archive.string() + "'");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::path out = dir.path() / "out";
    fs::remove_all(out);
    auto got = extract(real_file_ops(), archive, out);
    ASSERT_TRUE(got) << got.error();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of bytes on a mismatch.
    EXPECT_TRUE(read_bytes(out / "noise.bin") == noise);
    EXPECT_TRUE(read_bytes(out / "sub" / "text.txt") == text);
  }
}

}  // namespace
}  // namespace kestrun::files
