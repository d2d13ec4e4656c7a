// The remembered manifest time: missing, saved and read back, and a damaged file.
#include "state/accepted.h"

#include <gtest/gtest.h>

#include "files/file_ops.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::state {
namespace {

using testing_files::read;
using testing_files::write;

// Both tests go through the real file operations in a temporary folder, so the bytes on disk are
// checked along with the returned values. The first follows one file from absent to written to
// overwritten; the second feeds hand-written damaged texts to the loader and compares the whole
// error message.
TEST(Accepted, MissingIsNothingAndASavedTimeReadsBack) {
  TempDir dir;
  const auto file = dir.path() / "accepted.json";
  EXPECT_EQ(load_accepted(files::real_file_ops(), file).value(), std::nullopt);
  ASSERT_TRUE(save_accepted(files::real_file_ops(), file, "2026-12-01T10:00:00Z"));
  EXPECT_EQ(read(file), "{\n  \"generated_at\": \"2026-12-01T10:00:00Z\"\n}\n");
  // The file exists by now, so this save covers replacing an earlier time.
  ASSERT_TRUE(save_accepted(files::real_file_ops(), file, "2026-12-02T10:00:00Z"));
  EXPECT_EQ(load_accepted(files::real_file_ops(), file).value(), "2026-12-02T10:00:00Z");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "accepted.json.tmp"));
}

TEST(Accepted, ADamagedFileIsRefusedWithWhatToDo) {
  TempDir dir;
  const auto file = dir.path() / "accepted.json";
  const std::string advice =
      "; it holds the time of the last signed manifest this till "
      "accepted: delete it to accept the current one";
  // The last text is valid JSON with a good time: its 64 arrays inside the outer object make 65
  // levels, one past the limit, so depth alone refuses it.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"generated_at\": \"2026", "not JSON"},
      {"[]", "no \"generated_at\" text in it"},
      {"{\"generated_at\": 5}", "no \"generated_at\" text in it"},
      {"{\"generated_at\": \"\xff\"}", "not UTF-8"},
      {"{\"generated_at\": \"2026-12-01T10:00:00Z\", \"x\": " + std::string(64, '[') +
           std::string(64, ']') + "}",
       "nested deeper than 64 levels"},
  };
  for (const auto& [text, reason] : cases) {
    write(file, text);
    auto loaded = load_accepted(files::real_file_ops(), file);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error(), display(file) + ": " + reason + advice);
  }
}

}  // namespace
}  // namespace kestrun::state
