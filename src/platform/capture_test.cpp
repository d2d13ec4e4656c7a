// What a child's bytes become as text: valid UTF-8 lines as they are, others in the console's
// code page (850 here, the German till's, from its table), and PowerShell's CLIXML errors read
// from such bytes; the capture thread's stop over a pipe the test plays.
#include "platform/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/os.h"
#include "platform/powershell.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

// Code page 850 (DOS Latin 1, the OEM code page of German, French, Spanish ... Windows): the
// characters of bytes 80 to FF, as the code page's published table gives them.
constexpr std::array<char16_t, 128> CP850 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

std::string from_cp850(std::string_view bytes) {
  std::u16string units;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    units += b < 0x80 ? static_cast<char16_t>(b) : CP850[b - 0x80];
  }
  return utf16_to_utf8(units);
}

TEST(ConsoleText, Utf8LinesAsTheyAreEveryOtherLineFromTheCodePage) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    int decoded;  // lines handed to the code page
  } cases[] = {
      {"nothing", "", "", 0},
      {"ASCII reads the same either way", "Access is denied.\r\n", "Access is denied.\r\n", 0},
      // shutdown or tasklist on a German till: "ü" is 81, "ö" 94, "ß" E1 in code page 850.
      {"a German tool's line", "Zugriff verweigert: Die Datei ist ung\x81ltig.\r\n",
       "Zugriff verweigert: Die Datei ist ung\u00fcltig.\r\n", 1},
      {"the last line without its line end",
       "Gr\x94\xe1"
       "e",
       "Gr\u00f6\u00dfe", 1},
      // uv writes UTF-8, and so does a script that sets [Console]::OutputEncoding.
      {"a UTF-8 program's line", "Resolved 3 packages \u2714 K\u00e4sse\n",
       "Resolved 3 packages \u2714 K\u00e4sse\n", 0},
      // Each line on its own: a UTF-8 program's lines around one of a tool it started.
      {"lines of both",
       "Building K\u00e4sse\r\nFehler: Zugriff verweigert (\x8Enderung)\r\n\u00dcbersprungen\r\n",
       "Building K\u00e4sse\r\nFehler: Zugriff verweigert (\u00c4nderung)\r\n\u00dcbersprungen\r\n",
       1},
      {"box drawing", "\xda\xc4\xc4\xbf\n\xb3 \xb3\n", "\u250c\u2500\u2500\u2510\n\u2502 \u2502\n",
       2},
      // The one case read wrongly: code page 850's "├╝" is the UTF-8 of "ü" and reads as that.
      // Text does not hold a box drawing character followed at once by an accented letter.
      {"code page bytes that are UTF-8", "\xc3\xbc\n", "\u00fc\n", 0},
  };
  for (const auto& c : cases) {
    int decoded = 0;
    const std::string text = console_text(c.bytes, [&](std::string_view line) {
      ++decoded;
      return from_cp850(line);
    });
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(decoded, c.decoded) << c.name;
  }
}

// What Windows PowerShell 5.1 writes to redirected error output on a German till, in code page
// 850: a failed shortcut save.
TEST(ConsoleText, PowerShellsErrorsFromCodePageBytes) {
  const std::string stderr_bytes =
      "#< CLIXML\r\n"
      "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
      "<S S=\"Error\">Ausnahme beim Aufrufen von \"Save\" mit 0 Argument(en):  \"Die "
      "Verkn\x81pfung "
      "\"C:\\ProgramData\\Orvanta\\deploy\\shortcuts\\Kasse Gr\x94\xe1"
      "e 1.lnk\" kann nicht "
      "gespeichert werden.\"_x000D__x000A_</S>"
      "<S S=\"Error\">In Zeile:8 Zeichen:1_x000D__x000A_</S>"
      "<S S=\"Error\">+ $s.Save()_x000D__x000A_</S>"
      "<S S=\"Error\">+ ~~~~~~~~~_x000D__x000A_</S>"
      "<S S=\"Error\">    + CategoryInfo          : NotSpecified: (:) [], "
      "MethodInvocationException_x000D__x000A_</S>"
      "<S S=\"Error\">    + FullyQualifiedErrorId : ComMethodTargetInvocation_x000D__x000A_</S>"
      "<S S=\"Error\"> _x000D__x000A_</S></Objs>";
  const std::string text = console_text(stderr_bytes, from_cp850);
  EXPECT_EQ(clixml_errors(text),
            "Ausnahme beim Aufrufen von \"Save\" mit 0 Argument(en):  \"Die Verkn\u00fcpfung "
            "\"C:\\ProgramData\\Orvanta\\deploy\\shortcuts\\Kasse Gr\u00f6\u00dfe 1.lnk\" kann "
            "nicht gespeichert werden.\"");
}

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A pipe the test plays: the bytes it holds, whether every write end is closed, a writer that
// never pauses, and a first read that the test holds back before it reads (a thread the system
// did not run).
struct PlayedPipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::string held;
  bool closed = false;
  bool flood = false;
  bool hold_first = false;
  int reads = 0;

  void write(std::string_view bytes, bool wake = true) {
    std::lock_guard guard(mutex);
    held += bytes;
    if (wake) changed.notify_all();
  }
  void close() {
    std::lock_guard guard(mutex);
    closed = true;
    changed.notify_all();
  }
  void let_first_go() {
    std::lock_guard guard(mutex);
    hold_first = false;
    changed.notify_all();
  }
};

