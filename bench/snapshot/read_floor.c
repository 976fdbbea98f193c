/* snapshot-read-floor: the least the operating system must do to hand a snapshot its bytes.
 *
 *   snapshot-read-floor LIST
 *
 * LIST holds one entry a line, in the order the snapshot met them: "d PATH" a folder it lists,
 * "f PATH" a file it opens and reads whole. The program locks its own pages in memory (so a
 * dropped page cache costs it nothing but the files' reads), prints "ready", waits for one line
 * on standard input, then goes through the list once: lists each folder to its end; opens each
 * file relative to its folder, reads it into one buffer reused for all, closes it. It prints
 * "MILLISECONDS BYTES FILES FOLDERS". */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

struct entry {
  char kind;
  char* dir;  /* for "f": the folder; for "d": the folder itself */
  char* name; /* for "f": the file's name in dir */
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: snapshot-read-floor LIST\n");
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  if (!list) {
    fprintf(stderr, "snapshot-read-floor: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  size_t n = 0, cap = 1024;
  struct entry* entries = malloc(cap * sizeof *entries);
  char* line = NULL;
  size_t line_cap = 0;
  ssize_t len;
  while (entries && (len = getline(&line, &line_cap, list)) > 0) {
    if (line[len - 1] == '\n') line[--len] = '\0';
    if (len < 3 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') continue;
    if (n == cap) {
      cap *= 2;
      entries = realloc(entries, cap * sizeof *entries);
      if (!entries) break;
    }
    struct entry* e = &entries[n++];
    e->kind = line[0];
    e->dir = strdup(line + 2);
    e->name = NULL;
    if (e->kind == 'f') {
      char* slash = strrchr(e->dir, '/');
      e->name = slash ? slash + 1 : e->dir;
      if (slash) *slash = '\0';
    }
  }
  fclose(list);
  free(line);
  if (!entries) {
    fprintf(stderr, "snapshot-read-floor: out of memory\n");
    return 1;
  }

  /* Without the privilege the pages stay unlocked; a cold round then also pays for this
   * program's own code, which is small. */
  (void)mlockall(MCL_CURRENT);
  const size_t buf_size = 1 << 20;
  char* buf = malloc(buf_size);
  if (!buf) return 1;
  printf("ready\n");
  fflush(stdout);
  char go[16];
  if (!fgets(go, sizeof go, stdin)) return 1;

  unsigned long long bytes = 0, files = 0, folders = 0;
  const char* open_dir = NULL;
  int dir_fd = -1;
  const double t0 = now_ms();
  for (size_t i = 0; i < n; ++i) {
    const struct entry* e = &entries[i];
    if (e->kind == 'd') {
      DIR* d = opendir(e->dir);
      if (!d) continue;
      while (readdir(d) != NULL) {
      }
      closedir(d);
      ++folders;
      continue;
    }
    const char* dir = e->name == e->dir ? "." : e->dir;
    if (!open_dir || strcmp(open_dir, dir) != 0) {
      if (dir_fd >= 0) close(dir_fd);
      dir_fd = open(dir[0] ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      open_dir = dir;
    }
    const int fd = openat(dir_fd, e->name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    for (;;) {
      const ssize_t r = read(fd, buf, buf_size);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      bytes += (unsigned long long)r;
    }
    close(fd);
    ++files;
  }
  if (dir_fd >= 0) close(dir_fd);
  const double ms = now_ms() - t0;
  printf("%.3f %llu %llu %llu\n", ms, bytes, files, folders);
  return 0;
}
