// A thin C++ wrapper over corvane_client.h: owning, move-only handles, the
// same statuses and error details, and the lost callback as a
// std::function. Header-only: it adds nothing to the library's ABI.
#ifndef CORVANE_CLIENT_HPP_
#define CORVANE_CLIENT_HPP_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corvane_client.h"

namespace corvane::client {

// A call's status and, when it failed, the details.
struct Error {
  corvane_status status = CORVANE_OK;
  int http_status = 0;
  std::string server;
  std::string code;
  std::string message;

  explicit operator bool() const { return status != CORVANE_OK; }
  std::string Text() const {
    std::string text = corvane_status_text(status);
    if (!message.empty()) text += ": " + message;
    if (!server.empty()) text += " (" + server + ")";
    return text;
  }
};

namespace internal {

inline Error ToError(const corvane_error& e) {
  return Error{e.status, e.http_status, e.server, e.code, e.message};
}

template <typename F>
Error Call(F&& f) {
  corvane_error e{};
  f(&e);
  return ToError(e);
}

}  // namespace internal

class ClientOptions {
 public:
  ClientOptions() {
    corvane_client_options* raw = nullptr;
    corvane_client_options_new(&raw);
    handle_.reset(raw);
  }
  ClientOptions& AddServer(const std::string& url) {
    Check(corvane_client_options_add_server(handle_.get(), url.c_str()));
    return *this;
  }
  ClientOptions& CaFile(const std::string& path) {
    Check(corvane_client_options_set_ca_file(handle_.get(), path.c_str()));
    return *this;
  }
  ClientOptions& TimeoutMs(uint32_t ms) {
    Check(corvane_client_options_set_timeout_ms(handle_.get(), ms));
    return *this;
  }
  ClientOptions& BackoffMs(uint32_t initial_ms, uint32_t max_ms) {
    Check(corvane_client_options_set_backoff_ms(handle_.get(), initial_ms,
                                                max_ms));
    return *this;
  }
  ClientOptions& Renew(uint32_t percent, uint32_t interval_ms = 0) {
    Check(
        corvane_client_options_set_renew(handle_.get(), percent, interval_ms));
    return *this;
  }
  ClientOptions& Identity(const char* hostname, const char* os,
                          const char* os_version, const char* user_hash,
                          const char* client_version) {
    Check(corvane_client_options_set_identity(
        handle_.get(), hostname, os, os_version, user_hash, client_version));
    return *this;
  }
  // The first setter that failed, if any.
  corvane_status status() const { return status_; }
  const corvane_client_options* get() const { return handle_.get(); }

 private:
  void Check(corvane_status s) {
    if (status_ == CORVANE_OK) status_ = s;
  }
  struct Free {
    void operator()(corvane_client_options* o) const {
      corvane_client_options_free(o);
    }
  };
  std::unique_ptr<corvane_client_options, Free> handle_;
  corvane_status status_ = CORVANE_OK;
};

class Lease;

class TakeOptions {
 public:
  using LostFunction = std::function<void(Lease&, corvane_lost_reason)>;

  TakeOptions() {
    corvane_take_options* raw = nullptr;
    corvane_take_options_new(&raw);
    handle_.reset(raw);
  }
  TakeOptions& Pool(const std::string& pool, const char* pool_key = nullptr) {
    Check(corvane_take_options_set_pool(handle_.get(), pool.c_str(), pool_key));
    return *this;
  }
  TakeOptions& Metadata(const std::string& key, const std::string& value) {
    Check(corvane_take_options_add_metadata(handle_.get(), key.c_str(),
                                            value.c_str()));
    return *this;
  }
  TakeOptions& Offline(const std::string& fingerprint, int64_t seconds) {
    Check(corvane_take_options_set_offline(handle_.get(), fingerprint.c_str(),
                                           seconds));
    return *this;
  }
  TakeOptions& Seats(uint32_t seats) {
    Check(corvane_take_options_set_seats(handle_.get(), seats));
    return *this;
  }
  TakeOptions& WaitSeconds(uint32_t seconds) {
    Check(corvane_take_options_set_wait_seconds(handle_.get(), seconds));
    return *this;
  }
  TakeOptions& RetryMs(uint32_t ms) {
    Check(corvane_take_options_set_retry_ms(handle_.get(), ms));
    return *this;
  }
  // Called on the lease's renew thread when the lease is lost.
  TakeOptions& OnLost(LostFunction f) {
    on_lost_ = std::move(f);
    return *this;
  }
  corvane_status status() const { return status_; }

