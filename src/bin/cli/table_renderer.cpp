#include "cli/table_renderer.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "cli/text.hpp"

namespace vorn::cli {
namespace {

struct Border {
  std::string_view left, line, cross, right;
};
constexpr Border kTop{"┌", "─", "┬", "┐"};
constexpr Border kHeaderSeparator{"╞", "═", "╪", "╡"};
constexpr Border kRowSeparator{"├", "╌", "┼", "┤"};
constexpr Border kBottom{"└", "─", "┴", "┘"};
constexpr std::string_view kLeftBorder = "│";
constexpr std::string_view kRightBorder = "│";
constexpr std::string_view kColumnSeparator = "┆";

constexpr std::string_view kBoldCyan = "\x1b[1;36m";
constexpr std::string_view kReset = "\x1b[0m";

// Per column: a blank, the text, a blank and the separator or right border; plus the left border.
std::size_t frame_width(std::size_t columns) { return 3 * columns + 1; }

std::vector<std::string_view> cell_lines(const Cell& cell) {
  auto lines = split_lines(cell.text);
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::vector<std::size_t> natural_widths(const std::vector<const CellRow*>& all_rows, std::size_t columns) {
  std::vector<std::size_t> widths(columns, 0);
  for (const CellRow* row : all_rows) {
    for (std::size_t c = 0; c < row->size(); ++c) {
      for (std::string_view line : cell_lines((*row)[c]))
        widths[c] = std::max(widths[c], display_width(line));
    }
  }
  return widths;
}

// Narrows the columns to fit `max_width` by filling from the narrowest: columns narrower than an even share
// of what is left keep their width, the others share the rest evenly (never below one column).
std::vector<std::size_t> fit_widths(std::vector<std::size_t> widths, std::optional<std::size_t> max_width) {
  const std::size_t columns = widths.size();
  const std::size_t total =
      frame_width(columns) + std::accumulate(widths.begin(), widths.end(), std::size_t{0});
  if (!max_width || total <= *max_width || columns == 0) return widths;
  std::size_t remaining = *max_width > frame_width(columns) ? *max_width - frame_width(columns) : 0;
  remaining = std::max(remaining, columns);

  std::vector<std::size_t> order(columns);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
  for (std::size_t k = 0; k < columns; ++k) {
    const std::size_t left = columns - k;
    if (widths[order[k]] <= remaining / left) {
      remaining -= widths[order[k]];
      continue;
    }
    // Every column from here on is wider than the share; the leftmost of them get the odd columns.
    std::vector<std::size_t> wide(order.begin() + static_cast<std::ptrdiff_t>(k), order.end());
    std::sort(wide.begin(), wide.end());
    for (std::size_t i = 0; i < wide.size(); ++i)
      widths[wide[i]] = remaining / left + (i < remaining % left ? 1 : 0);
    break;
  }
  return widths;
}

void push_line(std::vector<std::string>& lines, std::string& current, std::size_t& current_width) {
  while (!current.empty() && current.back() == ' ') current.pop_back();
  lines.push_back(std::move(current));
  current.clear();
  current_width = 0;
}

// Breaks one line of cell text into lines of at most `width` columns, at blanks where it can.
std::vector<std::string> wrap_line(std::string_view line, std::size_t width) {
  if (display_width(line) <= width) return {std::string(line)};
  std::vector<std::string> lines;
  std::string current;
  std::size_t current_width = 0;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(start, end - start);
    const std::size_t word_width = display_width(word);
    start = end + 1;
    if (!current.empty()) {
      if (current_width + 1 + word_width <= width) {
        current.append(" ").append(word);
        current_width += 1 + word_width;
        continue;
      }
      push_line(lines, current, current_width);
    }
    if (word_width <= width) {
      current = word;
      current_width = word_width;
      continue;
    }
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t from = at;
      const auto c = decode_code_point(word, at);
      const std::size_t w = c ? code_point_width(*c) : 1;
      if (current_width + w > width && !current.empty()) push_line(lines, current, current_width);
      current.append(word.substr(from, at - from));
      current_width += w;
    }
  }
  if (!current.empty() || lines.empty()) push_line(lines, current, current_width);
  return lines;
}

std::vector<std::string> wrapped_cell(const Cell& cell, std::size_t width) {
  std::vector<std::string> lines;
  for (std::string_view line : cell_lines(cell)) {
    for (std::string& part : wrap_line(line, width)) lines.push_back(std::move(part));
  }
  return lines;
}

void draw_rule(std::string& out, const Border& border, const std::vector<std::size_t>& widths) {
  out.append(border.left);
  for (std::size_t c = 0; c < widths.size(); ++c) {
    for (std::size_t i = 0; i < widths[c] + 2; ++i) out.append(border.line);
    if (c + 1 < widths.size()) out.append(border.cross);
  }
  out.append(border.right).push_back('\n');
}

void draw_row(std::string& out, const CellRow& row, const std::vector<std::size_t>& widths) {
  static const Cell kEmpty;
  std::vector<std::vector<std::string>> cells;
  std::size_t height = 1;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    cells.push_back(wrapped_cell(c < row.size() ? row[c] : kEmpty, widths[c]));
    height = std::max(height, cells.back().size());
  }
  for (std::size_t line = 0; line < height; ++line) {
    out.append(kLeftBorder);
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const std::string text = line < cells[c].size() ? cells[c][line] : std::string();
      const bool styled = c < row.size() && row[c].bold_cyan && !text.empty();
      out.push_back(' ');
      if (styled) out.append(kBoldCyan);
      out.append(text);
      if (styled) out.append(kReset);
      const std::size_t used = display_width(text);
      out.append(widths[c] > used ? widths[c] - used : 0, ' ');
      out.push_back(' ');
      out.append(c + 1 < widths.size() ? kColumnSeparator : kRightBorder);
    }
    if (widths.empty()) out.append(kRightBorder);
    out.push_back('\n');
  }
}

}  // namespace

std::string render_table(const CellRow& header, const std::vector<CellRow>& rows,
                         std::optional<std::size_t> max_width) {
  std::vector<const CellRow*> all_rows{&header};
  std::size_t columns = header.size();
  for (const CellRow& row : rows) {
    all_rows.push_back(&row);
    columns = std::max(columns, row.size());
  }
  const std::vector<std::size_t> widths = fit_widths(natural_widths(all_rows, columns), max_width);

  std::string out;
  draw_rule(out, kTop, widths);
  draw_row(out, header, widths);
  draw_rule(out, kHeaderSeparator, widths);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) draw_rule(out, kRowSeparator, widths);
    draw_row(out, rows[r], widths);
  }
  draw_rule(out, kBottom, widths);
  out.pop_back();  // the caller ends the last line
  return out;
}

}  // namespace vorn::cli
