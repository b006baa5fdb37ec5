/*
 * Turns a comma-separated filter text into directives and decides from them whether an event is
 * logged. Parsing reads the text piece by piece and hands each directive to add, which keeps one
 * entry per target, ordered by falling target length. The admission test relies on that order: it
 * stops at the first entry whose target begins the event's target.
 */
#include "logging/level_filter.hpp"

#include <algorithm>
#include <optional>

namespace vorn::logging {

namespace {

// Lies below the level numbers, so the `<=` test in admits fails for each level.
constexpr int kOff = -1;

std::string_view trim(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The four-iterator std::equal also compares lengths, so "warning" does not match "warn". Only
// ASCII letters are folded, whatever the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<int> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", kOff},
      {"error", static_cast<int>(log::Level::Error)},
      {"warn", static_cast<int>(log::Level::Warn)},
      {"info", static_cast<int>(log::Level::Info)},
      {"debug", static_cast<int>(log::Level::Debug)},
      {"trace", static_cast<int>(log::Level::Trace)},
  };
  for (const auto& [text, level] : kNames) {
    if (equals_ignoring_case(name, text)) return level;
  }
  return std::nullopt;
}

}  // namespace

Result<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  std::string_view rest = text;
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) takes the whole rest, and the loop ends after this piece.
    std::string_view directive = trim(rest.substr(0, comma));
    if (!directive.empty()) {
      std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(directive)) {
          filter.add({"", *level});
        } else {
          // A lone word that is no level name counts as a target: "info,vorn" gives {"", Info} and
          // {"vorn", Trace}.
          filter.add({std::string(directive), static_cast<int>(log::Level::Trace)});
        }
      } else {
        std::string_view target = trim(directive.substr(0, eq));
        std::string_view level_text = trim(directive.substr(eq + 1));
        if (target.empty()) return make_error("no target before '=' in '" + std::string(directive) + "'");
        if (level_text.find('=') != std::string_view::npos) {
          return make_error("more than one '=' in '" + std::string(directive) + "'");
        }
        auto level = parse_level(level_text);
        if (!level) return make_error("'" + std::string(level_text) + "' is no level name");
        filter.add({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty())
    return make_error("the filter '" + std::string(text) + "' has no directive");
  return filter;
}

LevelFilter LevelFilter::parse_or_info(std::string_view text) {
  auto parsed = parse(text);
  if (parsed) return std::move(parsed).value();
  // "info" always parses, as a bare level name, so value() has a result here.
  return std::move(parse("info")).value();
}

void LevelFilter::add(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  // Replacing in place lets the later directive win without a second entry: "info,debug" leaves
  // only {"", Debug}.
  if (same != directives_.end()) {
    same->max_level = directive.max_level;
    return;
  }
  // Keep the longest target first so that the first match is the most specific one.
  auto pos = std::find_if(directives_.begin(), directives_.end(),
                          [&](const Directive& d) { return d.target.size() < directive.target.size(); });
  directives_.insert(pos, std::move(directive));
}

bool LevelFilter::admits(log::Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    // The first match decides even when it refuses: with "info,vorn=off" an Error event of "vorn"
    // is dropped. The empty target begins every name and stands last, as the fallback.
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.max_level;
  }
  return false;
}

}  // namespace vorn::logging
