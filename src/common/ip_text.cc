// IP address text rules and canonical text.
#include "common/ip_text.h"

#include <algorithm>
#include <cstdio>

namespace corvane::ip_text {
namespace {

// Turns address text into bytes and bytes back into text. The parsers move one index through the
// text and must consume it all, giving nothing on any leftover character. IPv6 parsing collects
// groups on both sides of "::" and lays them out only at the end, when the size of the gap is
// known; it hands a dotted tail to the IPv4 parser. Canonical text is a parse followed by a write,
// so different spellings of one address come out the same.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit, so ParseHexGroup uses it both as the digit test and as
// the value.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one IPv4 part at `i`; advances `i` past it.
std::optional<uint8_t> ParseIpv4Part(std::string_view text, size_t& i,
                                     LeadingZeros zeros) {
  size_t start = i;
  int value = 0;
  while (i < text.size() && IsDigit(text[i])) {
    value = value * 10 + (text[i] - '0');
    ++i;
    // Checking after each digit keeps the value at 2559 or less (255 * 10 + 9), so a long run of
    // digits can't overflow the int.
    if (value > 255) return std::nullopt;
  }
  size_t len = i - start;
  if (len == 0) return std::nullopt;
  if (len > 1 && text[start] == '0' && zeros == LeadingZeros::kRefused) {
    return std::nullopt;  // no octal look-alikes
  }
  return static_cast<uint8_t>(value);
}

// Parses one group of 1 to 4 hexadecimal digits at `i`.
std::optional<uint16_t> ParseHexGroup(std::string_view text, size_t& i) {
  size_t start = i;
  int value = 0;
  // Stopping at four digits keeps the value within 16 bits; in "12345::" the fifth digit then
  // fails the test for ':' below.
  while (i < text.size() && i - start < 4 && HexValue(text[i]) >= 0) {
    value = value * 16 + HexValue(text[i]);
    ++i;
  }
  if (i == start || (i < text.size() && text[i] != ':')) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The groups on either side of "::" (all in `head` without one).
struct Groups {
  std::array<uint16_t, 8> head{}, tail{};
  int heads = 0, tails = 0;
  bool compressed = false;

  bool Add(uint16_t group) {
    // Refusing a ninth group also keeps the writes to both arrays in bounds.
    if (heads + tails == 8) return false;
    if (compressed) {
      tail[tails++] = group;
    } else {
      head[heads++] = group;
    }
    return true;
  }
};

}  // namespace

std::optional<Ipv4Bytes> ParseIpv4(std::string_view text, LeadingZeros zeros) {
  Ipv4Bytes bytes;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::optional<uint8_t> value = ParseIpv4Part(text, i, zeros);
    if (!value) return std::nullopt;
    bytes[part] = *value;
  }
  if (i != text.size()) return std::nullopt;
  return bytes;
}

std::optional<Ipv6Bytes> ParseIpv6(std::string_view text, LeadingZeros zeros) {
  Groups g;
  size_t i = 0;
  // A leading "::" is taken here because each turn of the loop must start at a group; "::" alone
  // skips the loop and leaves all groups zero.
  if (text.substr(0, 2) == "::") {
    g.compressed = true;
    i = 2;
  }
  while (i < text.size()) {
    if (auto v4 = ParseIpv4(text.substr(i), zeros)) {  // the last two groups
      if (!g.Add(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1])) ||
          !g.Add(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]))) {
        return std::nullopt;
      }
      break;
    }
    std::optional<uint16_t> group = ParseHexGroup(text, i);
    if (!group || !g.Add(*group)) return std::nullopt;
    if (i == text.size()) break;
    ++i;  // the ':' after the group
    if (i < text.size() && text[i] == ':') {
      if (g.compressed) return std::nullopt;
      g.compressed = true;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  int count = g.heads + g.tails;
  // "::" must stand for at least one group, hence at most seven written ones. Empty text ends up
  // here with a count of 0 and is refused.
  if (g.compressed ? count > 7 : count != 8) return std::nullopt;
  Ipv6Bytes bytes{};
  auto put = [&bytes](int at, uint16_t group) {
    bytes[2 * at] = static_cast<uint8_t>(group >> 8);
    bytes[2 * at + 1] = static_cast<uint8_t>(group);
  };
  for (int k = 0; k < g.heads; ++k) put(k, g.head[k]);
  // The tail is aligned to the end: "1:2:3:4::5:6:7" has three tail groups, which land at 5 to 7,
  // and group 4 stays zero.
  for (int k = 0; k < g.tails; ++k) put(8 - g.tails + k, g.tail[k]);
  return bytes;
}

bool IsIpv4(std::string_view text) { return ParseIpv4(text).has_value(); }

bool IsIpv6(std::string_view text) { return ParseIpv6(text).has_value(); }

bool IsIpv4Mapped(const Ipv6Bytes& bytes) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMappedPrefix, kMappedPrefix + 12, bytes.begin());
}

std::string Ipv4Text(const Ipv4Bytes& b) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return std::string(buf, static_cast<size_t>(n));
}

std::string Ipv6Text(const Ipv6Bytes& bytes) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of at least two zero groups.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, since the loop's own increment adds the last step.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string CanonicalIpv6Text(const Ipv6Bytes& bytes) {
  if (IsIpv4Mapped(bytes)) {
    return Ipv4Text({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  return Ipv6Text(bytes);
}

std::optional<std::string> CanonicalText(std::string_view text,
                                         LeadingZeros zeros) {
  if (auto v4 = ParseIpv4(text, zeros)) return Ipv4Text(*v4);
  if (auto v6 = ParseIpv6(text, zeros)) return CanonicalIpv6Text(*v6);
  return std::nullopt;
}

void MaskPrefix(IpPrefix& prefix) {
  for (int i = 0; i < 16; ++i) {
    // For length 12, byte 0 keeps 8 bits (mask 0xff), byte 1 keeps 4 (0xff0 cut to 0xf0) and later
    // bytes keep none (0x00).
    const int kept = std::clamp(prefix.length - i * 8, 0, 8);
    prefix.bytes[i] &= static_cast<uint8_t>(0xff00 >> kept);
  }
}

std::optional<IpPrefix> ParsePrefix(std::string_view text) {
  IpPrefix p;
  const size_t slash = text.find('/');
  // Without a slash, `slash` is npos and the whole text is the address.
  const std::string_view address = text.substr(0, slash);
  if (auto v4 = ParseIpv4(address)) {
    p.v4 = true;
    std::copy(v4->begin(), v4->end(), p.bytes.begin());
  } else if (auto v6 = ParseIpv6(address)) {
    p.bytes = *v6;
  } else {
    return std::nullopt;
  }
  const int bits = p.v4 ? 32 : 128;
  p.length = bits;
  if (slash != text.npos) {
    const std::string_view length = text.substr(slash + 1);
    // At most three digits keeps `n` below 1000; "/0" is accepted, "/08" is not.
    if (length.empty() || length.size() > 3 ||
        (length.size() > 1 && length[0] == '0')) {
      return std::nullopt;
    }
    int n = 0;
    for (char c : length) {
      if (!IsDigit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > bits) return std::nullopt;
    p.length = n;
  }
  MaskPrefix(p);
  return p;
}

}  // namespace corvane::ip_text
