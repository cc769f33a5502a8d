// The four structured log operations and the plain logger (standard error,
// always on), used before logging is configured and by the expiry sweep.
#ifndef CORVANE_SERVICES_LOGGER_LOGGER_H_
#define CORVANE_SERVICES_LOGGER_LOGGER_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::logger {

enum class Level : int8_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

using Parts = std::initializer_list<std::string_view>;

// Joins the parts with single blanks and trims white space at both ends.
std::string getMessage(Parts parts);

void Log(Level level, Parts parts);
void PlainLog(Parts parts);

template <typename... T>
void LogError(const T&... parts) { Log(Level::kError, {std::string_view(parts)...}); }
template <typename... T>
void LogWarning(const T&... parts) { Log(Level::kWarning, {std::string_view(parts)...}); }
template <typename... T>
void LogInfo(const T&... parts) { Log(Level::kInfo, {std::string_view(parts)...}); }
template <typename... T>
void LogDebug(const T&... parts) { Log(Level::kDebug, {std::string_view(parts)...}); }
// One line on standard error behind the local date and time.
template <typename... T>
void PlainLogLine(const T&... parts) { PlainLog({std::string_view(parts)...}); }

}  // namespace corvane::logger

#endif  // CORVANE_SERVICES_LOGGER_LOGGER_H_
