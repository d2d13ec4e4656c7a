// A program's command-line arguments as UTF-8 texts, for the entry points.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrun {

struct Args {
  // The arguments after the program path; one that is not valid Unicode is converted lossily.
  std::vector<std::string> texts;
  // The 1-based position of the first argument that is not valid Unicode; 0 when all are.
  std::size_t bad = 0;

  // "argument {bad} is not valid Unicode: {its text, quoted}", when one is not.
  std::string bad_message() const;
};

Args utf8_args(int argc, char** argv);
#ifdef _WIN32
// The UTF-16 arguments of a wide entry point.
Args utf8_args(int argc, wchar_t** argv);
#endif

}  // namespace kestrun

// A program's entry point taking its arguments as `argc` and `argv`: the wide one on Windows,
// whose arguments are UTF-16, the narrow one elsewhere. Both go through utf8_args.
#ifdef _WIN32
#define KESTRUN_ENTRY_POINT int wmain(int argc, wchar_t** argv)
#else
#define KESTRUN_ENTRY_POINT int main(int argc, char** argv)
#endif
