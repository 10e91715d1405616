/* A file system without locks, for the tests: preloaded (LD_PRELOAD), flock() answers ENOSYS, as a
 * Lustre mount without its flock option does; with NO_LOCKS_FCNTL=1 in the environment, fcntl()
 * record locks answer ENOSYS too. Every other fcntl() goes to the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  errno = ENOSYS;
  return -1;
}

static int record_lock(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
         cmd == F_OFD_GETLK;
}

static int forward(const char *name, int fd, int cmd, void *arg) {
  const char *none = getenv("NO_LOCKS_FCNTL");
  if (record_lock(cmd) && none != NULL && none[0] == '1') {
    errno = ENOSYS;
    return -1;
  }
  int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return forward("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return forward("fcntl64", fd, cmd, arg);
}
