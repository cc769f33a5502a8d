// The program version, shown by --version and served by the stats endpoint.
#ifndef CORVANE_CONSTANTS_VERSION_H_
#define CORVANE_CONSTANTS_VERSION_H_

namespace corvane::constants {

inline constexpr char APP_VERSION[] = "4.16.1";

}  // namespace corvane::constants

#endif  // CORVANE_CONSTANTS_VERSION_H_
