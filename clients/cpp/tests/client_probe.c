/* The end-to-end tests' driver of the client library, written against the C
 * interface only. Options name the servers and timings; then each line on
 * standard input is one command on one of a few lease slots, and each
 * result or lost-lease event is one JSON line on standard output:
 *   take SLOT [pool=P] [wait=S] [seats=N] [retry=MS] [offline=FP:SECONDS]
 *             [auto=1]   (auto: the lost callback asks for a new lease)
 *   renew SLOT | retake SLOT | close SLOT | abandon SLOT | state SLOT
 *   quit
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane_client.h"

/* Runs lease commands from standard input against one client and reports each outcome as a line of
   JSON. main builds the client from the command line, splits each input line into command, slot
   and options, and passes them to run, which calls the library and prints through print_result.
   The slots hold the leases between commands. A lost lease is reported by on_lost, which finds its
   slot through the callback's user data and can retake the lease there. */
#define SLOTS 8

typedef struct slot {
  /* NULL while the slot is free; take fills it, close and abandon clear it. */
  corvane_lease* lease;
  int index;
  int auto_retake;
} slot;

/* Static storage keeps a slot's address valid for as long as a callback may use it, and starts
   each lease as NULL. */
static slot slots[SLOTS];

/* Needs a filled or zeroed error record, as its texts are printed on success too. Without a lease
   the id is empty and expires is 0. */
static void print_result(const char* op, int index, corvane_status status,
                         const corvane_error* e, corvane_lease* lease) {
  char id[128] = "";
  if (lease != NULL) corvane_lease_id(lease, id, sizeof id);
  /* Texts come from the library or a loopback test server: no quotes or
   * backslashes are expected, but they are replaced to keep the line JSON. */
  char message[sizeof e->message];
  snprintf(message, sizeof message, "%s", e->message);
  /* Works on the copy, because the record is const: a message such as no "x" is printed as no 'x'. */
  for (char* c = message; *c; ++c) {
    if (*c == '"' || *c == '\\' || (unsigned char)*c < 0x20) *c = '\'';
  }
  printf(
      "{\"op\":\"%s\",\"slot\":%d,\"status\":\"%s\",\"http\":%d,"
      "\"code\":\"%s\",\"message\":\"%s\",\"server\":\"%s\",\"id\":\"%s\","
      "\"expires\":%lld}\n",
      op, index, corvane_status_text(status), e->http_status, e->code, message,
      e->server, id,
      lease != NULL ? (long long)corvane_lease_expires_at(lease) : 0LL);
  /* Output to a pipe is normally held back until a buffer fills, so a test waiting for this line
     would hang without the flush. */
  fflush(stdout);
}

static void on_lost(corvane_lease* lease, corvane_lost_reason reason,
                    void* user_data) {
  slot* s = (slot*)user_data;
  printf("{\"event\":\"lost\",\"slot\":%d,\"reason\":\"%s\"}\n", s->index,
         reason == CORVANE_LOST_NOT_FOUND ? "not_found" : "expired");
  fflush(stdout);
  if (s->auto_retake) {
    corvane_error e;
    corvane_status status = corvane_lease_retake(lease, &e);
    print_result("auto-retake", s->index, status, &e, lease);
  }
}

/* Returns 1 when every option was accepted and 0 at the first bad one. It cuts args up in place,
   and starting a new strtok walk here is fine because main has already taken its last token. */
static int take_options(char* args, corvane_take_options* options, slot* s) {
  for (char* arg = strtok(args, " "); arg != NULL; arg = strtok(NULL, " ")) {
    char* value = strchr(arg, '=');
    if (value == NULL) return 0;
    *value++ = '\0';
    corvane_status st = CORVANE_OK;
    if (strcmp(arg, "pool") == 0) {
      st = corvane_take_options_set_pool(options, value, NULL);
    } else if (strcmp(arg, "wait") == 0) {
      st = corvane_take_options_set_wait_seconds(options, atoi(value));
    } else if (strcmp(arg, "seats") == 0) {
      st = corvane_take_options_set_seats(options, atoi(value));
    } else if (strcmp(arg, "retry") == 0) {
      st = corvane_take_options_set_retry_ms(options, atoi(value));
    } else if (strcmp(arg, "offline") == 0) {
      /* "offline=ab12:600" is cut at the first colon into the fingerprint "ab12" and 600 seconds. */
      char* seconds = strchr(value, ':');
      if (seconds == NULL) return 0;
      *seconds++ = '\0';
      st = corvane_take_options_set_offline(options, value, atoll(seconds));
    } else if (strcmp(arg, "auto") == 0) {
      s->auto_retake = atoi(value);
    } else {
      return 0;
    }
    if (st != CORVANE_OK) return 0;
  }
  /* The slot goes along as user data, which is how on_lost knows which slot to report. */
  return corvane_take_options_set_lost_callback(options, on_lost, s) ==
         CORVANE_OK;
}

