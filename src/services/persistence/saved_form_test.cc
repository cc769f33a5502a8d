// Saved form: exact text, agreement with Boost.JSON's writer, and the
// reader's loose names but strict types.
#include "services/persistence/saved_form.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

namespace corvane::persistence {
namespace {

// Checks that the writer, the streaming reader and the fast path agree on one text form. Most
// records come from one sample lease, altered where a test needs an edge value; it is encoded and
// compared with literal text or Boost.JSON's output, or read back and compared field by field.
// Tables of hand-written JSON then mark the border between input the reader tolerates and input
// that makes the whole decode fail. The expected texts carry no "Pool" member, so the tests count
// on no seat pools being listed while they run.
FloatingLicense SampleLease() {
  FloatingLicense l;
  l.Id = "6f1c2a3b-0d4e-4f5a-9b8c-7d6e5f4a3b2c";
  l.Ip = "10.0.0.7";
  l.Os = "Windows";
  l.OsVersion = "10.0.19045";
  l.UserHash = "u1";
  l.Hostname = "pc-7";
  l.Fingerprint = "F1";
  l.Offline = true;
  l.ClientVersion = "2.1.0";
  l.CreatedAt = 1700000000;
  l.UpdatedAt = 1700000010;
  l.ExpiresAt = 1700000060;
  l.Metadata = {{"site", "b\"2\""}};
  l.IsValid = true;
  return l;
}

TEST(SavedForm, EncodesOneLeaseInFieldOrder) {
  FloatingLicense l = SampleLease();
  EXPECT_EQ(EncodeFloatingLicenses({l}),
            R"([{"Id":"6f1c2a3b-0d4e-4f5a-9b8c-7d6e5f4a3b2c","Ip":"10.0.0.7",)"
            R"("Os":"Windows","OsVersion":"10.0.19045","UserHash":"u1",)"
            R"("Hostname":"pc-7","Fingerprint":"F1","Offline":true,)"
            R"("ClientVersion":"2.1.0","CreatedAt":1700000000,)"
            R"("UpdatedAt":1700000010,"ExpiresAt":1700000060,)"
            R"("Metadata":[{"Key":"site","Value":"b\"2\""}],"IsValid":true}])");
  // Without entries the member is still written, as null rather than an empty list, so the order
  // of members stays fixed.
  l.Metadata.clear();
  EXPECT_NE(EncodeFloatingLicenses({l}).find(R"("Metadata":null,"IsValid")"),
            std::string::npos);
  EXPECT_EQ(EncodeFloatingLicenses({}), "[]");
}

// The writer must produce what Boost.JSON would for the same members, so
// every escape the reader understands is written the same way.
TEST(SavedForm, AgreesWithBoostJsonWriter) {
  // Runs from NUL to DEL, so it takes in the control characters, the quote and the backslash, each
  // of which needs its own escape.
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
  FloatingLicense l = SampleLease();
  l.Hostname = every_ascii;
  l.Os = "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80";
  // The smallest int64 takes 20 characters with its sign, the longest number the writer's 24-byte
  // buffer has to hold.
  l.CreatedAt = std::numeric_limits<int64_t>::min();
  l.ExpiresAt = std::numeric_limits<int64_t>::max();
  l.Metadata.push_back({every_ascii, ""});

  boost::json::array md;
  for (const auto& m : l.Metadata) {
    md.push_back(boost::json::object{{"Key", m.Key}, {"Value", m.Value}});
  }
  // Boost.JSON objects keep insertion order and the comparison is on text, so these members must
  // stay in the writer's order.
  boost::json::object o{{"Id", l.Id},
                        {"Ip", l.Ip},
                        {"Os", l.Os},
                        {"OsVersion", l.OsVersion},
                        {"UserHash", l.UserHash},
                        {"Hostname", l.Hostname},
                        {"Fingerprint", l.Fingerprint},
                        {"Offline", l.Offline},
                        {"ClientVersion", l.ClientVersion},
                        {"CreatedAt", l.CreatedAt},
                        {"UpdatedAt", l.UpdatedAt},
                        {"ExpiresAt", l.ExpiresAt},
                        {"Metadata", md},
                        {"IsValid", l.IsValid}};
  EXPECT_EQ(EncodeFloatingLicenses({l}),
            boost::json::serialize(boost::json::array{o}));

  auto back = DecodeFloatingLicenses(EncodeFloatingLicenses({l, l}));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, (std::vector<FloatingLicense>{l, l}));
}

