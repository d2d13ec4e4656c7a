// The application manifest the programs carry, read from their resources as the system reads it
// when it starts them.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

namespace kestrun {
namespace {

namespace fs = std::filesystem;

// The manifest resource (type RT_MANIFEST, id CREATEPROCESS_MANIFEST_RESOURCE_ID) of a program;
// empty when it has none.
std::string manifest_of(const fs::path& program) {
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = LoadResource(module, found)) {
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

TEST(AppManifest, TheProgramsTakeLongPathsAndRunAsStarted) {
  for (const char* name : {"kestrun.exe", "kestrun_crash.exe", "kestrun_wine.exe"}) {
    SCOPED_TRACE(name);
    const std::string text = manifest_of(fs::path(KESTRUN_BINARY_DIR) / "src" / name);
    ASSERT_FALSE(text.empty()) << "no manifest resource";
    EXPECT_NE(text.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos);
    EXPECT_NE(text.find(R"(http://schemas.microsoft.com/SMI/2016/WindowsSettings)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(<requestedExecutionLevel level="asInvoker")"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrun
