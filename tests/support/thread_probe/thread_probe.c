/* Preloaded into a program under test: the program's start appends the line "loaded" to the
   file named by OVIX_THREAD_PROBE_FILE (so that a count of none is known to have been made),
   and every thread the program starts appends the line "thread", then starts as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* line) {
  const char* path = getenv("OVIX_THREAD_PROBE_FILE");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, line, strlen(line));
    close(fd);
  }
}

__attribute__((constructor)) static void loaded(void) { note("loaded\n"); }

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static create_fn real = NULL;
  if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  note("thread\n");
  return real(thread, attr, start, arg);
}