 private:
  friend class Client;
  void Check(corvane_status s) {
    if (status_ == CORVANE_OK) status_ = s;
  }
  struct Free {
    void operator()(corvane_take_options* o) const {
      corvane_take_options_free(o);
    }
  };
  std::unique_ptr<corvane_take_options, Free> handle_;
  LostFunction on_lost_;
  corvane_status status_ = CORVANE_OK;
};

// A lease kept renewed until it is destroyed (which drops it) or Abandon.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& other) {
    Close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Lease() { Close(); }

  explicit operator bool() const { return state_ && state_->handle; }
  std::string Id() const {
    char id[128];
    corvane_lease_id(handle(), id, sizeof id);
    return id;
  }
  int64_t ExpiresAt() const { return corvane_lease_expires_at(handle()); }
  corvane_lease_state State() const {
    return corvane_lease_get_state(handle());
  }
  Error Renew() {
    return internal::Call(
        [&](corvane_error* e) { corvane_lease_renew(handle(), e); });
  }
  Error Retake() {
    return internal::Call(
        [&](corvane_error* e) { corvane_lease_retake(handle(), e); });
  }
  // Drops the lease and frees the handle.
  Error Close() {
    if (!*this) return Error{};
    corvane_lease* h = std::exchange(state_->handle, nullptr);
    return internal::Call([&](corvane_error* e) { corvane_lease_close(h, e); });
  }
  // Frees the handle and leaves the lease on the server until it expires.
  void Abandon() {
    if (*this) corvane_lease_abandon(std::exchange(state_->handle, nullptr));
  }

 private:
  friend class Client;
  // Shared with the callback's trampoline, which must find this wrapper's
  // function (and a Lease to hand it) while the handle lives.
  struct Shared {
    corvane_lease* handle = nullptr;
    TakeOptions::LostFunction on_lost;
  };
  corvane_lease* handle() const { return state_ ? state_->handle : nullptr; }
  static void Trampoline(corvane_lease*, corvane_lost_reason reason,
                         void* user_data) {
    auto* state = static_cast<Shared*>(user_data);
    Lease view;  // borrows the state: never closes it
    view.state_.reset(state);
    try {
      state->on_lost(view, reason);
    } catch (...) {
      // Nothing may unwind into the library's thread.
    }
    (void)view.state_.release();
  }
  std::unique_ptr<Shared> state_;
};

class Client {
 public:
  // Check the result with `error`; on failure the client is empty.
  static Client Make(const ClientOptions& options, Error* error) {
    Client c;
    *error = internal::Call([&](corvane_error* e) {
      if (options.status() != CORVANE_OK) {
        e->status = options.status();
        return;
      }
      corvane_client* raw = nullptr;
      corvane_client_new(options.get(), &raw, e);
      c.handle_.reset(raw);
    });
    return c;
  }
  explicit operator bool() const { return handle_ != nullptr; }

  // `options` is used by one thread at a time (the callback is set on it
  // for the take's length).
  Lease Take(TakeOptions& options, Error* error) {
    Lease lease;
    lease.state_ = std::make_unique<Lease::Shared>();
    lease.state_->on_lost = options.on_lost_;
    if (options.on_lost_) {
      corvane_take_options_set_lost_callback(
          options.handle_.get(), &Lease::Trampoline, lease.state_.get());
    }
    *error = internal::Call([&](corvane_error* e) {
      if (options.status() != CORVANE_OK) {
        e->status = options.status();
        return;
      }
      corvane_lease_take(handle_.get(), options.handle_.get(),
                         &lease.state_->handle, e);
    });
    corvane_take_options_set_lost_callback(options.handle_.get(), nullptr,
                                           nullptr);
    return lease;
  }

 private:
  struct Free {
    void operator()(corvane_client* c) const { corvane_client_free(c); }
  };
  std::unique_ptr<corvane_client, Free> handle_;
};

}  // namespace corvane::client

#endif  // CORVANE_CLIENT_HPP_
