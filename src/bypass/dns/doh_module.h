/* The DNS-over-HTTPS module's interface. Plain C, so the module can carry its
 * own C++ runtime and TLS stack: a program loads it only for a run that
 * resolves over DoH, and TLS costs nothing before that. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALVANE_DOH_ABI 1
#define HALVANE_DOH_ENTRY "halvane_doh_module"

struct halvane_doh_address {
  uint8_t family;    /* 4 or 6 */
  uint8_t bytes[16]; /* network order; IPv4 in the first 4 */
};

struct halvane_doh_server {
  struct halvane_doh_address address;
  uint16_t port;
};

/* What DohOptions says, field by field. */
struct halvane_doh_settings {
  const struct halvane_doh_server* servers;
  size_t server_count;
  const char* host; /* NUL-terminated, as is path */
  const char* path;
  const char* trusted_pem; /* empty: the system's roots */
  size_t trusted_pem_size;
  int64_t timeout_ms;
  int32_t attempts;
  uint64_t pool_size;
  uint64_t cache_entries;
  int64_t negative_ttl_cap_s;
};

/* One lookup's outcome: `error` NULL and `count` addresses in answer order,
 * or an error text.
 * Called exactly once per lookup, on the module's thread; it must return soon
 * and must not call into the module. */
typedef void (*halvane_doh_done)(void* context, const char* error, const struct halvane_doh_address* addresses,
                                 size_t count);

struct halvane_doh_module {
  uint32_t abi; /* HALVANE_DOH_ABI */
  /* A client, or NULL with a NUL-terminated reason in `error`. Connects to
   * nothing: the first lookup does. */
  void* (*open)(const struct halvane_doh_settings* settings, char* error, size_t error_size);
  void (*lookup)(void* client, const char* host, size_t host_size, halvane_doh_done done, void* context);
  /* Only once every lookup's `done` has been called. */
  void (*close)(void* client);
};

typedef const struct halvane_doh_module* (*halvane_doh_entry)(void);

#ifdef __cplusplus
}
#endif
