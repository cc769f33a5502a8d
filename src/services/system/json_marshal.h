// JSON text of the lease records: the lease response as clients receive it,
// and the admin views. Written straight into a string, members in field
// order, with no HTML escaping ("<", ">" and "&" go out as they are).
#ifndef CORVANE_SERVICES_SYSTEM_JSON_MARSHAL_H_
#define CORVANE_SERVICES_SYSTEM_JSON_MARSHAL_H_

#include <string>
#include <vector>

#include "dtos/floating_license.h"
#include "dtos/floating_license_activation.h"
#include "repository/packed_lease.h"

namespace corvane::system {

// The lease response followed by one "\n".
std::string JsonMarshal(const dtos::FloatingLicenseActivation& activation);

// One admin view, and a list of them ("[]" when empty); no trailing newline.
std::string ToJson(const dtos::FloatingLicense& lease);
std::string ToJson(const std::vector<dtos::FloatingLicense>& leases);
// Appends admin views of stored records to `out`, separated by commas,
// byte for byte what ToJson of their mapped views writes, without
// unpacking them. `out` is grown in steps and zero-filled once, not per
// record: a list of a million views is written this way. `out` holds
// extra room until Finish.
class AdminViewWriter {
 public:
  explicit AdminViewWriter(std::string& out) : out_(out), used_(out.size()) {}
  AdminViewWriter(const AdminViewWriter&) = delete;
  AdminViewWriter& operator=(const AdminViewWriter&) = delete;

  void Append(const repository::PackedLease& lease);
  // Cuts `out` to what was written.
  void Finish() { out_.resize(used_); }

 private:
  std::string& out_;
  size_t used_;
  bool first_ = true;
  repository::PackedViews views_;
};

}  // namespace corvane::system

#endif  // CORVANE_SERVICES_SYSTEM_JSON_MARSHAL_H_
