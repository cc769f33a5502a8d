// Lease identifiers: random version-4 UUIDs from the operating system's
// random source.
#ifndef CORVANE_SERVICES_FLOATING_LICENSE_LEASE_ID_H_
#define CORVANE_SERVICES_FLOATING_LICENSE_LEASE_ID_H_

#include <string>

namespace corvane::floating_license {

// A new id in the 36-character lower-case text form.
std::string NewLeaseId();

}  // namespace corvane::floating_license

#endif  // CORVANE_SERVICES_FLOATING_LICENSE_LEASE_ID_H_
