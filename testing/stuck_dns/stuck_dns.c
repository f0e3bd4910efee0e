/* Loaded with LD_PRELOAD by tests: a name lookup of any host under "stuck.invalid" never
   returns, as a lookup against an unresponsive resolver would; every other lookup is the real
   one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (node != NULL) {
    size_t n = strlen(node);
    const char* tail = "stuck.invalid";
    size_t t = strlen(tail);
    if (n >= t && strcmp(node + n - t, tail) == 0) {
      for (;;) pause();
    }
  }
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
