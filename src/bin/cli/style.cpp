/*
 * Wraps text in ANSI escape sequences and decides, per stream, whether that should happen. The two
 * exported functions share no state: the caller asks colours_enabled once it knows the stream and
 * hands the answer to paint as a flag.
 */
#include "cli/style.hpp"

namespace vorn::cli {
namespace {

std::string_view style_codes(Style style) {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::Bold:
      return "1";
    case Style::Green:
      return "32";
    case Style::Yellow:
      return "33";
    case Style::Blue:
      return "34";
    case Style::Red:
      return "31";
    case Style::BrightBlue:
      return "94";
    case Style::BoldCyan:
      return "1;36";
    case Style::BoldGreen:
      return "1;32";
    case Style::BoldBrightGreen:
      return "1;92";
    case Style::BoldRed:
      return "1;31";
    case Style::Grey:
      return "38;2;100;100;100";
  }
  return "";
}

}  // namespace

bool colours_enabled(const Environment& environment, bool stream_is_terminal) {
  // A variable that is set but empty also forces colours, since only "0" is excluded.
  if (const auto force = environment("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (environment("NO_COLOR")) return false;
  const auto clicolor = environment("CLICOLOR");
  return (!clicolor || *clicolor != "0") && stream_is_terminal;
}

std::string paint(std::string_view text, Style style, bool colours) {
  const std::string_view codes = style_codes(style);
  // Without codes the sequence would be a bare reset, so Plain leaves the text untouched.
  if (!colours || codes.empty()) return std::string(text);
  std::string painted = "\x1b[";
  painted.append(codes).append("m").append(text).append("\x1b[0m");
  return painted;
}

}  // namespace vorn::cli
