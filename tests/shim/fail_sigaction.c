/* Preloaded into zol-cli by the tests of a signal trap that cannot be set:
 * sigaction for the signal numbered by ZOL_SHIM_SIGACTION_FAIL fails with
 * EINVAL, as it would for a signal the kernel does not know. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  static int (*real)(int, const struct sigaction*, struct sigaction*);
  if (real == NULL) real = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
  const char* fail = getenv("ZOL_SHIM_SIGACTION_FAIL");
  if (fail != NULL && act != NULL && atoi(fail) == sig) {
    errno = EINVAL;
    return -1;
  }
  return real(sig, act, old);
}
