// A server's address as the application gives it: scheme, host, port and an
// optional path prefix (a server behind a reverse proxy's sub-path).
#ifndef CORVANE_CLIENT_LIB_SERVER_ADDRESS_H_
#define CORVANE_CLIENT_LIB_SERVER_ADDRESS_H_

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::client_lib {

struct ServerAddress {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string prefix;  // "" or "/path", never ending in "/"
  bool host_is_ip = false;
  std::string text;  // as given, for messages

  // The Host header's value.
  std::string HostHeader() const;
};

// "http://host[:port][/prefix]" or "https://..."; an IPv6 host in brackets.
// The port defaults to 80 or 443; a query, fragment or user part is refused.
Result<ServerAddress> ParseServerAddress(std::string_view url);

}  // namespace corvane::client_lib

#endif  // CORVANE_CLIENT_LIB_SERVER_ADDRESS_H_
