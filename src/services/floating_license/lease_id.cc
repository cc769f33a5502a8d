// Lease ids over Boost.UUID. The ids are the only credential a client holds
// for its lease, so they come from the OS random source, not a seeded PRNG.
// The generator throws only when that source itself fails; the request's
// last-resort handler then answers 500, as there is no lease to give.
#include "services/floating_license/lease_id.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace corvane::floating_license {

std::string NewLeaseId() {
  // One generator per thread: a generator is not safe to share.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace corvane::floating_license
