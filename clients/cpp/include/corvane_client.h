/* The Corvane client library's C interface: take a floating-license lease,
 * keep it renewed on a thread of its own, drop it when done.
 *
 * Every object is an opaque handle made and freed by this library; no C++
 * type crosses this header. Handles are safe to use from several threads at
 * once, except that a handle must not be freed while another call on it is
 * still running. The library keeps no state outside its handles.
 *
 * Errors: every call that can fail returns a corvane_status and, when the
 * caller passes one, fills a corvane_error with the details.
 */
#ifndef CORVANE_CLIENT_H_
#define CORVANE_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#if defined(CORVANE_CLIENT_STATIC)
#define CORVANE_CLIENT_API
#elif defined(_WIN32)
#if defined(CORVANE_CLIENT_BUILDING)
#define CORVANE_CLIENT_API __declspec(dllexport)
#else
#define CORVANE_CLIENT_API __declspec(dllimport)
#endif
#else
#define CORVANE_CLIENT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum corvane_status {
  CORVANE_OK = 0,
  CORVANE_E_INVALID_ARGUMENT = 1, /* a null handle, a bad address or value */
  CORVANE_E_NO_SEAT = 2,          /* 409: the pool has no free seat */
  CORVANE_E_UNAVAILABLE = 3,      /* 503 from every server (standby, disk) */
  CORVANE_E_NETWORK = 4,          /* refused, reset, name not found */
  CORVANE_E_TIMEOUT = 5,          /* no whole answer within the time-out */
  CORVANE_E_TLS = 6,              /* handshake or certificate refused */
  CORVANE_E_PROTOCOL = 7,         /* an answer that is not what it must be */
  CORVANE_E_REJECTED = 8,         /* 400: the server refused the request */
  CORVANE_E_FORBIDDEN = 9,        /* 403: policy or pool refused the take */
  CORVANE_E_TOO_MANY = 10,        /* 429: too many leases for this client */
  CORVANE_E_NOT_FOUND = 11,       /* 404: the lease no longer exists */
  CORVANE_E_SERVER = 12,          /* any other status */
  CORVANE_E_LOST = 13,            /* the lease was lost; ask for a new one */
  CORVANE_E_NO_MEMORY = 14
} corvane_status;

/* The details of a failed call. `http_status` is 0 when no answer came;
 * `code` and `message` are the server's error body when it sent one, else
 * the library's own text. Always NUL-terminated, cut to fit. */
typedef struct corvane_error {
  corvane_status status;
  int http_status;
  char server[256]; /* the address of the server that answered last */
  char code[64];
  char message[256];
} corvane_error;

typedef enum corvane_lost_reason {
  CORVANE_LOST_NOT_FOUND = 1, /* a renew answered 404 */
  CORVANE_LOST_EXPIRED = 2    /* the lease ran out without a renew */
} corvane_lost_reason;

typedef enum corvane_lease_state {
  CORVANE_LEASE_ACTIVE = 1,
  CORVANE_LEASE_LOST = 2
} corvane_lease_state;

typedef struct corvane_client_options corvane_client_options;
typedef struct corvane_client corvane_client;
typedef struct corvane_take_options corvane_take_options;
typedef struct corvane_lease corvane_lease;

/* Called on the lease's renew thread once the lease is lost. It may call
 * any lease function on `lease`, closing or abandoning it included. */
typedef void (*corvane_lost_callback)(corvane_lease* lease,
                                      corvane_lost_reason reason,
                                      void* user_data);

CORVANE_CLIENT_API const char* corvane_status_text(corvane_status status);
CORVANE_CLIENT_API const char* corvane_client_library_version(void);

/* ---- Client options -------------------------------------------------- */

CORVANE_CLIENT_API corvane_status
corvane_client_options_new(corvane_client_options** out);
CORVANE_CLIENT_API void corvane_client_options_free(
    corvane_client_options* options);
/* "http://host:port" or "https://host:port", an optional path prefix after
 * it. Servers are tried in the order added; a server that answers 503 (a
 * standby) or cannot be reached is skipped for the next. */
CORVANE_CLIENT_API corvane_status corvane_client_options_add_server(
    corvane_client_options* options, const char* url);
/* Certificates of HTTPS servers are checked against this PEM file instead
 * of the system's store. */
CORVANE_CLIENT_API corvane_status corvane_client_options_set_ca_file(
    corvane_client_options* options, const char* path);
/* The longest one request to one server may take, connecting included
 * (default 10000). */
CORVANE_CLIENT_API corvane_status corvane_client_options_set_timeout_ms(
    corvane_client_options* options, uint32_t timeout_ms);
/* Waits between rounds of tries: the first about `initial_ms`, doubling up
 * to `max_ms`, each with random jitter (defaults 500 and 30000). */
