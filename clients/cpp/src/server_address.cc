// Parsing of server addresses; strict, so that a typo fails at set-up rather
// than as a network error at the first take.
#include "server_address.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace corvane::client_lib {
namespace {

// Turns a URL into a ServerAddress, or into an error that quotes the URL. ParseServerAddress takes
// off the scheme, cuts the rest at the first slash into authority and path prefix, and has
// SplitAuthority fill in host and port. The scheme must be known before that step, because the
// default port depends on it. On an error the half-filled record is dropped, so callers get only
// complete ones.
bool ValidPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), value);
  // An empty port already fails in from_chars, so port[0] is read only when there is a character.
  // The end check refuses "80x", the last test "080".
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 &&
         value <= 65535 && port[0] != '0';
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits "host[:port]" (the host may be a bracketed IPv6 address).
Status<> SplitAuthority(std::string_view authority, ServerAddress& out) {
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"unclosed '['"};
    // For "[::1]:8080" close is 4, which gives the host "::1" and leaves ":8080".
    out.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error{"text after ']'"};
      port = rest.substr(1);
      if (port.empty()) return Error{"empty port"};
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(out.host, ec);
    if (ec) return Error{"not an IPv6 address in brackets"};
    out.host_is_ip = true;
  } else {
    // An IPv6 address without brackets is split at its last colon and then refused, since
    // ValidHostName allows no colon.
    const size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Error{"empty port"};
    }
    if (!ValidHostName(out.host)) return Error{"not a host name"};
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(out.host, ec);
    // Failing to parse as IPv4 is no error: the host is then taken as a name.
    out.host_is_ip = !ec;
  }
  // A colon with nothing after it was refused above, so empty means that no port was given.
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else if (!ValidPort(port)) {
    return Error{"port must be 1 to 65535"};
  } else {
    out.port = port;
  }
  return OkStatus();
}

}  // namespace

std::string ServerAddress::HostHeader() const {
  // Only an IPv6 host holds a colon; it gets its brackets back, as in "[::1]:443".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

Result<ServerAddress> ParseServerAddress(std::string_view url) {
  ServerAddress out;
  out.text = url;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return Error{"server address must start with http:// or https://"};
  }
  if (rest.find_first_of("?#@") != std::string_view::npos) {
    return Error{"server address must not hold '?', '#' or '@'"};
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    // "/a//" is kept as "/a", and a lone "/" as no prefix.
    std::string_view prefix = rest.substr(slash);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    out.prefix = prefix;
  }
  if (Status<> split = SplitAuthority(authority, out); !split) {
    return Error{"server address " + std::string(url) + ": " +
                 split.error().message};
  }
  return out;
}

}  // namespace corvane::client_lib
