// Writing to the operator: standard output for reports, standard error for messages.
#pragma once

#include <string_view>

namespace kestrun {

// Writes UTF-8 text as it is. On a Windows console the text is shown as Unicode whatever the
// console's code page; into a pipe or file the bytes go unchanged.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Whether standard error is an interactive console (not a pipe, a file or nothing).
bool stderr_is_console();

// One message line to the operator: "kestrun: {}" and a newline on standard error, the
// message's control characters written as escapes (escape_controls), so that it stays one line
// and no text from outside in it steers the console.
void say(std::string_view message);

}  // namespace kestrun