CORVANE_CLIENT_API corvane_status corvane_client_options_set_backoff_ms(
    corvane_client_options* options, uint32_t initial_ms, uint32_t max_ms);
/* A renew is sent after this percentage of the lease's length (10 to 75,
 * default 33), or after `interval_ms` when that is shorter (0: no bound). */
CORVANE_CLIENT_API corvane_status corvane_client_options_set_renew(
    corvane_client_options* options, uint32_t percent, uint32_t interval_ms);
/* What the lease request tells of this machine. The host name defaults to
 * the system's, the operating system to the platform; the others to "". */
CORVANE_CLIENT_API corvane_status corvane_client_options_set_identity(
    corvane_client_options* options, const char* hostname, const char* os,
    const char* os_version, const char* user_hash, const char* client_version);

/* ---- Client ---------------------------------------------------------- */

/* Copies the options; they may be freed at once. */
CORVANE_CLIENT_API corvane_status
corvane_client_new(const corvane_client_options* options, corvane_client** out,
                   corvane_error* error);
/* Leases taken through it stay usable after it is freed. */
CORVANE_CLIENT_API void corvane_client_free(corvane_client* client);

/* ---- Take options ---------------------------------------------------- */

CORVANE_CLIENT_API corvane_status
corvane_take_options_new(corvane_take_options** out);
CORVANE_CLIENT_API void corvane_take_options_free(
    corvane_take_options* options);
/* The seat pool: a metadata entry `pool_key` (NULL: "product") = `pool`. */
CORVANE_CLIENT_API corvane_status corvane_take_options_set_pool(
    corvane_take_options* options, const char* pool, const char* pool_key);
CORVANE_CLIENT_API corvane_status corvane_take_options_add_metadata(
    corvane_take_options* options, const char* key, const char* value);
/* An offline lease keyed on `fingerprint`, lasting `duration_seconds`. It
 * is not renewed; the lost callback tells of its end. */
CORVANE_CLIENT_API corvane_status corvane_take_options_set_offline(
    corvane_take_options* options, const char* fingerprint,
    int64_t duration_seconds);
/* Seats for one lease (sent as "seats" only when set). */
CORVANE_CLIENT_API corvane_status
corvane_take_options_set_seats(corvane_take_options* options, uint32_t seats);
/* Asks the server to hold the take up to this long for a free seat (sent as
 * ?wait= only when set); the request's time-out grows by as much. */
CORVANE_CLIENT_API corvane_status corvane_take_options_set_wait_seconds(
    corvane_take_options* options, uint32_t seconds);
/* How long a take keeps trying, backing off between rounds, while every
 * server is full (409), standing by (503) or out of reach (default 0: one
 * round through the servers). */
CORVANE_CLIENT_API corvane_status corvane_take_options_set_retry_ms(
    corvane_take_options* options, uint32_t retry_ms);
CORVANE_CLIENT_API corvane_status corvane_take_options_set_lost_callback(
    corvane_take_options* options, corvane_lost_callback callback,
    void* user_data);

/* ---- Leases ---------------------------------------------------------- */

/* Takes a lease and starts renewing it. Copies the options. */
CORVANE_CLIENT_API corvane_status
corvane_lease_take(corvane_client* client, const corvane_take_options* options,
                   corvane_lease** out, corvane_error* error);
/* Renews now, whatever the schedule (after the machine woke up, say). */
CORVANE_CLIENT_API corvane_status corvane_lease_renew(corvane_lease* lease,
                                                      corvane_error* error);
/* Asks for a new lease with the same options, after it was lost (or to
 * replace a live one); renewing starts again. */
CORVANE_CLIENT_API corvane_status corvane_lease_retake(corvane_lease* lease,
                                                       corvane_error* error);
CORVANE_CLIENT_API corvane_lease_state
corvane_lease_get_state(const corvane_lease* lease);
/* Copies the lease id with its NUL into `buffer` (cut to fit); answers the
 * id's length. */
CORVANE_CLIENT_API size_t corvane_lease_id(const corvane_lease* lease,
                                           char* buffer, size_t size);
/* The server's expiry time (Unix seconds) as of the last take or renew. */
CORVANE_CLIENT_API int64_t corvane_lease_expires_at(const corvane_lease* lease);
/* Stops renewing, drops the lease on the server and frees the handle (freed
 * whatever the answer). */
CORVANE_CLIENT_API corvane_status corvane_lease_close(corvane_lease* lease,
                                                      corvane_error* error);
/* Stops renewing and frees the handle, leaving the lease on the server
 * until it expires (an offline lease the application keeps). */
CORVANE_CLIENT_API void corvane_lease_abandon(corvane_lease* lease);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_CLIENT_H_ */
