// JSON text of the lease records: the lease response as clients receive it,
// and the admin view, whether written from its dto or straight from a
// stored record. One writer for each, members in field order, no HTML
// escaping ("<", ">" and "&" go out as they are).
#ifndef CORVANE_SERVICES_LEASE_JSON_LEASE_JSON_H_
#define CORVANE_SERVICES_LEASE_JSON_LEASE_JSON_H_

#include <cstddef>
#include <string>
#include <vector>

#include "dtos/floating_license.h"
#include "dtos/floating_license_activation.h"
#include "repository/packed_lease.h"

namespace corvane::lease_json {

// The lease response followed by one "\n".
std::string JsonMarshal(const dtos::FloatingLicenseActivation& activation);

// One admin view, and a list of them ("[]" when empty); no trailing newline.
std::string ToJson(const dtos::FloatingLicense& lease);
std::string ToJson(const std::vector<dtos::FloatingLicense>& leases);

// Appends admin views to `out`, separated by commas. A stored record is
// written without unpacking it, byte for byte as its mapped view. `out` is
// grown in steps and zero-filled once, not per record: a list of a million
// views is written this way. `out` holds extra room until Finish.
class AdminViewWriter {
 public:
  // Small next to a list, large next to a view.
  static constexpr size_t kListStep = size_t{1} << 20;

  // `step`: what `out` grows by at a time beyond a view's room (a list's
  // writer passes a large one; 0 grows it a view at a time).
  explicit AdminViewWriter(std::string& out, size_t step = kListStep)
      : out_(out), used_(out.size()), step_(step) {}
  AdminViewWriter(const AdminViewWriter&) = delete;
  AdminViewWriter& operator=(const AdminViewWriter&) = delete;

  void Append(const repository::PackedLease& lease);
  void Append(const dtos::FloatingLicense& lease);
  // Cuts `out` to what was written.
  void Finish() { out_.resize(used_); }

 private:
  std::string& out_;
  size_t used_;
  size_t step_;
  bool first_ = true;
  repository::PackedViews views_;
};

}  // namespace corvane::lease_json

#endif  // CORVANE_SERVICES_LEASE_JSON_LEASE_JSON_H_
