// JSON text of the lease records: the lease response as clients receive it,
// and the admin views. Written straight into a string, members in field
// order, with no HTML escaping ("<", ">" and "&" go out as they are).
#ifndef CORVANE_SERVICES_SYSTEM_JSON_MARSHAL_H_
#define CORVANE_SERVICES_SYSTEM_JSON_MARSHAL_H_

#include <string>
#include <vector>

#include "dtos/floating_license.h"
#include "dtos/floating_license_activation.h"

namespace corvane::system {

// The lease response followed by one "\n".
std::string JsonMarshal(const dtos::FloatingLicenseActivation& activation);

// One admin view, and a list of them ("[]" when empty); no trailing newline.
std::string ToJson(const dtos::FloatingLicense& lease);
std::string ToJson(const std::vector<dtos::FloatingLicense>& leases);

}  // namespace corvane::system

#endif  // CORVANE_SERVICES_SYSTEM_JSON_MARSHAL_H_