static void run(corvane_client* client, const char* op, slot* s, char* args) {
  corvane_error e;
  /* Some paths below never pass e to the library; zeroed, it prints as empty texts and http 0. */
  memset(&e, 0, sizeof e);
  /* Stays as the answer for an unknown command, a bad option, a take on an occupied slot and any
     other command on a free one. */
  corvane_status status = CORVANE_E_INVALID_ARGUMENT;
  if (strcmp(op, "take") == 0) {
    corvane_take_options* options = NULL;
    corvane_take_options_new(&options);
    /* Taking into an occupied slot would overwrite the only pointer to its lease. */
    if (s->lease == NULL && take_options(args, options, s)) {
      status = corvane_lease_take(client, options, &s->lease, &e);
    }
    corvane_take_options_free(options);
  } else if (s->lease == NULL) {
    /* every other command needs a lease */
  } else if (strcmp(op, "renew") == 0) {
    status = corvane_lease_renew(s->lease, &e);
  } else if (strcmp(op, "retake") == 0) {
    status = corvane_lease_retake(s->lease, &e);
  } else if (strcmp(op, "state") == 0) {
    /* The state is reported through the status field: OK while active, otherwise lost. */
    status = corvane_lease_get_state(s->lease) == CORVANE_LEASE_ACTIVE
                 ? CORVANE_OK
                 : CORVANE_E_LOST;
  } else if (strcmp(op, "close") == 0 || strcmp(op, "abandon") == 0) {
    if (op[0] == 'c') {
      status = corvane_lease_close(s->lease, &e);
    } else {
      corvane_lease_abandon(s->lease);
      status = CORVANE_OK;
    }
    /* Cleared whatever close returned, so that print_result does not touch the lease again and the
       slot can be reused. */
    s->lease = NULL;
  }
  print_result(op, s->index, status, &e, s->lease);
}

/* Reads name and value pairs and stops at the first one refused; an unknown name keeps the invalid
   status and is refused too. */
static int configure(int argc, char** argv, corvane_client_options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    const char* value = argv[i + 1];
    corvane_status st = CORVANE_E_INVALID_ARGUMENT;
    if (strcmp(name, "--server") == 0) {
      st = corvane_client_options_add_server(o, value);
    } else if (strcmp(name, "--ca") == 0) {
      st = corvane_client_options_set_ca_file(o, value);
    } else if (strcmp(name, "--timeout-ms") == 0) {
      st = corvane_client_options_set_timeout_ms(o, atoi(value));
    } else if (strcmp(name, "--backoff-ms") == 0) {
      /* The second value is four times the first: 50 gives 50 and 200. */
      st = corvane_client_options_set_backoff_ms(o, atoi(value),
                                                 atoi(value) * 4);
    } else if (strcmp(name, "--renew-ms") == 0) {
      st = corvane_client_options_set_renew(o, 33, atoi(value));
    } else if (strcmp(name, "--host") == 0) {
      st = corvane_client_options_set_identity(o, value, NULL, NULL, NULL,
                                               "probe");
    }
    if (st != CORVANE_OK) {
      fprintf(stderr, "bad option %s %s\n", name, value);
      return 0;
    }
  }
  /* argc counts the program name, so whole pairs make it odd; a trailing name without a value
     gives 0. */
  return argc % 2 == 1;
}

/* Exits with 2 for bad options, 1 when the client cannot be made, and 0 after quit or the end of
   input. */
int main(int argc, char** argv) {
  corvane_client_options* options = NULL;
  corvane_client* client = NULL;
  corvane_error e;
  if (corvane_client_options_new(&options) != CORVANE_OK ||
      !configure(argc, argv, options)) {
    return 2;
  }
  corvane_status status = corvane_client_new(options, &client, &e);
  corvane_client_options_free(options);
  print_result("client", 0, status, &e, NULL);
  if (status != CORVANE_OK) return 1;
  /* Must come before the first command, since results and lost events print this index. */
  for (int i = 0; i < SLOTS; ++i) slots[i].index = i;
  char line[512];
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    const char* op = strtok(line, " ");
    if (op == NULL) continue;
    if (strcmp(op, "quit") == 0) break;
    const char* index = strtok(NULL, " ");
    /* With no delimiters strtok returns the rest of the line whole: "take 2 pool=a wait=5" leaves
       "pool=a wait=5" for take_options to split. */
    char* rest = strtok(NULL, "");
    /* A missing slot becomes -1 and fails the range check below. */
    const int n = index != NULL ? atoi(index) : -1;
    if (n < 0 || n >= SLOTS) {
      printf("{\"op\":\"%s\",\"status\":\"bad command\"}\n", op);
      fflush(stdout);
      continue;
    }
    run(client, op, &slots[n], rest != NULL ? rest : (char*)"");
  }
  /* Leases still held are closed while their client exists. */
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].lease != NULL) corvane_lease_close(slots[i].lease, NULL);
  }
  corvane_client_free(client);
  return 0;
}
