// The line editor the shell reads typed lines with when standard input and output are a terminal: moving
// within the line, editing it and recalling earlier lines with the arrow keys, Home and End, as a Windows
// console gives them to the shell there. On Linux it is libedit with an in-memory history; on Windows the
// console does this itself and there is no editor of ours.
#pragma once

#include <memory>

#include "line_reader.hpp"  // relative: the Windows check compiles this without the include path

namespace vorn::cli {

// An editor on the process's terminal, or nothing when standard input or output is no terminal (lines are
// then read as they come) or when the platform's console edits lines itself.
std::unique_ptr<LineReader> open_terminal_line_editor();

}  // namespace vorn::cli
