/* Loaded with LD_PRELOAD by tests: a name lookup of any host under "stuck.invalid" never
   returns, as a lookup against an unresponsive resolver would; every other lookup is the real
   one. When PELLOX_STUCK_DNS_MARK names a file, it is created as the lookup gets stuck. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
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
      const char* mark = getenv("PELLOX_STUCK_DNS_MARK");
      if (mark != NULL) close(open(mark, O_WRONLY | O_CREAT, 0644));
      for (;;) pause();
    }
  }
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
