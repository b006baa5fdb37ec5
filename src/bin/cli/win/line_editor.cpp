#ifdef _WIN32
#include "../line_editor.hpp"

namespace vorn::cli {

// The console's own line input edits lines and keeps a history; lines are read as they come.
std::unique_ptr<LineReader> open_terminal_line_editor() { return nullptr; }

}  // namespace vorn::cli
#endif
