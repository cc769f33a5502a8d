// CRC-32C (Castagnoli), the checksum of the lease journal's records: it
// finds torn and flipped bytes, which is all a local file needs; it is no
// defence against someone who can write the file.
#ifndef CORVANE_COMMON_CRC32C_H_
#define CORVANE_COMMON_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace corvane::crc32c {

// The checksum of `bytes`; `Extend(Value(a), b)` equals `Value(a + b)`.
uint32_t Extend(uint32_t crc, std::string_view bytes);
inline uint32_t Value(std::string_view bytes) { return Extend(0, bytes); }

}  // namespace corvane::crc32c

#endif  // CORVANE_COMMON_CRC32C_H_