Capture::ReadSome read_played(std::shared_ptr<PlayedPipe> pipe) {
  return [pipe](char* buffer, std::size_t size, std::chrono::milliseconds wait) {
    std::unique_lock guard(pipe->mutex);
    if (pipe->reads++ == 0 && pipe->hold_first) {
      pipe->changed.wait_for(guard, 30s, [&] { return !pipe->hold_first; });
    }
    if (pipe->flood) {
      guard.unlock();
      std::this_thread::sleep_for(100us);
      const std::size_t n = std::min<std::size_t>(size, 4096);
      std::fill(buffer, buffer + n, 'f');
      return static_cast<std::ptrdiff_t>(n);
    }
    pipe->changed.wait_for(guard, wait, [&] { return !pipe->held.empty() || pipe->closed; });
    if (!pipe->held.empty()) {
      const std::size_t n = std::min(size, pipe->held.size());
      std::copy_n(pipe->held.begin(), n, buffer);
      pipe->held.erase(0, n);
      return static_cast<std::ptrdiff_t>(n);
    }
    return pipe->closed ? std::ptrdiff_t{0} : Capture::NOTHING_YET;
  };
}

// Whoever holds the pipe's write end, the capture hands back its text by its stop time: at the
// end of the pipe at once, else at the stop with what the pipe held by then; a writer that never
// pauses is cut too.
TEST(Capture, EndsAtThePipesEndOrAtItsStopTime) {
  struct Case {
    const char* name;
    std::string written;
    bool closed;
    std::chrono::milliseconds stop_in;
    std::string text;
  } cases[] = {
      {"a pipe that ends", "line 1\nline 2\n", true, 60s, "line 1\nline 2\n"},
      {"a pipe held open", "started\n", false, 300ms, "started\n"},
      {"a pipe held open, stopped at once", "", false, 0ms, ""},
  };
  for (const auto& c : cases) {
    auto pipe = std::make_shared<PlayedPipe>();
    Capture capture(read_played(pipe));
    pipe->write(c.written);
    if (c.closed) pipe->close();
    const auto start = steady_clock::now();
    EXPECT_EQ(capture.join_by(start + c.stop_in), c.text) << c.name;
    EXPECT_LT(steady_clock::now() - start, 30s) << c.name;
  }

  auto flood = std::make_shared<PlayedPipe>();
  flood->flood = true;
  Capture capture(read_played(flood));
  const auto start = steady_clock::now();
  const std::string text = capture.join_by(start + 200ms);
  EXPECT_LT(steady_clock::now() - start, 30s) << "a writer that never pauses";
  EXPECT_FALSE(text.empty());
}

// The capture's thread got no time until after its stop (a loaded machine): what the pipe held
// at that moment is still read, though no wait for more is made.
TEST(Capture, WhatThePipeHoldsAtTheStopIsRead) {
  auto pipe = std::make_shared<PlayedPipe>();
  pipe->hold_first = true;
  Capture capture(read_played(pipe));
  pipe->write("the last line\n", false);
  std::jthread later([&] {
    std::this_thread::sleep_for(200ms);
    pipe->let_first_go();
  });
  EXPECT_EQ(capture.join_by(steady_clock::now() - 1s), "the last line\n");
}

// A capture dropped while its pipe is held open (a runner that returns early) ends its thread
// with it: nothing reads the pipe afterwards.
TEST(Capture, ItsThreadEndsWithIt) {
  auto pipe = std::make_shared<PlayedPipe>();
  const auto start = steady_clock::now();
  { Capture capture(read_played(pipe)); }
  EXPECT_LT(steady_clock::now() - start, 30s);
  int reads = 0;
  {
    std::lock_guard guard(pipe->mutex);
    reads = pipe->reads;
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard guard(pipe->mutex);
  EXPECT_EQ(pipe->reads, reads);
  EXPECT_EQ(pipe.use_count(), 1) << "the reader was let go of";
}

#ifdef _WIN32
// The system's own table of code page 850 (Wine has it) is the published one, byte for byte.
TEST(CodePage, TheSystemsTableOf850) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(os::from_code_page(byte, 850), from_cp850(byte)) << std::hex << b;
  }
  EXPECT_EQ(os::from_code_page("Ger\x84t \x81"
                               "ber",
                               850),
            "Ger\u00e4t \u00fcber");
  EXPECT_EQ(os::from_code_page("ung\x81ltig", 65001), "ung\uFFFDltig");
  EXPECT_EQ(os::from_code_page("", 850), "");
  // Some code page, never UTF-8 itself: a line that is not UTF-8 is read in it.
  const unsigned code_page = os::console_code_page();
  EXPECT_NE(code_page, 65001u);
  EXPECT_NE(code_page, 0u);
}
#else
// The host build has no code pages: a line that is not UTF-8 keeps U+FFFD for what is invalid.
TEST(CodePage, NoneOnTheHost) {
  EXPECT_EQ(os::console_code_page(), 0u);
  EXPECT_EQ(child_text("ung\x81ltig\nK\u00e4sse\n"), "ung\uFFFDltig\nK\u00e4sse\n");
}
#endif

}  // namespace
}  // namespace kestrun::platform