TEST(SavedForm, ReadsInAnyPieces) {
  FloatingLicense a = SampleLease();
  FloatingLicense b = SampleLease();
  // Both the backslash and the quotes are written as two-byte escapes, which the one-byte writes
  // below split down the middle.
  b.Id = "second \\ \"lease\"";
  b.Metadata = {{"k1", "v1"}, {"k2", std::string(100, 'x')}};
  std::string text = EncodeFloatingLicenses({a, b});
  std::vector<FloatingLicense> got;
  // The sink copies, so the reader's own record still holds the first lease when the second object
  // opens and has to be emptied there.
  SavedFormReader reader([&](FloatingLicense&& r) { got.push_back(r); });
  // Names and texts are cut at every byte, so the handler must gather them across calls instead of
  // taking each part as a whole.
  for (char c : text) ASSERT_TRUE(reader.Write(std::string_view(&c, 1)).ok());
  ASSERT_TRUE(reader.Finish().ok());
  EXPECT_EQ(got, (std::vector<FloatingLicense>{a, b}));
}

struct ReadCase {
  const char* name;
  std::string text;
  size_t leases;  // records read, when the text decodes
};

TEST(SavedForm, ReadsLooseNamesNullsAndUnknownMembers) {
  // In the unknown-members row, the nested "Id":5 would be a type error if it reached the lease.
  // The skip depth goes to 1 at Extra's brace, 2 at the list and 3 at the inner object, then back
  // to 1 when that "Id" is met, so it is ignored; the later "Id":"x" is read normally.
  const ReadCase cases[] = {
      {"null", "null", 0},
      {"empty list", " [ ]\n", 0},
      {"null element", "[null]", 0},
      {"no members", "[{}]", 1},
      {"unknown members of any type",
       R"([{"Extra":{"a":[1,{"b":null}],"Id":5},"More":[[]],"N":1.5,"Id":"x"}])",
       1},
      {"null members",
       R"([{"Id":null,"Offline":null,"CreatedAt":null,)"
       R"("Metadata":null}])",
       1},
      {"null metadata entry", R"([{"Metadata":[null]}])", 1},
  };
  for (const ReadCase& c : cases) {
    auto r = DecodeFloatingLicenses(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->size(), c.leases) << c.name;
  }
  // "id" comes first and "Id" last: the repeated name clears the text before the new value is
  // appended, otherwise the result would be "alast wins". The 5 under "X" is skipped although its
  // name matches a list member.
  auto r = DecodeFloatingLicenses(
      R"([{"id":"a","IP":"b","oFFline":true,"createdat":-9223372036854775808,)"
      R"("EXPIRESAT":9223372036854775807,"X":{"Metadata":5},)"
      R"("metadata":[{"key":"k","VALUE":"v","Other":[1]}],"isvalid":true,)"
      R"("Id":"last wins"}])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  const FloatingLicense& l = r->front();
  EXPECT_EQ(l.Id, "last wins");
  EXPECT_EQ(l.Ip, "b");
  EXPECT_TRUE(l.Offline);
  EXPECT_TRUE(l.IsValid);
  EXPECT_EQ(l.CreatedAt, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(l.ExpiresAt, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(l.Metadata, (std::vector<models::Metadata>{{"k", "v"}}));
}

TEST(SavedForm, FoldsCaseBeyondAscii) {
  // U+017F (long s) folds to "s", U+212A (Kelvin sign) to "k".
  auto r = DecodeFloatingLicenses(
      R"([{"I\u017FValid":true,"Metadata":[{"\u212Aey":"k"}]}])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().IsValid);
  // The entry has no "Value", which therefore stays empty instead of failing.
  EXPECT_EQ(r->front().Metadata, (std::vector<models::Metadata>{{"k", ""}}));
}

TEST(SavedForm, RefusesTheWholeTextOnAnyWrongType) {
  // Numbers fail by the parser's type, not their value: 1e3 arrives as a double although it equals
  // 1000. 9223372036854775808 is one above the int64 maximum and arrives unsigned, and the handler
  // refuses it. In "second lease wrong" the first lease has already reached the sink, yet the
  // caller gets only the error. "empty text" and "unclosed" are caught when the text is finished,
  // since more could still have followed.
  const ReadCase cases[] = {
      {"object at the top", "{}", 0},
      {"number at the top", "5", 0},
      {"string at the top", R"("[]")", 0},
      {"number element", "[5]", 0},
      {"list element", "[[]]", 0},
      {"number for a string", R"([{"Id":5}])", 0},
      {"object for a string", R"([{"Ip":{}}])", 0},
      {"string for a flag", R"([{"Offline":"true"}])", 0},
      {"number for a flag", R"([{"IsValid":1}])", 0},
      {"fraction", R"([{"CreatedAt":1.5}])", 0},
      {"exponent", R"([{"UpdatedAt":1e3}])", 0},
      {"beyond 64 bits", R"([{"ExpiresAt":9223372036854775808}])", 0},
      {"below 64 bits", R"([{"ExpiresAt":-9223372036854775809}])", 0},
      {"string for a number", R"([{"CreatedAt":"5"}])", 0},
      {"object for metadata", R"([{"Metadata":{}}])", 0},
      {"string for metadata", R"([{"Metadata":"x"}])", 0},
      {"number entry", R"([{"Metadata":[5]}])", 0},
      {"number for a key", R"([{"Metadata":[{"Key":1}]}])", 0},
      {"second lease wrong", R"([{"Id":"a"},{"Id":true}])", 0},
      {"empty text", "", 0},
      {"unclosed", R"([{"Id":"a"})", 0},
      {"two texts", "[] []", 0},
      {"trailing comma", "[{},]", 0},
      {"invalid UTF-8", "[{\"Id\":\"\xff\"}]", 0},
  };
  for (const ReadCase& c : cases) {
    auto r = DecodeFloatingLicenses(c.text);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  auto r = DecodeFloatingLicenses(R"([{"Id":"a"},{"CreatedAt":1.5}])");
  ASSERT_FALSE(r.ok());
  // Matches only part of the message, because the reader appends a byte position to it.
  EXPECT_NE(r.error().message.find("\"CreatedAt\" is not a whole 64-bit"),
            std::string::npos)
      << r.error().message;
}

// The restore reads what the writer writes on its fast path, to the same
// packed record; a cut object waits for more text; anything else is left
// to the general reader (restore_test.cc checks that both agree).
TEST(SavedForm, FastPathReadsTheWritersOwnForm) {
  FloatingLicense empty;
  FloatingLicense negative = SampleLease();
  negative.Metadata = {{"k", "v"}, {"", ""}};
  // Has 18 digits, the most the fast path accepts; one more would send the object to the general
  // reader.
  negative.CreatedAt = -123456789012345678;
  negative.ExpiresAt = 0;
  negative.IsValid = false;
  negative.Offline = false;
  FloatingLicense plain = SampleLease();
  // Drops the entry with the quote, whose escape the fast path does not take.
  plain.Metadata.clear();
  for (const FloatingLicense& lease : {empty, negative, plain}) {
    std::string text;
    AppendFloatingLicense(lease, &text);
    // The views point into the text above, so it must stay alive and unchanged until they are
    // unpacked.
    repository::PackedViews views;
    repository::PackedScalars scalars;
    size_t pos = 0;
    ASSERT_EQ(ReadWrittenLease(text, &pos, &views, &scalars),
              WrittenForm::kRead)
        << text;
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(repository::PackedLease(views, scalars).Unpack(),
              repository::PackedLease(lease).Unpack());
    pos = 0;
    // Only the closing brace is missing, so everything read still fits the written form and the
    // answer is "cut", not "other". The position stays at 0 so that a caller can retry with more
    // text. The shortened string is a temporary, so the views must not be read after this call.
    EXPECT_EQ(ReadWrittenLease(text.substr(0, text.size() - 1), &pos, &views,
                               &scalars),
              WrittenForm::kCut);
    EXPECT_EQ(pos, 0u);
  }
  // SampleLease's metadata holds an escaped quote.
  std::string escaped;
  AppendFloatingLicense(SampleLease(), &escaped);
  repository::PackedViews views;
  repository::PackedScalars scalars;
  size_t pos = 0;
  EXPECT_EQ(ReadWrittenLease(escaped, &pos, &views, &scalars),
            WrittenForm::kOther);
  // The escaped quotes must not end the string early; the value stops just after the lease's own
  // brace, before the comma.
  EXPECT_EQ(ValueEnd(escaped + ",{}", 0), escaped.size());
}

}  // namespace
}  // namespace corvane::persistence
