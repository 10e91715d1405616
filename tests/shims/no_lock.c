/* A preloaded library for the tests: a file system without locks, as a
 * cluster file system mounted without flock support behaves. flock() always
 * fails with ENOSYS; with NO_LOCK_SHIM_FCNTL=1 in the environment, so do the
 * lock commands of fcntl() (record locks and open file description locks).
 * Every other call goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  errno = ENOSYS;
  return -1;
}

static int refuses(int cmd) {
  const char* value = getenv("NO_LOCK_SHIM_FCNTL");
  if (value == NULL || strcmp(value, "1") != 0) return 0;
  return cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK || cmd == F_OFD_SETLK ||
         cmd == F_OFD_SETLKW;
}

typedef int (*fcntl_function)(int, int, ...);

static int forward(const char* name, int fd, int cmd, void* arg) {
  void* symbol = dlsym(RTLD_NEXT, name);
  fcntl_function next;
  if (symbol == NULL) {
    errno = ENOSYS;
    return -1;
  }
  memcpy(&next, &symbol, sizeof next); /* no object-to-function cast in ISO C */
  return next(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (refuses(cmd)) {
    errno = ENOSYS;
    return -1;
  }
  return forward("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (refuses(cmd)) {
    errno = ENOSYS;
    return -1;
  }
  return forward("fcntl64", fd, cmd, arg);
}
