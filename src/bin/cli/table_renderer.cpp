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

constexpr std::string_view kRecordRule = "─";
constexpr std::string_view kRecordSeparator = " | ";

constexpr std::string_view kBoldCyan = "\x1b[1;36m";
constexpr std::string_view kReset = "\x1b[0m";

using Widths = std::vector<std::size_t>;

// Per column: a blank, the text, a blank and the separator or right border; plus the left border.
std::size_t frame_width(std::size_t columns) { return 3 * columns + 1; }

std::size_t sum(const Widths& widths) {
  return std::accumulate(widths.begin(), widths.end(), std::size_t{0});
}

// A cell as drawn: its lines (at least one), each in its visible form.
struct DrawnCell {
  std::vector<std::string> lines;
  bool bold_cyan = false;
};
using DrawnRow = std::vector<DrawnCell>;

DrawnCell drawn_cell(const Cell& cell) {
  DrawnCell drawn{{}, cell.bold_cyan};
  for (std::string_view line : split_lines(cell.text)) drawn.lines.push_back(visible_text(line));
  if (drawn.lines.empty()) drawn.lines.emplace_back();
  return drawn;
}

DrawnRow drawn_row(const CellRow& row, std::size_t columns) {
  DrawnRow drawn;
  drawn.reserve(columns);
  for (std::size_t c = 0; c < columns; ++c) drawn.push_back(drawn_cell(c < row.size() ? row[c] : Cell{}));
  return drawn;
}

// The header and the rows as drawn, every row as long as the widest.
std::vector<DrawnRow> drawn_rows(const CellRow& header, const std::vector<CellRow>& rows) {
  std::size_t columns = header.size();
  for (const CellRow& row : rows) columns = std::max(columns, row.size());
  std::vector<DrawnRow> all;
  all.reserve(rows.size() + 1);
  all.push_back(drawn_row(header, columns));
  for (const CellRow& row : rows) all.push_back(drawn_row(row, columns));
  return all;
}

std::size_t cell_width(const DrawnCell& cell) {
  std::size_t width = 0;
  for (const std::string& line : cell.lines) width = std::max(width, display_width(line));
  return width;
}

Widths natural_widths(const std::vector<DrawnRow>& rows, std::size_t columns) {
  Widths widths(columns, 0);
  for (const DrawnRow& row : rows) {
    for (std::size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], cell_width(row[c]));
  }
  return widths;
}

// Every column at `level`, but not below its readable minimum nor above its natural width.
Widths widths_at_level(const Widths& natural, std::size_t level) {
  Widths widths(natural.size());
  for (std::size_t c = 0; c < natural.size(); ++c) {
    const std::size_t minimum = std::min(natural[c], kReadableColumnWidth);
    widths[c] = std::max(minimum, std::min(level, natural[c]));
  }
  return widths;
}

// Widths that fit `room` columns of text, shared by need: the highest common level that fits, then the
// columns left over one each to the columns that still lack the most. Nothing when the readable minimums
// alone do not fit.
std::optional<Widths> shared_widths(const Widths& natural, std::size_t room) {
  std::size_t level = kReadableColumnWidth;
  if (sum(widths_at_level(natural, level)) > room) return std::nullopt;
  while (level < room && sum(widths_at_level(natural, level + 1)) <= room) ++level;
  Widths widths = widths_at_level(natural, level);
  std::size_t spare = room - sum(widths);
  std::vector<std::size_t> order(natural.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return natural[a] - widths[a] > natural[b] - widths[b];
  });
  for (std::size_t c : order) {
    if (spare == 0) break;
    if (widths[c] < natural[c]) ++widths[c], --spare;
  }
  return widths;
}

void push_line(std::vector<std::string>& lines, std::string& current, std::size_t& current_width) {
  while (!current.empty() && current.back() == ' ') current.pop_back();
  lines.push_back(std::move(current));
  current.clear();
  current_width = 0;
}

// Appends a word longer than a whole line, breaking it between grapheme clusters.
void append_broken_word(std::vector<std::string>& lines, std::string& current, std::size_t& current_width,
                        std::string_view word, std::size_t width) {
  for (std::string_view cluster : grapheme_clusters(word)) {
    const std::size_t w = cluster_width(cluster);
    if (current_width + w > width && !current.empty()) push_line(lines, current, current_width);
    current.append(cluster);
    current_width += w;
  }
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
    append_broken_word(lines, current, current_width, word, width);
  }
  if (!current.empty() || lines.empty()) push_line(lines, current, current_width);
  return lines;
}

std::vector<std::string> wrapped_cell(const DrawnCell& cell, std::size_t width) {
  std::vector<std::string> lines;
  for (const std::string& line : cell.lines) {
    for (std::string& part : wrap_line(line, width)) lines.push_back(std::move(part));
  }
  return lines;
}

