// Pages of the admin lease list: filtered by a search text and a pool,
// sorted, and cut to one page on the server, so that a dashboard never
// loads a million leases to show 25.
#ifndef CORVANE_SERVICES_FLOATING_LICENSE_LEASE_LIST_H_
#define CORVANE_SERVICES_FLOATING_LICENSE_LEASE_LIST_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "repository/lease_table.h"

namespace corvane::floating_license {

inline constexpr size_t kMaxListLimit = 1000;
inline constexpr size_t kDefaultListLimit = 25;

enum class ListSort {
  kSlot,  // the plain list's order
  kHostname,
  kIp,
  kOs,
  kCreatedAt,
  kUpdatedAt,
  kExpiresAt,
  kPool,  // by the pool's name
};

struct ListQuery {
  size_t Limit = kDefaultListLimit;
  size_t Offset = 0;
  std::string Search;  // empty: every lease
  ListSort Sort = ListSort::kSlot;
  bool Descending = false;
  std::optional<std::string> Pool;  // a pool's name, byte for byte
};

// What the list route's parameters ask for: the plain list (none of the
// page parameters is given), a page, or nothing valid.
struct ListParams {
  bool Paged = false;
  bool Valid = true;
  ListQuery Query;
};

// A query parameter's decoded value, or nothing when it is absent.
using ListQueryValue =
    std::function<std::optional<std::string>(std::string_view)>;
ListParams ParseListParams(const ListQueryValue& query);

// The page as the route answers it: {"total": matching leases, "rows":
// [admin views]}, every row and the total as they were at one moment.
std::string GetFloatingLicensesPageJson(repository::LeaseTable& table,
                                        const ListQuery& query);

// True when `text` holds `needle` regardless of case (Unicode simple
// folding); `needle` is given folded. `scratch` is reused between calls.
bool ContainsFolded(std::string_view text, std::string_view folded_needle,
                    std::string& scratch);

}  // namespace corvane::floating_license

#endif  // CORVANE_SERVICES_FLOATING_LICENSE_LEASE_LIST_H_
