// The admin command line's output: a table of text cells printed aligned,
// as CSV, or the server's JSON as it came.
#ifndef CORVANE_ADMIN_OUTPUT_H_
#define CORVANE_ADMIN_OUTPUT_H_

#include <ostream>
#include <string>
#include <vector>

namespace corvane::admin {

enum class Format { kTable, kJson, kCsv };

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};

// Columns padded to their widest cell, two spaces apart, headers in capitals
// (a member name "inUse" as "IN_USE").
void PrintAligned(const Table& table, std::ostream& out);

// RFC 4180: a cell with a comma, quote or line break is quoted; a cell that
// a spreadsheet would run as a formula gets a leading apostrophe.
void PrintCsv(const Table& table, std::ostream& out);

void Print(const Table& table, Format format, std::ostream& out);

}  // namespace corvane::admin

#endif  // CORVANE_ADMIN_OUTPUT_H_
