// Text styles of the shell, written as ANSI escape sequences when colours are on.
#pragma once

#include <string>
#include <string_view>

#include "cli/environment.hpp"

namespace vorn::cli {

enum class Style {
  Plain,
  Bold,
  Green,
  Yellow,
  Blue,
  Red,
  BrightBlue,
  BoldCyan,
  BoldGreen,
  BoldBrightGreen,
  BoldRed,
  Grey,
};

// The usual switches for one stream: CLICOLOR_FORCE set to anything but "0" forces colours; otherwise
// NO_COLOR set turns them off; otherwise they are on when CLICOLOR is not "0" and the stream is a terminal.
bool colours_enabled(const Environment& environment, bool stream_is_terminal);

// The text in the style, or the bare text when colours are off or the style is Plain.
std::string paint(std::string_view text, Style style, bool colours);

}  // namespace vorn::cli
