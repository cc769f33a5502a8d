// The saved form of the lease list: a JSON array of lease objects whose
// members carry the record's field names, in field order ("Pool" only while
// seat pools are listed). The writer emits exactly that; the reader matches
// member names without regard to case, ignores unknown members, leaves missing
// ones zero and refuses the whole text when any member has the wrong type.
#ifndef CORVANE_SERVICES_PERSISTENCE_SAVED_FORM_H_
#define CORVANE_SERVICES_PERSISTENCE_SAVED_FORM_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "models/floating_license.h"
#include "repository/packed_lease.h"

namespace corvane::persistence {

using models::FloatingLicense;

// Appends the saved form of one lease object (no separator) to `out`.
void AppendFloatingLicense(const FloatingLicense& lease, std::string* out);

// The whole saved form of `leases`, "[]" when empty.
std::string EncodeFloatingLicenses(const std::vector<FloatingLicense>& leases);

// Reads a saved text fed in pieces and hands over each decoded record as
// soon as its object closes. A null text, or null array elements, yield no
// records. The records handed over before a failure must be discarded by
// the caller: a failure anywhere means the text does not decode.
class SavedFormReader {
 public:
  using Sink = std::function<void(FloatingLicense&&)>;
  explicit SavedFormReader(Sink sink);
  ~SavedFormReader();
  SavedFormReader(const SavedFormReader&) = delete;
  SavedFormReader& operator=(const SavedFormReader&) = delete;

  // Feeds the next piece of the text.
  Status<> Write(std::string_view piece);
  // Ends the text; fails when it is incomplete.
  Status<> Finish();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The restore's fast path for the form the writer writes, one list element
// at a time; anything else is left to SavedFormReader, which gives the
// same records.
enum class WrittenForm {
  kRead,   // a lease object as the writer writes it
  kOther,  // anything else (whitespace, escapes, other bytes, members or
           // spellings, numbers beyond 18 digits): the general reader's
  kCut,    // the text ends inside what could still be such an object
};
// Reads the object that starts at text[*pos] when it has exactly the
// writer's members in the writer's order, without whitespace, with texts of
// printable ASCII other than quote and backslash and with plain whole
// numbers. kRead: `views` points into `text`, `scalars` holds the rest and
// *pos is past the object; otherwise *pos is unchanged.
WrittenForm ReadWrittenLease(std::string_view text, size_t* pos,
                             repository::PackedViews* views,
                             repository::PackedScalars* scalars);
// Where the JSON value that starts at text[pos] ends, minding strings and
// nesting but checking nothing else (the general reader checks it), or npos
// when the text ends first.
size_t ValueEnd(std::string_view text, size_t pos);

// Decodes a whole saved text.
Result<std::vector<FloatingLicense>> DecodeFloatingLicenses(
    std::string_view text);

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_SAVED_FORM_H_
