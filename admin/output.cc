// Aligned and CSV printing of the admin command line's tables.
#include "admin/output.h"

#include <algorithm>
#include <cctype>

namespace corvane::admin {
namespace {

// Display width: UTF-8 continuation bytes take no column.
size_t Width(const std::string& text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(),
      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// "offlineInUse" as "OFFLINE_IN_USE".
std::string Heading(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

void PrintRow(const std::vector<std::string>& cells,
              const std::vector<size_t>& widths, std::ostream& out) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 < cells.size()) line.append(widths[i] - Width(cells[i]) + 2, ' ');
  }
  out << line << '\n';
}

std::string CsvCell(const std::string& cell) {
  std::string text = cell;
  if (!text.empty() &&
      std::string_view("=+-@").find(text[0]) != std::string_view::npos) {
    // A negative number is data, not a formula.
    bool number = text.size() > 1 && text[0] == '-' &&
                  std::all_of(text.begin() + 1, text.end(),
                              [](char c) { return std::isdigit(c) != 0; });
    if (!number) text.insert(text.begin(), '\'');
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void PrintAligned(const Table& table, std::ostream& out) {
  std::vector<std::string> headers;
  std::vector<size_t> widths;
  for (const std::string& h : table.headers) {
    headers.push_back(Heading(h));
    widths.push_back(Width(headers.back()));
  }
  for (const auto& row : table.rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], Width(row[i]));
    }
  }
  PrintRow(headers, widths, out);
  for (const auto& row : table.rows) PrintRow(row, widths, out);
}

void PrintCsv(const Table& table, std::ostream& out) {
  auto line = [&out](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out << ',';
      out << CsvCell(cells[i]);
    }
    out << "\r\n";
  };
  line(table.headers);
  for (const auto& row : table.rows) line(row);
}

void Print(const Table& table, Format format, std::ostream& out) {
  if (format == Format::kCsv) {
    PrintCsv(table, out);
  } else {
    PrintAligned(table, out);
  }
}

}  // namespace corvane::admin