// `text` padded with blanks to `width` columns, styled when the cell is.
void append_padded(std::string& out, const DrawnCell& cell, const std::string& text, std::size_t width) {
  const bool styled = cell.bold_cyan && !text.empty();
  if (styled) out.append(kBoldCyan);
  out.append(text);
  if (styled) out.append(kReset);
  const std::size_t used = display_width(text);
  out.append(width > used ? width - used : 0, ' ');
}

void draw_rule(std::string& out, const Border& border, const Widths& widths) {
  out.append(border.left);
  for (std::size_t c = 0; c < widths.size(); ++c) {
    for (std::size_t i = 0; i < widths[c] + 2; ++i) out.append(border.line);
    if (c + 1 < widths.size()) out.append(border.cross);
  }
  out.append(border.right).push_back('\n');
}

void draw_row(std::string& out, const DrawnRow& row, const Widths& widths) {
  std::vector<std::vector<std::string>> cells;
  std::size_t height = 1;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    cells.push_back(wrapped_cell(row[c], widths[c]));
    height = std::max(height, cells.back().size());
  }
  for (std::size_t line = 0; line < height; ++line) {
    out.append(kLeftBorder);
    for (std::size_t c = 0; c < widths.size(); ++c) {
      out.push_back(' ');
      append_padded(out, row[c], line < cells[c].size() ? cells[c][line] : std::string(), widths[c]);
      out.push_back(' ');
      out.append(c + 1 < widths.size() ? kColumnSeparator : kRightBorder);
    }
    if (widths.empty()) out.append(kRightBorder);
    out.push_back('\n');
  }
}

std::string draw_table(const std::vector<DrawnRow>& rows, const Widths& widths) {
  std::string out;
  draw_rule(out, kTop, widths);
  draw_row(out, rows.front(), widths);
  draw_rule(out, kHeaderSeparator, widths);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (r > 1) draw_rule(out, kRowSeparator, widths);
    draw_row(out, rows[r], widths);
  }
  draw_rule(out, kBottom, widths);
  out.pop_back();  // the caller ends the last line
  return out;
}

// The rule that opens the block of row `number`, as wide as `max_width`.
void draw_record_title(std::string& out, std::size_t number, std::size_t max_width) {
  std::string title = "── row " + std::to_string(number) + " ";
  if (display_width(title) > max_width) title = "── " + std::to_string(number) + " ";
  out.append(title);
  for (std::size_t w = display_width(title); w < max_width; ++w) out.append(kRecordRule);
  out.push_back('\n');
}

// The `name | value` lines of one row, each side wrapped to its width.
void draw_record_lines(std::string& out, const DrawnRow& header, const DrawnRow& row, std::size_t name_width,
                       std::size_t value_width) {
  static const DrawnCell kNoValue{{std::string()}, false};
  for (std::size_t c = 0; c < header.size(); ++c) {
    const std::vector<std::string> names = wrapped_cell(header[c], name_width);
    const std::vector<std::string> values = wrapped_cell(c < row.size() ? row[c] : kNoValue, value_width);
    for (std::size_t line = 0; line < std::max(names.size(), values.size()); ++line) {
      append_padded(out, header[c], line < names.size() ? names[line] : std::string(), name_width);
      out.append(kRecordSeparator);
      if (line < values.size()) out.append(values[line]);
      while (out.back() == ' ') out.pop_back();
      out.push_back('\n');
    }
  }
}

// One block per row: a rule naming the row, then a line of `name | value` per column, so that no line is
// wider than `max_width`. Names take at most half the width. Without rows, only the names are listed.
std::string draw_records(const std::vector<DrawnRow>& rows, std::size_t max_width) {
  const DrawnRow& header = rows.front();
  std::size_t name_width = 1;
  for (const DrawnCell& name : header) name_width = std::max(name_width, cell_width(name));
  const std::size_t room = max_width > kRecordSeparator.size() ? max_width - kRecordSeparator.size() : 2;
  name_width = std::min(name_width, std::max<std::size_t>(1, room / 2));
  const std::size_t value_width = std::max<std::size_t>(1, room - name_width);

  std::string out;
  if (rows.size() == 1) draw_record_lines(out, header, {}, name_width, value_width);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    draw_record_title(out, r, max_width);
    draw_record_lines(out, header, rows[r], name_width, value_width);
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

std::string render_table(const CellRow& header, const std::vector<CellRow>& rows,
                         std::optional<std::size_t> max_width) {
  const std::vector<DrawnRow> all = drawn_rows(header, rows);
  const std::size_t columns = all.front().size();
  const Widths natural = natural_widths(all, columns);
  if (!max_width || frame_width(columns) + sum(natural) <= *max_width) return draw_table(all, natural);
  const std::size_t frame = frame_width(columns);
  const auto fitted = *max_width > frame ? shared_widths(natural, *max_width - frame) : std::nullopt;
  if (fitted) return draw_table(all, *fitted);
  return draw_records(all, *max_width);
}

}  // namespace vorn::cli
