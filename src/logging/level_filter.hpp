#pragma once
// The level filter of the server's log: which events are formatted and queued at all.
//
// Text form: a comma-separated list of directives. A directive is a level name (trace, debug, info, warn,
// error or off, any letter case) that applies to every target, or "target=level", which applies to events
// whose target begins with `target`; a target name alone admits every level of that target. An event passes
// when the most specific matching directive (the longest target; a bare level is the least specific) admits
// its level; an event that no directive matches is dropped. Of two directives for the same target the later
// one wins. Blanks around directives and around "=" are ignored.
//
// A LevelFilter is an immutable value; FilterHandle (filter_handle.hpp) swaps filters at run time.
#include <string>
#include <string_view>
#include <vector>

#include "types/log_event.hpp"
#include "types/status.hpp"

namespace vorn::logging {

class LevelFilter {
 public:
  // Fails for a level name that is no level (after "="), an empty target before "=", a directive with two
  // "=", and a text without any directive (empty or only commas and blanks).
  static Result<LevelFilter> parse(std::string_view text);
  // The parsed filter, or the filter "info" when the text does not parse.
  static LevelFilter parse_or_info(std::string_view text);

  bool admits(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // the most verbose admitted level as an int of log::Level; -1 for "off"
  };
  void add(Directive directive);

  std::vector<Directive> directives_;  // longest target first
};

}  // namespace vorn::logging
