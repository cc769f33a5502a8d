// One HTTP or HTTPS request of the admin command line to the server, on a
// connection of its own, with a time-out.
#ifndef CORVANE_ADMIN_HTTP_CLIENT_H_
#define CORVANE_ADMIN_HTTP_CLIENT_H_

#include <chrono>
#include <string>

#include "common/result.h"

namespace corvane::admin {

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string ca_file;  // empty: the system's certificate store
  bool verify = true;   // false: any certificate (a self-signed test one)
  std::chrono::seconds timeout{30};
};

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// "http://host:port" or "https://host:port" (a trailing slash allowed; the
// port defaults to 80 or 443; "[::1]" for an IPv6 address).
Result<Endpoint> ParseServer(std::string_view url);

// `target` is the path with its query. A failure to connect, a TLS fault or
// a time-out is an error; any answer, whatever its status, is a value.
Result<Answer> Send(const Endpoint& endpoint, std::string_view method,
                    const std::string& target);

// The text as a query value (RFC 3986 unreserved characters kept).
std::string UrlEncode(std::string_view text);

}  // namespace corvane::admin

#endif  // CORVANE_ADMIN_HTTP_CLIENT_H_
