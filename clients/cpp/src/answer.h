// The JSON the library sends (the lease request) and reads (the lease and
// error answers). Boost.JSON, as the server uses.
#ifndef CORVANE_CLIENT_LIB_ANSWER_H_
#define CORVANE_CLIENT_LIB_ANSWER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvane::client_lib {

struct Identity {
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string user_hash;
  std::string client_version;
};

struct TakeParams {
  std::vector<std::pair<std::string, std::string>> metadata;
  bool offline = false;
  std::string fingerprint;
  int64_t duration_seconds = 0;
  uint32_t seats = 0;         // 0: not sent
  uint32_t wait_seconds = 0;  // 0: not sent
  uint32_t retry_ms = 0;
};

std::string TakeBody(const Identity& identity, const TakeParams& params);
std::string RenewBody(const Identity& identity);

struct LeaseAnswer {
  std::string id;
  int64_t updated_at = 0;
  int64_t expires_at = 0;
};

// A take's or renew's 200 body: an object with a non-empty string "id" and
// integer "updatedAt" and "expiresAt", the expiry not before the update.
Result<LeaseAnswer> ParseLeaseAnswer(std::string_view body);

struct ErrorBody {
  std::string code;
  std::string message;
};

// An error answer's "code" and "message" (or a standby's "status"), each
// empty when absent or when the body is not such an object.
ErrorBody ParseErrorBody(std::string_view body);

}  // namespace corvane::client_lib

#endif  // CORVANE_CLIENT_LIB_ANSWER_H_
