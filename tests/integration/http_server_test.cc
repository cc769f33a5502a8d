// The HTTP server over real sockets on loopback: keep-alive, pipelining,
// limits, 100-continue, the connection cap, TLS, listen failures, IPv4/IPv6
// listening and the client address.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_server/router.h"
#include "http_server/server.h"
#include "http_server/testing.h"
#include "http_server/tls_context.h"

namespace corvane::http_server {
namespace {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

// Answers every request with "method path body | client | remote".
Router EchoRouter() {
  Router router;
  router.Use([](Context& ctx) -> HandlerResult {
    return ctx.SendString(
        200, std::string(ctx.Method()) + " " + std::string(ctx.Path()) + " " +
                 std::string(ctx.Body()) + "|" + std::string(ctx.ClientIp()) +
                 "|" + std::string(ctx.RemoteIp()));
  });
  return router;
}

// A blocking client whose every wait is bounded, so a broken server fails
// the test instead of hanging it. Stream is a TCP socket or a TLS stream.
template <class Stream = tcp::socket>
class Client {
 public:
  // Arguments after the port go to the stream's constructor behind the io_context; a TLS stream
  // takes its ssl::context this way. A failed connect is recorded in connected_ rather than
  // thrown, because one test expects a refused connection. The host must be a numeric address,
  // since make_address throws on anything else.
  template <class... Args>
  Client(const std::string& host, uint16_t port, Args&&... args)
      : stream_(ioc_, std::forward<Args>(args)...) {
    ErrorCode ec;
    Lowest().connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  Stream& stream() { return stream_; }
  // The TCP socket under either kind of stream. Connecting and cancelling are done on it, and a
  // TLS stream reaches it only through next_layer(); `if constexpr` keeps the branch that would
  // not compile for the other type from being instantiated.
  tcp::socket& Lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  // Runs one asynchronous operation for at most `limit`.
  template <class Start>
  ErrorCode Run(Start start, std::chrono::milliseconds limit = 5000ms) {
    // The completion handler writes to these two locals by reference, so Run must not return while
    // the operation is still pending.
    bool done = false;
    ErrorCode result;
    // The trailing pack swallows further handler arguments, such as the byte count async_write
    // passes, so one lambda fits writes, reads and handshakes.
    start([&](ErrorCode ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that has run out of work stays stopped, and a later run would return at once
    // without restart().
    ioc_.restart();
    ioc_.run_for(limit);
    // On a timeout the operation is cancelled and the context run until the aborted handler has
    // fired. Without this the handler could later write to dead stack variables, here and in the
    // caller's buffer. Whatever result it brings is dropped in favour of timed_out.
    if (!done) {
      ErrorCode ignored;
      Lowest().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    return result;
  }

  // The bytes are not copied. A temporary string is fine as the argument, because Run returns only
  // after the write has finished or been cancelled. A falsy result means that everything was
  // written.
  ErrorCode Send(std::string_view bytes) {
    return Run([&](auto handler) {
      asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                        handler);
    });
  }

  // Reads until `count` responses are whole, the peer closes, or `limit`.
  std::vector<ParsedResponse> Read(size_t count, std::vector<bool> head = {},
                                   std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      auto responses = ParseResponsesForTesting(received_, head);
      if (responses.size() >= count || closed_) return responses;
      if (ReadOnce(65536, limit) == asio::error::timed_out) return responses;
    }
  }

  // One read of at most `most` bytes, appended to received().
  ErrorCode ReadOnce(size_t most, std::chrono::milliseconds limit = 5000ms) {
    std::string buf(most, '\0');
    size_t n = 0;
    ErrorCode ec = Run(
        [&](auto handler) {
          stream_.async_read_some(asio::buffer(buf),
                                  [&n, handler](ErrorCode e, size_t k) mutable {
                                    n = k;
                                    handler(e);
                                  });
        },
        limit);
    if (ec == asio::error::timed_out) return ec;
    received_.append(buf, 0, n);
    if (ec) closed_ = true;
    return ec;
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

 private:
  // Declared before stream_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  Stream stream_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server({}, EchoRouter());
  ASSERT_TRUE(server.ok());
  Client client("127.0.0.1", server.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    std::string path = "/r" + std::to_string(i);
    ASSERT_FALSE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The count is cumulative, so the third round asks for 3 responses and looks at index 2.
    auto responses = client.Read(i + 1);
    ASSERT_EQ(responses.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(responses[i].body, "GET " + path + " |127.0.0.1|127.0.0.1");
    EXPECT_TRUE(responses[i].Header("Date").has_value());
    EXPECT_FALSE(responses[i].Header("Server").has_value());
  }
  EXPECT_FALSE(client.closed());
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server({}, EchoRouter());
  ASSERT_TRUE(server.ok());
  Client client("127.0.0.1", server.port());
  std::string requests;
  for (int i = 0; i < 20; ++i) {
    requests += "POST /" + std::to_string(i) +
                " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
  }
  // With the 20 POSTs this makes 22 requests in one write: the HEAD is at index 20 and the closing
  // GET at index 21.
  requests +=
      "HEAD /h HTTP/1.1\r\n\r\nGET /last HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_FALSE(client.Send(requests));
  std::vector<bool> head(22, false);
  // Without this mark the parser would take the HEAD answer's Content-Length at its word and
  // swallow the start of the next response as a body.
  head[20] = true;
  auto responses = client.Read(22, head);
  ASSERT_EQ(responses.size(), 22u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(responses[i].body,
              "POST /" + std::to_string(i) + " x|127.0.0.1|127.0.0.1");
  }
  EXPECT_EQ(responses[20].body, "");
  // A HEAD answer announces the length its body would have had: "HEAD /h " is 8 characters and the
  // two addresses with their bars are 20, so 28.
  EXPECT_EQ(
      responses[20].Header("Content-Length"),
      std::to_string(std::string_view("HEAD /h |127.0.0.1|127.0.0.1").size()));
  EXPECT_EQ(responses[21].body, "GET /last |127.0.0.1|127.0.0.1");
  // One response more than was requested can never arrive, so the read goes on until the close is
  // seen. Its result is unused, and so the HEAD mark is left out.
  client.Read(23);  // the server closes after "Connection: close"
  EXPECT_TRUE(client.closed());
}

// The observer hears of each answer under its route's label (a filter's
// answer under the route it stood before), and of the connection.
TEST(HttpServerTest, TheObserverHearsEachAnswerByItsRoute) {
  struct Recorder : ServerObserver {
    void Answered(int route, int status, int64_t nanos) override {
      // Calls come from the server's side while the test thread polls the list, hence the lock;
      // the two counters are atomic for the same reason.
      std::lock_guard<std::mutex> hold(mu);
      answers.emplace_back(route, status);
      EXPECT_GE(nanos, 0);
    }
    void ConnectionOpened() override { ++opened; }
    void ConnectionClosed() override { ++closed; }
    std::mutex mu;
    std::vector<std::pair<int, int>> answers;
    std::atomic<int> opened{0}, closed{0};
  } recorder;
  Router router;
  // This filter has no label and does not appear in Labels(). Its 403 is therefore reported under
  // index 0, the route registered after it.
  router.Use([](Context& ctx) -> HandlerResult {
    if (ctx.Path() == "/items/blocked") return ctx.SendEmpty(403);
    return Flow::kNext;
  });
  router.Get("/items/:id", {[](Context& ctx) -> HandlerResult {
               return ctx.SendEmpty(204);
             }});
  router.Use(
      [](Context& ctx) -> HandlerResult {
        return ctx.Path() == "/app.js" ? ctx.SendEmpty(200) : Flow::kNext;
      },
      "static");
  router.Use([](Context& ctx) -> HandlerResult { return ctx.Redirect("/"); },
             "fallback");
  // The route number the observer receives is an index into this list: 0 for "/items/:id", 1 for
  // "static", 2 for "fallback".
  ASSERT_EQ(router.Labels(),
            (std::vector<std::string>{"/items/:id", "static", "fallback"}));
  Settings settings;
  // The settings hold a plain pointer, so the recorder is declared outside the block and outlives
  // the server.
  settings.observer = &recorder;
  {
    // At the end of this block the client is destroyed first, then the server. The checks below
    // read the answers without the lock and expect the close to have been counted, so they must
    // stay after it.
    TestServer server(settings, std::move(router));
    ASSERT_TRUE(server.ok());
    Client client("127.0.0.1", server.port());
    // One request for each outcome: the route, the filter, the static handler, the fallback, and
    // an HTTP version the server rejects.
    ASSERT_FALSE(client.Send(
        "GET /items/7 HTTP/1.1\r\n\r\nGET /items/blocked HTTP/1.1\r\n\r\n"
        "GET /app.js HTTP/1.1\r\n\r\nGET /nowhere HTTP/1.1\r\n\r\n"
        "GET / HTTP/9.9\r\n\r\n"));
    client.Read(5);
    // The observer hears of an answer once its write has completed, which
    // may be just after the client has read it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 seconds. If answers are missing the loop simply ends, and the comparison
    // below reports which.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(recorder.mu);
        if (recorder.answers.size() >= 5) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The rejected version reached no route, so its 400 is reported under -1. The order is that of
  // the requests on the connection.
  EXPECT_EQ(recorder.answers,
            (std::vector<std::pair<int, int>>{
                {0, 204}, {0, 403}, {1, 200}, {2, 301}, {-1, 400}}));
  EXPECT_EQ(recorder.opened, 1);
  EXPECT_EQ(recorder.closed, 1);
}

// Limits over a socket: the answer reaches the client even while it is
// still sending, and the connection then closes.
TEST(HttpServerTest, OversizedRequestsAreAnsweredThenClosed) {
  Settings settings;
  // std::get throws if the error holds another alternative; the refusals in this test are expected
  // to arrive as LibraryError.
  settings.error_handler = [](Context& ctx, const HandlerError& error) {
    const auto& library = std::get<LibraryError>(error);
    ctx.SendJson(library.status, "{\"message\":\"" + library.message + "\"}");
  };
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // The first case exceeds the body limit with 5 MiB (5 * 1024 * 1024 = 5242880 bytes), the second
  // the header limit with a 5000-byte value. Neither limit is set here, so both cases rest on the
  // defaults in Settings.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n" +
           std::string(5242880, 'x'),
       413, R"({"message":"Request Entity Too Large"})"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431,
       R"({"message":"Request Header Fields Too Large"})"},
  };
  TestServer server(settings, EchoRouter());
  ASSERT_TRUE(server.ok());
  for (const Case& c : cases) {
    Client client("127.0.0.1", server.port());
    // The whole request is written before anything is read, so this succeeds only if the server
    // keeps taking bytes after it has refused. The appended GET must go unanswered.
    ASSERT_FALSE(client.Send(c.request + "GET /next HTTP/1.1\r\n\r\n"));
    // Asking for two responses makes the read last until the close, which proves that there is
    // just one.
    auto responses = client.Read(2);
    ASSERT_EQ(responses.size(), 1u) << c.status;
    EXPECT_EQ(responses[0].status, c.status);
    EXPECT_EQ(responses[0].body, c.body);
    EXPECT_TRUE(client.closed());
  }
}

TEST(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  TestServer server({}, EchoRouter());
  ASSERT_TRUE(server.ok());
  Client client("127.0.0.1", server.port());
  ASSERT_FALSE(client.Send(
      "PUT /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The interim 100 counts as a response of its own, so the final answer is the second, at index
  // 1.
  auto interim = client.Read(1);
  ASSERT_EQ(interim.size(), 1u);
  EXPECT_EQ(interim[0].status, 100);
  // The four promised body bytes are sent only now, after the server has asked for them.
  ASSERT_FALSE(client.Send("data"));
  auto responses = client.Read(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].body, "PUT /c data|127.0.0.1|127.0.0.1");
}

TEST(HttpServerTest, AcceptingPausesAtTheConnectionCap) {
  Settings settings;
  settings.max_connections = 1;
  TestServer server(settings, EchoRouter());
  ASSERT_TRUE(server.ok());
  auto first = std::make_unique<Client<>>("127.0.0.1", server.port());
  ASSERT_FALSE(first->Send("GET /first HTTP/1.1\r\n\r\n"));
  // Reading this answer proves that the first connection has been accepted and fills the cap of 1
  // before the second one connects.
  ASSERT_EQ(first->Read(1).size(), 1u);
  // The kernel completes the second handshake, but it is not served yet.
  Client second("127.0.0.1", server.port());
  ASSERT_FALSE(second.Send("GET /second HTTP/1.1\r\n\r\n"));
  // Nothing within 300 ms means not served. The request is not lost: it waits in the socket's
  // buffer and is answered below without being sent again.
  EXPECT_TRUE(second.Read(1, {}, 300ms).empty());
  // Destroying the client closes its socket, which frees the only place under the cap.
  first.reset();
  auto responses = second.Read(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /second |127.0.0.1|127.0.0.1");
}

// Deadlines short enough for a test; in service they are 30 and 5 seconds.
constexpr auto kDeadline = 300ms;

Settings ShortDeadlines() {
  Settings settings;
  settings.handshake_deadline = kDeadline;
  settings.head_deadline = kDeadline;
  settings.drain_deadline = kDeadline;
  return settings;
}

// A head that stops half-way is closed after its deadline; a connection idle
// between requests, or before its first, is kept however long it waits.
TEST(HttpServerTest, HalfSentHeadIsClosedAfterItsDeadlineButIdleIsNot) {
  TestServer server(ShortDeadlines(), EchoRouter());
  ASSERT_TRUE(server.ok());
  // Three states side by side: `idle` has had one answer, `fresh` sends nothing until the end, and
  // `half` stops in the middle of a header line.
  Client idle("127.0.0.1", server.port());
  Client fresh("127.0.0.1", server.port());
  Client half("127.0.0.1", server.port());
  ASSERT_FALSE(idle.Send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(idle.Read(1).size(), 1u);
  ASSERT_FALSE(half.Send("GET /b HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  // The wait may last ten deadlines (3 s) but ends as soon as the server closes. The empty result
  // also shows that no error response is sent first.
  EXPECT_TRUE(half.Read(1, {}, 10 * kDeadline).empty());
  EXPECT_TRUE(half.closed());
  // Four more deadlines (1.2 s) put both remaining connections well past the limit that ended the
  // half-sent one.
  std::this_thread::sleep_for(4 * kDeadline);
  ASSERT_FALSE(idle.Send("GET /c HTTP/1.1\r\n\r\n"));
  auto responses = idle.Read(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].body, "GET /c |127.0.0.1|127.0.0.1");
  ASSERT_FALSE(fresh.Send("GET /d HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(fresh.Read(1).size(), 1u);
}

// After a refusal the server reads what the client still sends, so that it
// sees the answer rather than a reset, but only until the drain deadline.
TEST(HttpServerTest, DrainAfterARefusalEndsAtItsDeadline) {
  TestServer server(ShortDeadlines(), EchoRouter());
  ASSERT_TRUE(server.ok());
  Client client("127.0.0.1", server.port());
  ASSERT_FALSE(client.Send(
      "GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n"));
  auto responses = client.Read(2);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 431);
  std::this_thread::sleep_for(4 * kDeadline);
  // Bytes to a socket the server has closed are answered with a reset.
  ErrorCode ec;
  // The first write after the close can still succeed, because the reset comes back only in reply
  // to it. Hence up to 20 tries, 50 ms apart, until one fails.
  for (int i = 0; i < 20 && !ec; ++i) {
    ec = client.Send("more");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ec);
}

// At 90% of the connection cap the longest idle connections are closed
// until fewer than 80% remain; new clients are served and one warning
// is given.
TEST(HttpServerTest, LongestIdleConnectionsGiveWayNearTheCap) {
  std::mutex mu;
  std::vector<std::string> warnings;
  Settings settings;
  settings.max_connections = 10;
  settings.warning_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    warnings.emplace_back(line);
  };
  TestServer server(settings, EchoRouter());
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<Client<>>> clients;
  auto add = [&] {
    clients.push_back(std::make_unique<Client<>>("127.0.0.1", server.port()));
    EXPECT_FALSE(clients.back()->Send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(clients.back()->Read(1).size(), 1u);
    std::this_thread::sleep_for(5ms);  // idle since distinct times
  };
  for (int i = 0; i < 10; ++i) add();  // the 9th closes the two oldest
  for (size_t i = 0; i < clients.size(); ++i) {
    Client<>& c = *clients[i];
    ErrorCode ec = c.Send("GET /again HTTP/1.1\r\n\r\n");
    size_t answers = ec ? 1 : c.Read(2).size();
    EXPECT_EQ(answers, i < 2 ? 1u : 2u) << i;
    EXPECT_EQ(c.closed(), i < 2) << i;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Open connections near the limit (9 of 10): closing the longest "
            "idle ones, then the most stalled");
}

// Answers with the path; "/slow" only after `delay`.
Router SlowPathRouter(std::chrono::milliseconds delay) {
  Router router;
  router.Use([delay](Context& ctx) -> HandlerResult {
    if (ctx.Path() == "/slow") ctx.DelayAnswer(delay);
    return ctx.SendString(200, std::string(ctx.Path()));
  });
  return router;
}

// A body must keep coming, 64 KiB per step once begun: one that stops
// before its first 64 KiB, or after it, is closed at the deadline; one that
// keeps the pace is served, though it takes longer than a deadline.
TEST(HttpServerTest, BodyMustKeepComingAtItsRate) {
  Settings settings;
  settings.body_deadline = 1s;
  settings.body_step_deadline = 1s;
  TestServer server(settings, EchoRouter());
  ASSERT_TRUE(server.ok());
  const std::string step(65536, 'x');
  const std::string head =
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(6 * step.size()) +
      "\r\n\r\n";
  Client early("127.0.0.1", server.port());
  Client late("127.0.0.1", server.port());
  Client steady("127.0.0.1", server.port());
  ASSERT_FALSE(early.Send(head + "x"));
  ASSERT_FALSE(late.Send(head + step + "x"));
  ASSERT_FALSE(steady.Send(head));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_FALSE(steady.Send(step));
  }
  auto responses = steady.Read(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body.size(),
            std::string("POST / ").size() + 6 * step.size() +
                std::string("|127.0.0.1|127.0.0.1").size());
  for (Client<>* stopped : {&early, &late}) {
    EXPECT_TRUE(stopped->Read(1, {}, 5s).empty());
    EXPECT_TRUE(stopped->closed());
  }
}

// The two tests below need the kernel's bound on unsent bytes (Linux):
// without it, as on Windows, the socket buffers take a whole answer of a
// megabyte and the server has nothing left to wait for.
#if !defined(_WIN32)
// A router whose every answer is `size` bytes, counting the requests.
Router SizedAnswers(size_t size, std::atomic<int>& served) {
  Router router;
  router.Use([body = std::string(size, 'a'), &served](Context& ctx) {
    ++served;
    return HandlerResult(ctx.SendString(200, body));
  });
  return router;
}

// The client's receive buffer kept small, so that what it does not take
// waits on the server's side.
template <class Stream>
void TakeLittle(Client<Stream>& client) {
  client.Lowest().set_option(asio::socket_base::receive_buffer_size(65536));
}

// An answer must be taken 64 KiB per step: a client that stops reading is
// closed at the deadline, one that reads slowly but keeps the pace gets the
// whole answer, though it takes longer than a deadline.
TEST(HttpServerTest, AnswerMustBeTakenAtItsRate) {
  Settings settings;
  settings.write_step_deadline = 1s;
  settings.unsent_answer_limit = 65536;
  std::atomic<int> served{0};
  constexpr size_t kAnswer = 1024 * 1024;
  TestServer server(settings, SizedAnswers(kAnswer, served));
  ASSERT_TRUE(server.ok());
  Client stalled("127.0.0.1", server.port());
  Client slow("127.0.0.1", server.port());
  TakeLittle(stalled);
  TakeLittle(slow);
  ASSERT_FALSE(stalled.Send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(slow.Send("GET / HTTP/1.1\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  while (slow.received().size() < kAnswer && !slow.closed()) {
    std::this_thread::sleep_for(100ms);
    ASSERT_NE(slow.ReadOnce(32768), asio::error::timed_out);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - began, 1s);
  auto responses = slow.Read(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body.size(), kAnswer);
  EXPECT_TRUE(stalled.Read(1, {}, 5s).empty());
  EXPECT_TRUE(stalled.closed());
  EXPECT_LT(stalled.received().size(), kAnswer);
}

// A client that sends request after request and reads nothing: once the
// answers it has not taken pass the bound, the server stops reading its
// requests, and then closes it at the write deadline.
TEST(HttpServerTest, PipelinedRequestsStopBeingReadWhileTheirAnswersWait) {
  Settings settings;
  settings.write_step_deadline = 1s;
  settings.unsent_answer_limit = 65536;
  std::atomic<int> served{0};
  constexpr size_t kAnswer = 16384;
  TestServer server(settings, SizedAnswers(kAnswer, served));
  ASSERT_TRUE(server.ok());
  Client client("127.0.0.1", server.port());
  TakeLittle(client);
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += "GET / HTTP/1.1\r\n\r\n";
  ASSERT_FALSE(client.Send(requests));
  std::this_thread::sleep_for(500ms);
  // What the client's buffer, the unsent bound and a segment in flight
  // hold; the send buffer alone would take up to 4 MiB (256 answers).
  const int read = served.load();
  EXPECT_LT(read, 64);
  std::this_thread::sleep_for(2s);  // past the write deadline
  EXPECT_EQ(served.load(), read);
  auto responses = client.Read(2000, {}, 5s);
  EXPECT_TRUE(client.closed());
  EXPECT_LT(responses.size(), static_cast<size_t>(read));
}
#endif  // !defined(_WIN32)

// Request bodies count by their length against the address's bytes in
// flight until answered; a body beyond the bound is refused at once, before
// any 100 Continue, and its connection closes. A trusted proxy is exempt.
TEST(HttpServerTest, BodiesBeyondTheAddressBoundAreRefused) {
  const std::string head =
      "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 600000"
      "\r\n\r\n";
  for (bool trusted : {false, true}) {
    Settings settings;
    settings.body_bytes_per_ip = 1000000;
    if (trusted) settings.trusted_proxies = {"127.0.0.1"};
    TestServer server(settings, EchoRouter());
    ASSERT_TRUE(server.ok());
    Client first("127.0.0.1", server.port());
    ASSERT_FALSE(first.Send(head));
    auto interim = first.Read(1);
    ASSERT_EQ(interim.size(), 1u);
    EXPECT_EQ(interim[0].status, 100);  // its body is counted
    Client second("127.0.0.1", server.port());
    ASSERT_FALSE(second.Send(head));
    auto answer = second.Read(1);
    ASSERT_EQ(answer.size(), 1u);
    if (trusted) {
      EXPECT_EQ(answer[0].status, 100);
      continue;
    }
    EXPECT_EQ(answer[0].status, 503);
    EXPECT_EQ(answer[0].Header("Connection"), "close");
    EXPECT_TRUE(second.Read(2).size() == 1 && second.closed());
    // Once the first is answered, its bytes are free again.
    ASSERT_FALSE(first.Send(std::string(600000, 'x')));
    ASSERT_EQ(first.Read(2).size(), 2u);
    Client third("127.0.0.1", server.port());
    ASSERT_FALSE(third.Send(head));
    auto third_answer = third.Read(1);
    ASSERT_EQ(third_answer.size(), 1u);
    EXPECT_EQ(third_answer[0].status, 100);
  }
}

// Near the cap the longest idle connections go first, then the stalled
// ones, the longest stalled first; a request waiting for its handler's
// answer is never ended.
TEST(HttpServerTest, StalledRequestsGiveWayNearTheCapAfterIdleOnes) {
  Settings settings;
  settings.max_connections = 10;  // relief at 9 open, down to 7
  TestServer server(settings, SlowPathRouter(2s));
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<Client<>>> stalled;
  Client idle("127.0.0.1", server.port());
  ASSERT_FALSE(idle.Send("GET /idle HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(idle.Read(1).size(), 1u);
  Client waiting("127.0.0.1", server.port());
  ASSERT_FALSE(waiting.Send("GET /slow HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Client<>>("127.0.0.1", server.port()));
    ASSERT_FALSE(stalled.back()->Send(
        i % 2 == 0 ? "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"
                   : "GET / HTTP/1.1\r\nX-Slow: "));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(1100ms);  // stalled for over a second
  Client fresh("127.0.0.1", server.port());
  ASSERT_FALSE(fresh.Send("GET /fresh HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(fresh.Read(1).size(), 1u);
  EXPECT_TRUE(idle.Read(2, {}, 2s).size() == 1 && idle.closed());
  for (size_t i = 0; i < stalled.size(); ++i) {
    stalled[i]->Read(1, {}, i == 0 ? 2000ms : 100ms);
    EXPECT_EQ(stalled[i]->closed(), i == 0) << i;
  }
  auto answer = waiting.Read(1, {}, 5s);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].body, "/slow");
}

// A handler's delayed answer waits on a timer: the one serving thread
// answers other connections meanwhile.
TEST(HttpServerTest, DelayedAnswerHoldsNoThread) {
  Settings settings;
  settings.threads = 1;
  TestServer server(settings, SlowPathRouter(3s));
  ASSERT_TRUE(server.ok());
  Client slow("127.0.0.1", server.port());
  Client quick("127.0.0.1", server.port());
  ASSERT_FALSE(slow.Send("GET /slow HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(quick.Send("GET /quick HTTP/1.1\r\n\r\n"));
  auto quick_answer = quick.Read(1, {}, 2s);
  ASSERT_EQ(quick_answer.size(), 1u);
  EXPECT_EQ(quick_answer[0].body, "/quick");
  EXPECT_TRUE(slow.Read(1, {}, 50ms).empty());
  auto slow_answer = slow.Read(1, {}, 5s);
  ASSERT_EQ(slow_answer.size(), 1u);
  EXPECT_EQ(slow_answer[0].body, "/slow");
}

// An answer built aside holds no serving thread while it is built, reads
// the request and sets headers as a handler does, and its errors go through
// the error handler; the connection goes on with the next request.
TEST(HttpServerTest, AnswerBuiltAsideHoldsNoServingThread) {
  Settings settings;
  settings.threads = 1;
  settings.aside_threads = 1;
  std::promise<void> quick_answered;
  std::shared_future<void> answered = quick_answered.get_future().share();
  Router router;
  router.Use([answered](Context& ctx) -> HandlerResult {
    if (ctx.Path() == "/slow") {
      ctx.AnswerAside([answered](Context& c) -> HandlerResult {
        // Built only once the serving thread has answered another client.
        if (answered.wait_for(5s) != std::future_status::ready) {
          return Error{"the serving thread was held"};
        }
        c.SetHeader("X-Built", "aside");
        return c.SendString(
            200, std::string(c.Path()) + "?" + std::string(c.RawQuery()));
      });
      return Flow::kDone;
    }
    if (ctx.Path() == "/fails") {
      ctx.AnswerAside([](Context&) -> HandlerResult {
        throw std::runtime_error("aside failure");
      });
      return Flow::kDone;
    }
    return ctx.SendString(200, std::string(ctx.Path()));
  });
  TestServer server(settings, std::move(router));
  ASSERT_TRUE(server.ok());
  Client slow("127.0.0.1", server.port());
  Client quick("127.0.0.1", server.port());
  ASSERT_FALSE(slow.Send("GET /slow?a=1 HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(quick.Send("GET /quick HTTP/1.1\r\n\r\n"));
  auto quick_answer = quick.Read(1, {}, 2s);
  ASSERT_EQ(quick_answer.size(), 1u);
  EXPECT_EQ(quick_answer[0].body, "/quick");
  quick_answered.set_value();
  auto slow_answer = slow.Read(1, {}, 5s);
  ASSERT_EQ(slow_answer.size(), 1u);
  EXPECT_EQ(slow_answer[0].status, 200);
  EXPECT_EQ(slow_answer[0].body, "/slow?a=1");
  EXPECT_EQ(slow_answer[0].Header("X-Built"), "aside");
  ASSERT_FALSE(
      slow.Send("GET /fails HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"));
  auto all = slow.Read(3, {}, 5s);  // every answer on this connection
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].status, 500);
  EXPECT_EQ(all[2].body, "/next");
}

TEST(HttpServerTest, ClientAddressBehindATrustedProxy) {
  struct Case {
    std::vector<std::string> trusted;
    std::string forwarded;  // empty: no header
    std::string client;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, "garbage, 172.16.0.9, 127.0.0.1", "172.16.0.9"},
      {{"127.0.0.1"}, "", "127.0.0.1"},
      {{}, "10.9.8.7", "127.0.0.1"},
      {{"10.0.0.1"}, "10.9.8.7", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.trusted_proxies = c.trusted;
    TestServer server(settings, EchoRouter());
    ASSERT_TRUE(server.ok());
    Client client("127.0.0.1", server.port());
    std::string header =
        c.forwarded.empty() ? "" : "X-Forwarded-For: " + c.forwarded + "\r\n";
    ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\n" + header + "\r\n"));
    auto responses = client.Read(1);
    ASSERT_EQ(responses.size(), 1u);
    // The last field is the address of the socket's peer, which the header never changes.
    EXPECT_EQ(responses[0].body, "GET / |" + c.client + "|127.0.0.1")
        << c.forwarded;
  }
}

// With IPv6 off the server listens on IPv4 only; with it on, one socket
// takes both, and an IPv4 client is still named in dotted form. These bind
// to all interfaces, as the server does in service; clients use loopback.
TEST(HttpServerTest, ListensOnIpv4OrDualStack) {
  struct Case {
    bool enable_ipv6;
    bool v4_served;
    bool v6_served;
  };
  for (const Case& c : {Case{false, true, false}, Case{true, true, true}}) {
    Settings settings;
    settings.enable_ipv6 = c.enable_ipv6;
    TestServer server(settings, EchoRouter(), TestServer::Bind::kAsConfigured);
    ASSERT_TRUE(server.ok()) << server.listen_error()->text;
    for (auto [host, served] :
         {std::pair{"127.0.0.1", c.v4_served}, std::pair{"::1", c.v6_served}}) {
      Client client(host, server.port());
      // With IPv6 off the connect to ::1 itself must fail; the loop then moves on, as there is
      // nothing to send to.
      EXPECT_EQ(client.connected(), served)
          << host << " ipv6=" << c.enable_ipv6;
      if (!client.connected()) continue;
      ASSERT_FALSE(client.Send("GET / HTTP/1.1\r\n\r\n"));
      auto responses = client.Read(1);
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_EQ(responses[0].body, "GET / |" + std::string(host) + "|" + host);
    }
  }
}

TEST(HttpServerTest, PortInUseIsAnOtherError) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, and this constructor also binds and listens. The
  // acceptor must stay alive while the server starts, or the port would be free again.
  tcp::acceptor taken(ioc,
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Settings settings;
  settings.port = taken.local_endpoint().port();
  TestServer server(settings, EchoRouter());
  EXPECT_FALSE(server.ok());
  ASSERT_TRUE(server.listen_error().has_value());
  EXPECT_EQ(server.listen_error()->kind, ListenError::kOther);
  EXPECT_FALSE(server.listen_error()->text.empty());
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The PEM text that `write` puts into a memory BIO; empty if it fails.
template <typename Write>
std::string Pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
  return Pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

// A self-signed CA certificate for localhost, valid for two days.
std::string SelfSignedPem(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return "";
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ca(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                          "critical,CA:TRUE"),
      X509_EXTENSION_free);
  if (!ca || X509_add_ext(cert.get(), ca.get(), -1) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return "";
  }
  return Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

// Certificate files made through the library for this run: no shell and no
// openssl tool, so that the suite runs wherever the tests do.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(
        std::filesystem::temp_directory_path() /
        ("corvane_tls_" + std::to_string(std::random_device{}())));
    std::filesystem::create_directories(*dir_);
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}),
               EVP_PKEY_free);
    KeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                 EVP_PKEY_free);
    ASSERT_TRUE(key && other);
    const std::pair<const char*, std::string> files[] = {
        {"key.pem", KeyPem(key.get())},
        {"cert.pem", SelfSignedPem(key.get())},
        {"other.pem", KeyPem(other.get())},
        {"not_pem.txt", "hello"}};
    for (const auto& [name, text] : files) {
      ASSERT_FALSE(text.empty()) << name;
      std::ofstream(File(name), std::ios::binary) << text;
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string File(const char* name) { return (*dir_ / name).string(); }
  static Settings TlsSettings(std::string cert, std::string key) {
    Settings settings;
    settings.tls = true;
    settings.cert_path = std::move(cert);
    settings.key_path = std::move(key);
    return settings;
  }
  static std::filesystem::path* dir_;
};
std::filesystem::path* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, ServesHttpsWithTls12OrLater) {
  TestServer server(TlsSettings(File("cert.pem"), File("key.pem")),
                    EchoRouter());
  ASSERT_TRUE(server.ok()) << server.listen_error()->text;
  ssl::context client_ctx(ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own root: the handshake succeeds only if
  // the server presents a certificate that verifies against this file.
  client_ctx.load_verify_file(File("cert.pem"));
  client_ctx.set_verify_mode(ssl::verify_peer);
  Client<ssl::stream<tcp::socket>> client("127.0.0.1", server.port(),
                                          client_ctx);
  ASSERT_TRUE(client.connected());
  // The constructor has only made the TCP connection. The handshake must finish before Send or
  // Read, which go through the TLS stream.
  ASSERT_FALSE(client.Run([&](auto handler) {
    client.stream().async_handshake(ssl::stream_base::client, handler);
  }));
  for (const char* path : {"/a", "/b"}) {
    ASSERT_FALSE(client.Send("GET " + std::string(path) + " HTTP/1.1\r\n\r\n"));
  }
  auto responses = client.Read(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].body, "GET /b |127.0.0.1|127.0.0.1");

  // The minimum version is read from a context built from the same files, rather than by
  // attempting handshakes with older protocols.
  auto ctx = MakeTlsContext(File("cert.pem"), File("key.pem"));
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*ctx)->native_handle()),
            TLS1_2_VERSION);
}

// A client that connects and never starts the handshake is closed after
// the handshake deadline.
TEST_F(TlsTest, HandshakeThatNeverComesIsClosedAfterItsDeadline) {
  Settings settings = TlsSettings(File("cert.pem"), File("key.pem"));
  settings.handshake_deadline = 300ms;
  TestServer server(settings, EchoRouter());
  ASSERT_TRUE(server.ok()) << server.listen_error()->text;
  // A plain TCP client on the TLS port: connecting succeeds, but no handshake bytes are ever sent.
  Client silent("127.0.0.1", server.port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.Read(1, {}, 3s).empty());
  EXPECT_TRUE(silent.closed());
}

TEST_F(TlsTest, CertificateOrKeyThatCannotBeLoadedIsATlsError) {
  struct Case {
    std::string cert;
    std::string key;
  };
  // One fault at a time: each file missing, each file not PEM, and last two readable files that do
  // not match. All must be reported as kTls.
  const Case cases[] = {
      {File("missing.pem"), File("key.pem")},
      {File("cert.pem"), File("missing.pem")},
      {File("not_pem.txt"), File("key.pem")},
      {File("cert.pem"), File("not_pem.txt")},
      {File("cert.pem"), File("other.pem")},  // key of another pair
  };
  for (const Case& c : cases) {
    TestServer server(TlsSettings(c.cert, c.key), EchoRouter());
    ASSERT_FALSE(server.ok()) << c.cert << " " << c.key;
    EXPECT_EQ(server.listen_error()->kind, ListenError::kTls)
        << c.cert << " " << c.key;
    EXPECT_FALSE(server.listen_error()->text.empty());
  }
}

TEST_F(TlsTest, PortInUseWithTlsIsAnOtherError) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc,
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The certificate and key are good here, so the only thing that can fail is binding the port,
  // and the error must not be labelled as a TLS one.
  Settings settings = TlsSettings(File("cert.pem"), File("key.pem"));
  settings.port = taken.local_endpoint().port();
  TestServer server(settings, EchoRouter());
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.listen_error()->kind, ListenError::kOther);
}

}  // namespace
}  // namespace corvane::http_server
