// The client library's pure parts: server addresses, the back-off and renew
// schedule, the lease answer's checks and the request body.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "answer.h"
#include "backoff.h"
#include "server_address.h"

namespace corvane::client_lib {
namespace {

// The good cases pin the defaults: with no port, https gives 443 and http gives 80. A trailing
// slash leaves the prefix, so "/corvane/" becomes "/corvane", and an IPv6 host is held without its
// brackets.
TEST(ServerAddressTest, ParsesWhatApplicationsWriteAndRefusesTypos) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* prefix;
    bool ip;
  };
  const Case good[] = {
      {"http://127.0.0.1:8090", false, "127.0.0.1", "8090", "", true},
      {"https://licenses.example.com", true, "licenses.example.com", "443", "",
       false},
      {"http://srv", false, "srv", "80", "", false},
      {"https://[::1]:8443/corvane/", true, "::1", "8443", "/corvane", true},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.url);
    Result<ServerAddress> a = ParseServerAddress(c.url);
    // ASSERT ends the test here on a refusal, since the lines below read the address itself.
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->prefix, c.prefix);
    EXPECT_EQ(a->host_is_ip, c.ip);
  }
  // The refused ports lie just outside 1 to 65535, are empty or end in a letter. The other entries
  // have a wrong or missing scheme, no host, user info, a query, a space or a broken IPv6 literal.
  for (const char* bad :
       {"ftp://srv", "srv:8090", "http://srv:0", "http://srv:65536",
        "http://srv:80a", "http://srv:", "http://user@srv", "http://srv/?x=1",
        "http://[::1", "http://[nope]:80", "http://", "http://sp ace"}) {
    EXPECT_FALSE(ParseServerAddress(bad).ok()) << bad;
  }
  // The header needs the brackets that the host field lacks, or the port could not be told from
  // the address.
  EXPECT_EQ(ParseServerAddress("https://[::1]:8443")->HostHeader(),
            "[::1]:8443");
}

TEST(BackoffTest, WaitsAreJitteredWithinTheirStepAndDoubleToTheCap) {
  Backoff a(Millis(400), Millis(3000), 1);
  Backoff b(Millis(400), Millis(3000), 2);
  int64_t step = 400;
  bool differ = false;
  // The steps run 400, 800, 1600 and then 3000, as 3200 is over the cap. The first wait is thus
  // 200 to 400 ms, and from the fourth on 1500 to 3000 ms.
  for (int i = 0; i < 8; ++i) {
    const Millis wa = a.Next();
    const Millis wb = b.Next();
    EXPECT_GE(wa.count(), step / 2);
    EXPECT_LE(wa.count(), step);
    differ = differ || wa != wb;
    step = std::min<int64_t>(step * 2, 3000);
  }
  EXPECT_TRUE(differ);  // two clients do not come back in step
  // Without the reset the next wait would be at least 1500 ms, so this bound shows that the step
  // went back to the start.
  a.Reset();
  EXPECT_LE(a.Next().count(), 400);
}

TEST(BackoffTest, RenewsAtTheFractionOrTheShorterInterval) {
  // 33 percent of 60 s is 19800 ms. An interval of 0 means none is set, while 500 ms wins because
  // it is shorter.
  EXPECT_EQ(RenewDelay(60, 33, 0), Millis(19800));
  EXPECT_EQ(RenewDelay(60, 33, 500), Millis(500));
  EXPECT_EQ(RenewDelay(3600, 50, 0), Millis(1800000));
  EXPECT_EQ(RenewDelay(0, 33, 0), Millis(100));  // never a busy loop
  EXPECT_EQ(RenewDelay(-5, 33, 0), Millis(100));
}

TEST(AnswerTest, ALeaseAnswerNeedsAnIdAndConsistentTimes) {
  // The three times differ, so the length of 60 can only come from 80 - 20; counting from
  // createdAt would give 70.
  Result<LeaseAnswer> good = ParseLeaseAnswer(
      R"({"id":"c721","fingerprint":"","leaseDuration":60,"offline":false,)"
      R"("createdAt":10,"updatedAt":20,"expiresAt":80,"metadata":null})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->id, "c721");
  EXPECT_EQ(good->expires_at - good->updated_at, 60);
  // The id must be a non-empty string, both times must be present as whole numbers, and the end
  // may not come before the update, as 2 does before 9.
  for (const char* bad :
       {"", "not json", "[]", "{}", R"({"id":"","updatedAt":1,"expiresAt":2})",
        R"({"id":5,"updatedAt":1,"expiresAt":2})",
        R"({"id":"a","updatedAt":"1","expiresAt":2})",
        R"({"id":"a","updatedAt":1})",
        R"({"id":"a","updatedAt":1.5,"expiresAt":2})",
        R"({"id":"a","updatedAt":9,"expiresAt":2})", R"({"id":"a",)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLeaseAnswer(bad).ok());
  }
}

TEST(AnswerTest, ErrorBodiesGiveCodeAndMessageOrTheStandbyStatus) {
  ErrorBody e = ParseErrorBody(
      R"({"code":"NO_FLOATING_LICENSE_AVAILABLE","message":"No seat"})");
  EXPECT_EQ(e.code, "NO_FLOATING_LICENSE_AVAILABLE");
  EXPECT_EQ(e.message, "No seat");
  // With no message member, the status text takes its place.
  EXPECT_EQ(ParseErrorBody(R"({"status":"standby","version":"4"})").message,
            "standby");
  EXPECT_EQ(ParseErrorBody("<html>").message, "");
}

TEST(AnswerTest, TheTakeBodySendsSeatsAndOfflineMembersOnlyWhenSet) {
  Identity id{"ws-1", "linux", "6.1", "u", "2.0"};
  TakeParams plain;
  plain.metadata = {{"product", "cad"}};
  auto body = boost::json::parse(TakeBody(id, plain)).as_object();
  EXPECT_EQ(body["hostname"], "ws-1");
  // Unlike seats and leaseDuration, this member is sent even when it is false.
  EXPECT_EQ(body["offline"], false);
  EXPECT_FALSE(body.contains("seats"));
  EXPECT_FALSE(body.contains("leaseDuration"));
  EXPECT_EQ(body["metadata"].as_array()[0].as_object()["value"], "cad");

  TakeParams offline;
  offline.offline = true;
  offline.fingerprint = "f3a9";
  offline.duration_seconds = 3600;
  offline.seats = 2;
  body = boost::json::parse(TakeBody(id, offline)).as_object();
  EXPECT_EQ(body["fingerprint"], "f3a9");
  EXPECT_EQ(body["leaseDuration"], 3600);
  EXPECT_EQ(body["seats"], 2);
}

}  // namespace
}  // namespace corvane::client_lib
