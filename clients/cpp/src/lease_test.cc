// Many threads on one client handle, and closes that meet renews in flight,
// against a small loopback server that answers every request with a lease:
// every call answers its status, and every lease taken is dropped once.
// Meant for the tsan preset as well.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "corvane_client.h"

namespace corvane::client_lib {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Answers each connection's one request on its own thread; counts them.
class LeaseServer {
 public:
  // Port 0 lets the system pick a free one, which is read back before the serving thread starts,
  // so Url() is right from the start.
  LeaseServer()
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  // The serving thread blocks in accept, so the flag is set first and a connection then wakes it.
  // Only after it has ended can no handler be added, and the handlers can be joined.
  ~LeaseServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (std::thread& t : handlers_) t.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  std::atomic<int> takes{0}, renews{0}, drops{0};

 private:
  void Serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The check after accept keeps the destructor's waking connection from being handed to a
      // handler.
      if (ec || stopping_) continue;
      // The socket moves into the handler's own thread, so a slow client does not hold up the
      // others.
      handlers_.emplace_back(
          [this, s = std::move(socket)]() mutable { Answer(s); });
    }
  }
  void Answer(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    // A connection that closes before a whole request arrives, as a cancelled renew may, is not
    // counted.
    if (ec) return;
    // The atomic increment gives each answer its own number, so a renew also brings a new id,
    // which the client has to take over while other threads read it.
    const int n = ++count_;
    if (req.method() == http::verb::post) ++takes;
    if (req.method() == http::verb::put) ++renews;
    if (req.method() == http::verb::delete_) ++drops;
    const long long now = std::time(nullptr);
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = "{\"id\":\"lease-" + std::to_string(n) +
                 "\",\"updatedAt\":" + std::to_string(now) +
                 ",\"expiresAt\":" + std::to_string(now + 60) + "}";
    res.prepare_payload();
    // The error is ignored because a client closing its lease may already have cut the connection.
    http::write(socket, res, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
  std::vector<std::thread> handlers_;  // touched by the serving thread only
};

TEST(LeaseTest, ThreadsShareOneClientAndClosesMeetRenewsInFlight) {
  LeaseServer server;
  corvane_client_options* options = nullptr;
  ASSERT_EQ(corvane_client_options_new(&options), CORVANE_OK);
  ASSERT_EQ(corvane_client_options_add_server(options, server.Url().c_str()),
            CORVANE_OK);
  // 33 percent of 60 s would be 19.8 s, so the 100 ms interval decides, and each lease comes due
  // for renewal while it is held.
  ASSERT_EQ(corvane_client_options_set_renew(options, 33, 100), CORVANE_OK);
  corvane_client* client = nullptr;
  ASSERT_EQ(corvane_client_new(options, &client, nullptr), CORVANE_OK);
  // Freed before the client is used, so the client must not depend on the options object.
  corvane_client_options_free(options);

  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      corvane_take_options* take = nullptr;
      corvane_take_options_new(&take);
      corvane_take_options_set_pool(take, ("pool-" + std::to_string(w)).c_str(),
                                    nullptr);
      for (int r = 0; r < kRounds; ++r) {
        corvane_lease* lease = nullptr;
        corvane_error error;
        if (corvane_lease_take(client, take, &lease, &error) != CORVANE_OK) {
          ++failures;
          // Without a lease there is nothing to read, renew or close.
          continue;
        }
        // Another thread reads the handle while its renews run.
        std::thread reader([lease] {
          char id[64];
          // 50 pauses of 2 ms keep the reader busy for at least 100 ms, about one renew interval.
          for (int i = 0; i < 50; ++i) {
            corvane_lease_id(lease, id, sizeof id);
            (void)corvane_lease_get_state(lease);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        });
        // The hold grows from 150 to 230 ms over the five rounds, so that the closes fall at
        // different points of the 100 ms renew cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 20 * r));
        // Rounds 0, 2 and 4 also renew from this thread, which may overlap with the lease's own
        // renew thread.
        if (r % 2 == 0 && corvane_lease_renew(lease, &error) != CORVANE_OK)
          ++failures;
        // Closing frees the lease, so the reader must be done with the handle first.
        reader.join();
        if (corvane_lease_close(lease, &error) != CORVANE_OK) ++failures;
      }
      corvane_take_options_free(take);
    });
  }
  // The workers use the client and the counters, so they must end before either is freed or read.
  for (std::thread& t : workers) t.join();
  corvane_client_free(client);
  EXPECT_EQ(failures, 0);
  // 6 threads times 5 rounds make 30 takes, and as many drops show that no close was lost or sent
  // twice.
  EXPECT_EQ(server.takes, kThreads * kRounds);
  EXPECT_EQ(server.drops, kThreads * kRounds);
  // Only a lower bound, since the number of scheduled renews depends on timing. The direct calls
  // give 6 * 3 = 18, so at least 12 must come from the renew threads.
  EXPECT_GE(server.renews, kThreads * kRounds);  // the threads' and the calls'
}

}  // namespace
}  // namespace corvane::client_lib
