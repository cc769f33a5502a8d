// Unicode simple case folding for metadata keys, so that a renew finds a
// stored key whatever the letter case the client sends it in.
#ifndef CORVANE_SERVICES_FLOATING_LICENSE_CASE_FOLD_H_
#define CORVANE_SERVICES_FLOATING_LICENSE_CASE_FOLD_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::floating_license {

// The simple case folding of one code point (one code point in, one out).
int32_t SimpleFold(int32_t code_point);

// `text` with every code point simply folded, as UTF-8. Two valid UTF-8 texts
// are equal without regard to case exactly when their fold keys are equal.
// Text that is not valid UTF-8 is its own key, compared byte for byte; it can
// never equal the key of valid text.
std::string SimpleFoldKey(std::string_view text);

}  // namespace corvane::floating_license

#endif  // CORVANE_SERVICES_FLOATING_LICENSE_CASE_FOLD_H_
