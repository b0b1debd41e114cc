/* Preloaded into a program under test: every thread the program starts appends one line to
   the file named by OVIX_THREAD_PROBE_FILE, then starts as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static create_fn real = NULL;
  if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* path = getenv("OVIX_THREAD_PROBE_FILE");
  if (path != NULL) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "thread\n", 7);
      close(fd);
    }
  }
  return real(thread, attr, start, arg);
}
