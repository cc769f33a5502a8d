// The four structured log operations and the plain logger (standard error,
// always on), used before logging is configured and by the expiry sweep.
//
// Structured lines look like
//   [2024-05-01 14:03:07+02:00] INF Listening on port: 8090
// and go first to the rolling log file, then to standard output. They are
// kept in memory for about two milliseconds and then written in batches;
// Flush() writes them at once, and they are written at normal exit.
#ifndef CORVANE_SERVICES_LOGGER_LOGGER_H_
#define CORVANE_SERVICES_LOGGER_LOGGER_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::logger {

enum class Level : int8_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

using Parts = std::initializer_list<std::string_view>;

// The name of the log file in the log directory.
inline constexpr char kLogFileName[] = "float_server.log";

// Sets up the outputs once, at start-up, before other threads log.
// A relative `directory` is taken from `base_directory` (the configuration
// file's directory); the file is `directory`/float_server.log. `no_color` is
// accepted for the configuration's sake: lines never carry colour codes.
void Configure(int64_t level, bool console_enabled, bool no_color,
               bool file_enabled, std::string directory, int64_t max_backups,
               int64_t max_size_mb, bool run_as_service,
               std::string base_directory);

// The lowest level written. Held in 8 bits: values beyond -128..127 are
// clamped to that range, so 300 writes nothing and -1000 writes everything.
void SetLogLevel(int64_t level);

// Set by Configure: true when the console is in use (enabled and not a
// service) or file logging is enabled, even if its directory could not be
// made. While false the four operations do nothing.
bool loggingEnabled();

// Joins the parts with single blanks and trims white space at both ends.
std::string getMessage(Parts parts);

void Log(Level level, Parts parts);
void PlainLog(Parts parts);

// Writes every line logged so far to the operating system. Call it before
// ending the process without running exit handlers (std::_Exit).
void Flush();

// Tests: flushes, closes the outputs and returns to the state before
// Configure. No other thread may log meanwhile.
void ResetForTesting();

template <typename... T>
void LogError(const T&... parts) {
  Log(Level::kError, {std::string_view(parts)...});
}
template <typename... T>
void LogWarning(const T&... parts) {
  Log(Level::kWarning, {std::string_view(parts)...});
}
template <typename... T>
void LogInfo(const T&... parts) {
  Log(Level::kInfo, {std::string_view(parts)...});
}
template <typename... T>
void LogDebug(const T&... parts) {
  Log(Level::kDebug, {std::string_view(parts)...});
}
// One line on standard error behind the local date and time.
template <typename... T>
void PlainLogLine(const T&... parts) {
  PlainLog({std::string_view(parts)...});
}

}  // namespace corvane::logger

#endif  // CORVANE_SERVICES_LOGGER_LOGGER_H_
