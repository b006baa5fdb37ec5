#pragma once

#include <string>
#include <string_view>

namespace vorn::sql {

// A name as the statement messages show it: between single quotes ("Table 'items' created.").
inline std::string in_quotes(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('\'');
  quoted.append(name);
  quoted.push_back('\'');
  return quoted;
}

}  // namespace vorn::sql
