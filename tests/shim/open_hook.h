/* The open family, forwarded to the C library's own after two hooks the
 * including shim defines first:
 *   static const char* ShimPath(const char* path);  the path really opened
 *   static void ShimOpened(int fd, const char* path); told of every result
 * so each shim says only what it does to a package file. */
#ifndef ZOL_TESTS_SHIM_OPEN_HOOK_H
#define ZOL_TESTS_SHIM_OPEN_HOOK_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>

/* Reads the mode argument only when the flags make the call take one: O_CREAT, or every bit of
   __O_TMPFILE, so a flag that shares only some of its bits does not count. Otherwise it returns 0
   without touching the va_list, because reading an argument the caller never passed is undefined. */
static mode_t ModeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

/* Defines an open-style function of the given name. On its first call it finds the next definition
   through dlsym(RTLD_NEXT) and keeps it in a static. The real call opens whatever ShimPath
   returns. ShimOpened is then given the result (negative on failure) together with the caller's
   own path, not the substituted one. The mode is always passed and is 0 when the flags take none. */
#define FORWARD_OPEN(name)                                                            \
  int name(const char* path, int flags, ...) {                                        \
    static int (*real)(const char*, int, ...);                                        \
    if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    va_list ap;                                                                       \
    va_start(ap, flags);                                                              \
    mode_t mode = ModeOf(flags, ap);                                                  \
    va_end(ap);                                                                       \
    int fd = real(ShimPath(path), flags, mode);                                       \
    ShimOpened(fd, path);                                                             \
    return fd;                                                                        \
  }

/* The same as FORWARD_OPEN with a directory descriptor. dirfd is passed on unchanged, so a
   relative path that ShimPath returns is resolved against it by the real call. */
#define FORWARD_OPENAT(name)                                                               \
  int name(int dirfd, const char* path, int flags, ...) {                                  \
    static int (*real)(int, const char*, int, ...);                                        \
    if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    va_list ap;                                                                            \
    va_start(ap, flags);                                                                   \
    mode_t mode = ModeOf(flags, ap);                                                       \
    va_end(ap);                                                                            \
    int fd = real(dirfd, ShimPath(path), flags, mode);                                     \
    ShimOpened(fd, path);                                                                  \
    return fd;                                                                             \
  }

/* What a program built with _FORTIFY_SOURCE calls for an open whose flags
 * the compiler cannot see (never with O_CREAT, so no mode). */
#define FORWARD_OPEN_2(name)                                                \
  int name(const char* path, int flags) {                                   \
    static int (*real)(const char*, int);                                   \
    if (real == NULL) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, #name); \
    int fd = real(ShimPath(path), flags);                                   \
    ShimOpened(fd, path);                                                   \
    return fd;                                                              \
  }

/* The fortified openat form. Like FORWARD_OPEN_2 it has no mode argument, so nothing variadic is
   read. */
#define FORWARD_OPENAT_2(name)                                                        \
  int name(int dirfd, const char* path, int flags) {                                  \
    static int (*real)(int, const char*, int);                                        \
    if (real == NULL) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, #name); \
    int fd = real(dirfd, ShimPath(path), flags);                                      \
    ShimOpened(fd, path);                                                             \
    return fd;                                                                        \
  }

/* Plain, 64-bit and fortified forms of open and openat are each defined, so an open reaches the
   two hooks through any of these eight symbols. */
FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)
FORWARD_OPEN_2(__open_2)
FORWARD_OPEN_2(__open64_2)
FORWARD_OPENAT_2(__openat_2)
FORWARD_OPENAT_2(__openat64_2)

#endif
