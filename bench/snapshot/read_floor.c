/* snapshot-read-floor: the least the operating system must do to hand a snapshot its bytes.
 *
 *   snapshot-read-floor LIST
 *
 * LIST holds one entry a line, in the order the snapshot met them: "d PATH" a folder it lists,
 * "f PATH" a file it opens and reads whole. The program locks its own pages in memory (so a
 * dropped page cache costs it nothing but the files' reads), prints "ready", waits for one line
 * on standard input, then goes through the list once: lists each folder to its end; opens each
 * file relative to its folder, reads it into one buffer reused for all, closes it. It prints
 * "MILLISECONDS BYTES FILES FOLDERS".
 *
 * The task scan reads a large folder's records on up to four threads (contiguous slices, one
 * thread per 512 files), so a floor read on one thread would flatter every snapshot over many
 * records. A run of files of one folder is read here the same way. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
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

enum { MOST_THREADS = 4, FILES_PER_THREAD = 512, BUF_SIZE = 1 << 20 };

/* One thread's share of a run of files in one folder: [begin, end) of the entries. */
struct slice {
  const struct entry* entries;
  size_t begin, end;
  char* buf;
  unsigned long long bytes, files;
};

static void* read_slice(void* arg) {
  struct slice* s = arg;
  const struct entry* first = &s->entries[s->begin];
  if (s->begin == s->end) return NULL;
  const char* dir = first->name == first->dir ? "." : first->dir;
  const int dir_fd = open(dir[0] ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = s->begin; i < s->end; ++i) {
    const int fd = openat(dir_fd, s->entries[i].name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    for (;;) {
      const ssize_t r = read(fd, s->buf, BUF_SIZE);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      s->bytes += (unsigned long long)r;
    }
    close(fd);
    ++s->files;
  }
  if (dir_fd >= 0) close(dir_fd);
  return NULL;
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
  struct slice slices[MOST_THREADS];
  for (int w = 0; w < MOST_THREADS; ++w) {
    slices[w].buf = malloc(BUF_SIZE);
    if (!slices[w].buf) return 1;
  }
  int cores = get_nprocs();
  if (cores < 1) cores = 1;
  printf("ready\n");
  fflush(stdout);
  char go[16];
  if (!fgets(go, sizeof go, stdin)) return 1;

  unsigned long long bytes = 0, files = 0, folders = 0;
  const double t0 = now_ms();
  for (size_t i = 0; i < n;) {
    const struct entry* e = &entries[i];
    if (e->kind == 'd') {
      DIR* d = opendir(e->dir);
      if (d) {
        while (readdir(d) != NULL) {
        }
        closedir(d);
        ++folders;
      }
      ++i;
      continue;
    }
    /* The run of files in this folder. */
    size_t end = i + 1;
    while (end < n && entries[end].kind == 'f' && strcmp(entries[end].dir, e->dir) == 0) ++end;
    const size_t count = end - i;
    size_t workers = count / FILES_PER_THREAD;
    if (workers < 1) workers = 1;
    if (workers > MOST_THREADS) workers = MOST_THREADS;
    if (workers > (size_t)cores) workers = (size_t)cores;
    const size_t per = (count + workers - 1) / workers;
    pthread_t threads[MOST_THREADS];
    int started[MOST_THREADS] = {0};
    for (size_t w = 0; w < workers; ++w) {
      struct slice* s = &slices[w];
      s->entries = entries;
      s->begin = i + (w * per < count ? w * per : count);
      s->end = i + ((w + 1) * per < count ? (w + 1) * per : count);
      s->bytes = s->files = 0;
      if (w > 0 && pthread_create(&threads[w], NULL, read_slice, s) == 0) started[w] = 1;
    }
    for (size_t w = 0; w < workers; ++w) {
      if (!started[w]) read_slice(&slices[w]);
    }
    for (size_t w = 0; w < workers; ++w) {
      if (started[w]) pthread_join(threads[w], NULL);
      bytes += slices[w].bytes;
      files += slices[w].files;
    }
    i = end;
  }
  const double ms = now_ms() - t0;
  printf("%.3f %llu %llu %llu\n", ms, bytes, files, folders);
  return 0;
}
