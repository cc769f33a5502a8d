// The C interface over the library's classes: checks arguments, copies
// texts in and errors out, and lets no exception cross.
#include <boost/asio/ip/host_name.hpp>
#include <cstring>
#include <exception>
#include <new>

#include "client_core.h"
#include "corvane_client.h"
#include "lease.h"

// Exposes the client library as C functions over opaque handles. Option and client handles are
// structs that wrap C++ objects, while a lease handle is a Lease pointer cast to another type.
// Setters fill the option structs, corvane_client_new builds a ClientCore from one of them, and
// corvane_lease_take hands that core, the take parameters and the lost callback to Lease::Take.
// Guarded turns exceptions into a status, and Report copies an Outcome into the caller's error
// struct and returns its status.
struct corvane_client_options {
  corvane::client_lib::ClientOptions options;
};
// The core is shared, so whoever holds a copy of this pointer keeps it alive after
// corvane_client_free deletes the struct.
struct corvane_client {
  std::shared_ptr<const corvane::client_lib::ClientCore> core;
};
struct corvane_take_options {
  corvane::client_lib::TakeParams params;
  corvane::client_lib::LostCallback lost;
};

namespace {

using corvane::client_lib::FailedWith;
using corvane::client_lib::Lease;
using corvane::client_lib::Outcome;

// Cuts the text to N - 1 bytes so that the terminator fits: 200 bytes copied into a char[128] keep
// the first 127.
template <size_t N>
void CopyText(char (&to)[N], const std::string& from) {
  const size_t n = std::min(N - 1, from.size());
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// Used for success as well as failure. The whole struct is zeroed first, so one reused across
// calls keeps no text from an earlier error. A null `error` is allowed, and the caller then gets
// the status alone.
corvane_status Report(corvane_error* error, const Outcome& o) {
  if (error != nullptr) {
    std::memset(error, 0, sizeof(*error));
    error->status = o.status;
    error->http_status = o.http_status;
    CopyText(error->server, o.server);
    CopyText(error->code, o.code);
    CopyText(error->message, o.message);
  }
  return o.status;
}

corvane_status Report(corvane_error* error, corvane_status status,
                      const char* message) {
  return Report(error, FailedWith(status, message));
}

// Runs `f`, answering CORVANE_E_NO_MEMORY for what it throws (memory or a
// thread that cannot start: nothing else throws past the library's files).
template <typename F>
corvane_status Guarded(corvane_error* error, F&& f) {
  // `f` reports its own failures and returns their status; the handlers see only what it throws.
  // The option setters pass a null `error`, so their callers get just the status.
  try {
    return f();
  } catch (const std::exception& e) {
    return Report(error, CORVANE_E_NO_MEMORY, e.what());
  } catch (...) {
    return Report(error, CORVANE_E_NO_MEMORY, "unexpected failure");
  }
}

// The counterpart of the cast in corvane_lease_take. No corvane_lease object exists behind the
// pointer, so only a handle that came from that function may be passed in.
Lease* AsLease(corvane_lease* lease) { return reinterpret_cast<Lease*>(lease); }
const Lease* AsLease(const corvane_lease* lease) {
  return reinterpret_cast<const Lease*>(lease);
}

// An empty name stands in when the lookup fails, so that failure alone does not stop
// corvane_client_options_new.
std::string DefaultHostname() {
  try {
    return boost::asio::ip::host_name();
  } catch (const std::exception&) {
    return "";
  }
}

// The default for the identity's `os`, fixed at build time; corvane_client_options_set_identity
// can replace it.
constexpr const char* kPlatform =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

}  // namespace

extern "C" {

// The texts are string literals: they live as long as the program, and the caller must not free
// them.
const char* corvane_status_text(corvane_status status) {
  switch (status) {
    case CORVANE_OK:
      return "ok";
    case CORVANE_E_INVALID_ARGUMENT:
      return "invalid argument";
    case CORVANE_E_NO_SEAT:
      return "no free seat";
    case CORVANE_E_UNAVAILABLE:
      return "server unavailable";
    case CORVANE_E_NETWORK:
      return "network error";
    case CORVANE_E_TIMEOUT:
      return "timed out";
    case CORVANE_E_TLS:
      return "TLS error";
    case CORVANE_E_PROTOCOL:
      return "malformed answer";
    case CORVANE_E_REJECTED:
      return "request rejected";
    case CORVANE_E_FORBIDDEN:
      return "forbidden";
    case CORVANE_E_TOO_MANY:
      return "too many leases";
    case CORVANE_E_NOT_FOUND:
      return "lease not found";
    case CORVANE_E_SERVER:
      return "server error";
    case CORVANE_E_LOST:
      return "lease lost";
    case CORVANE_E_NO_MEMORY:
      return "out of memory";
  }
  // Reached by a value outside the enum, since a C caller can pass any integer. With no default
  // label in the switch, compilers can warn when a new status has no case.
  return "unknown status";
}

const char* corvane_client_library_version(void) { return "1.0.0"; }

// `*out` is cleared first and set last, so a failed call leaves null there, which
// corvane_client_options_free accepts.
corvane_status corvane_client_options_new(corvane_client_options** out) {
  if (out == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  *out = nullptr;
  return Guarded(nullptr, [&] {
    auto* o = new corvane_client_options;
    o->options.identity.hostname = DefaultHostname();
    o->options.identity.os = kPlatform;
    *out = o;
    return CORVANE_OK;
  });
}

void corvane_client_options_free(corvane_client_options* options) {
  delete options;
}

corvane_status corvane_client_options_add_server(
    corvane_client_options* options, const char* url) {
  if (options == nullptr || url == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  return Guarded(nullptr, [&] {
    // The parse only checks the address. The text is what is stored, and ClientCore::Make parses
    // it again.
    if (!corvane::client_lib::ParseServerAddress(url)) {
      return CORVANE_E_INVALID_ARGUMENT;
    }
    // The order of adding matters: ClientCore::Round goes through the servers in this order,
    // starting at a preferred index and wrapping round.
    options->options.servers.emplace_back(url);
    return CORVANE_OK;
  });
}

corvane_status corvane_client_options_set_ca_file(
    corvane_client_options* options, const char* path) {
  if (options == nullptr || path == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  return Guarded(nullptr, [&] {
    // Only the path is stored. ClientCore::Make uses it when at least one server address needs
    // TLS, so a bad path is not noticed here.
    options->options.ca_file = path;
    return CORVANE_OK;
  });
}

corvane_status corvane_client_options_set_timeout_ms(
    corvane_client_options* options, uint32_t timeout_ms) {
  // The timeout bounds one try at one server, not the whole call: with three servers and 5000 ms,
  // a round can take 15 seconds, plus any extra time given to each try.
  if (options == nullptr || timeout_ms == 0) return CORVANE_E_INVALID_ARGUMENT;
  options->options.timeout_ms = timeout_ms;
  return CORVANE_OK;
}

corvane_status corvane_client_options_set_backoff_ms(
    corvane_client_options* options, uint32_t initial_ms, uint32_t max_ms) {
  // Equal values are allowed and give a back-off step that never grows.
  if (options == nullptr || initial_ms == 0 || max_ms < initial_ms) {
    return CORVANE_E_INVALID_ARGUMENT;
  }
  options->options.backoff_initial_ms = initial_ms;
  options->options.backoff_max_ms = max_ms;
  return CORVANE_OK;
}

corvane_status corvane_client_options_set_renew(corvane_client_options* options,
                                                uint32_t percent,
                                                uint32_t interval_ms) {
  // Both ends are included. At 75 percent, RenewDelay puts the renew of a 3600-second lease at
  // 2700 seconds, which leaves 900 seconds before it expires. An interval of 0 is accepted and
  // means no bound.
  if (options == nullptr || percent < 10 || percent > 75) {
    return CORVANE_E_INVALID_ARGUMENT;
  }
  options->options.renew_percent = percent;
  options->options.renew_interval_ms = interval_ms;
  return CORVANE_OK;
}

corvane_status corvane_client_options_set_identity(
    corvane_client_options* options, const char* hostname, const char* os,
    const char* os_version, const char* user_hash, const char* client_version) {
  if (options == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  return Guarded(nullptr, [&] {
    corvane::client_lib::Identity& id = options->options.identity;
    // A null argument leaves its member as it was, so hostname and os can keep the defaults set
    // when the handle was made.
    if (hostname != nullptr) id.hostname = hostname;
    if (os != nullptr) id.os = os;
    if (os_version != nullptr) id.os_version = os_version;
    if (user_hash != nullptr) id.user_hash = user_hash;
    if (client_version != nullptr) id.client_version = client_version;
    return CORVANE_OK;
  });
}

corvane_status corvane_client_new(const corvane_client_options* options,
                                  corvane_client** out, corvane_error* error) {
  if (options == nullptr || out == nullptr) {
    return Report(error, CORVANE_E_INVALID_ARGUMENT, "null argument");
  }
  *out = nullptr;
  return Guarded(error, [&] {
    // Make takes the options by value, so the client has its own copy: the caller may free the
    // handle afterwards, and later setter calls do not reach this client.
    auto core = corvane::client_lib::ClientCore::Make(options->options);
    if (!core) return Report(error, core.error());
    *out = new corvane_client{std::move(*core)};
    return Report(error, Outcome{});
  });
}

// Gives up this handle's share of the core, which is destroyed only when no other copy of the
// pointer is left.
void corvane_client_free(corvane_client* client) { delete client; }

corvane_status corvane_take_options_new(corvane_take_options** out) {
  if (out == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  *out = nullptr;
  return Guarded(nullptr, [&] {
    *out = new corvane_take_options;
    return CORVANE_OK;
  });
}

void corvane_take_options_free(corvane_take_options* options) {
  delete options;
}

corvane_status corvane_take_options_set_pool(corvane_take_options* options,
                                             const char* pool,
                                             const char* pool_key) {
  // A pool is simply a metadata pair, under the key "product" unless the caller names another.
  // Null `options` or `pool` is caught by the call below. A second call adds another pair and does
  // not replace the first.
  if (pool_key == nullptr) pool_key = "product";
  return corvane_take_options_add_metadata(options, pool_key, pool);
}

corvane_status corvane_take_options_add_metadata(corvane_take_options* options,
                                                 const char* key,
                                                 const char* value) {
  if (options == nullptr || key == nullptr || value == nullptr) {
    return CORVANE_E_INVALID_ARGUMENT;
  }
  return Guarded(nullptr, [&] {
    // Pairs are appended with no check for duplicates, and TakeBody sends them in this order.
    options->params.metadata.emplace_back(key, value);
    return CORVANE_OK;
  });
}

corvane_status corvane_take_options_set_offline(corvane_take_options* options,
                                                const char* fingerprint,
                                                int64_t duration_seconds) {
  // TakeBody sends the fingerprint and the duration together for an offline take, so both must be
  // usable before the flag is set.
  if (options == nullptr || fingerprint == nullptr || *fingerprint == '\0' ||
      duration_seconds <= 0) {
    return CORVANE_E_INVALID_ARGUMENT;
  }
  return Guarded(nullptr, [&] {
    // No setter turns this off again, so an online take needs a fresh options handle.
    options->params.offline = true;
    options->params.fingerprint = fingerprint;
    options->params.duration_seconds = duration_seconds;
    return CORVANE_OK;
  });
}

corvane_status corvane_take_options_set_seats(corvane_take_options* options,
                                              uint32_t seats) {
  // 0 is the stored mark for "not sent", so it is refused as a count; leaving the setter uncalled
  // omits the member.
  if (options == nullptr || seats == 0) return CORVANE_E_INVALID_ARGUMENT;
  options->params.seats = seats;
  return CORVANE_OK;
}

corvane_status corvane_take_options_set_wait_seconds(
    corvane_take_options* options, uint32_t seconds) {
  // Unlike seats, 0 is accepted here and undoes an earlier wait.
  if (options == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  options->params.wait_seconds = seconds;
  return CORVANE_OK;
}

corvane_status corvane_take_options_set_retry_ms(corvane_take_options* options,
                                                 uint32_t retry_ms) {
  if (options == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  options->params.retry_ms = retry_ms;
  return CORVANE_OK;
}

corvane_status corvane_take_options_set_lost_callback(
    corvane_take_options* options, corvane_lost_callback callback,
    void* user_data) {
  if (options == nullptr) return CORVANE_E_INVALID_ARGUMENT;
  // Both pointers are stored as given, and `user_data` stays the caller's to keep valid and to
  // free. A null callback clears the setting. The C++ wrapper sets it just before a take and
  // clears it straight after, because its `user_data` belongs to that one lease.
  options->lost = {callback, user_data};
  return CORVANE_OK;
}

corvane_status corvane_lease_take(corvane_client* client,
                                  const corvane_take_options* options,
                                  corvane_lease** out, corvane_error* error) {
  if (client == nullptr || options == nullptr || out == nullptr) {
    return Report(error, CORVANE_E_INVALID_ARGUMENT, "null argument");
  }
  *out = nullptr;
  return Guarded(error, [&] {
    // Carries the take's outcome out beside the lease, so a successful call fills the caller's
    // struct with its details too.
    Outcome answered;
    auto lease =
        Lease::Take(client->core, options->params, options->lost, &answered);
    if (!lease) return Report(error, lease.error());
    *out = reinterpret_cast<corvane_lease*>(*lease);
    return Report(error, answered);
  });
}

corvane_status corvane_lease_renew(corvane_lease* lease, corvane_error* error) {
  if (lease == nullptr) {
    return Report(error, CORVANE_E_INVALID_ARGUMENT, "null lease");
  }
  return Guarded(error,
                 [&] { return Report(error, AsLease(lease)->RenewNow()); });
}

corvane_status corvane_lease_retake(corvane_lease* lease,
                                    corvane_error* error) {
  if (lease == nullptr) {
    return Report(error, CORVANE_E_INVALID_ARGUMENT, "null lease");
  }
  return Guarded(error,
                 [&] { return Report(error, AsLease(lease)->Retake()); });
}

corvane_lease_state corvane_lease_get_state(const corvane_lease* lease) {
  // A null handle reads as lost. The C++ wrapper relies on this after Close or Abandon, when it
  // passes null.
  return lease == nullptr ? CORVANE_LEASE_LOST : AsLease(lease)->State();
}

// Returns the full length of the id, even when the buffer is null or too small. With a 36-byte id
// and a size of 8, it writes 7 bytes and a terminator and returns 36. A result of `size` or more
// therefore means the text was cut, and a first call with a null buffer tells how much to
// allocate, plus one for the terminator.
size_t corvane_lease_id(const corvane_lease* lease, char* buffer, size_t size) {
  if (lease == nullptr) return 0;
  // Guarded returns a status, not a length, so exceptions are caught here and become 0.
  try {
    const std::string id = AsLease(lease)->Id();
    if (buffer != nullptr && size > 0) {
      const size_t n = std::min(size - 1, id.size());
      std::memcpy(buffer, id.data(), n);
      buffer[n] = '\0';
    }
    return id.size();
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t corvane_lease_expires_at(const corvane_lease* lease) {
  return lease == nullptr ? 0 : AsLease(lease)->ExpiresAt();
}

// Treat the handle as spent after this call, whatever status comes back: the C++ wrapper clears
// its own pointer before it calls.
corvane_status corvane_lease_close(corvane_lease* lease, corvane_error* error) {
  if (lease == nullptr) {
    return Report(error, CORVANE_E_INVALID_ARGUMENT, "null lease");
  }
  return Guarded(error, [&] { return Report(error, AsLease(lease)->Close()); });
}

void corvane_lease_abandon(corvane_lease* lease) {
  // There is no status to return, so null is simply ignored.
  if (lease != nullptr) AsLease(lease)->Abandon();
}

}  // extern "C"
