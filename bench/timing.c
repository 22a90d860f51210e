/* Wall time of whole runs: starts each program RUNS times, taking turns so that both see the same
 * machine state, with standard output on a file truncated before every run, and prints one line
 * per program: its path, then the median, the minimum and the 90th percentile in microseconds.
 *
 *   timing RUNS OUTPUT_FILE PROGRAM...
 *
 * A run is timed from just before fork to the return of waitpid; a run that does not exit with
 * status 0 ends the measurement with status 1. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_programs = 8, warm_up_runs = 20 };

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* One run of `program`, its wall time in microseconds, or a negative number when it failed. */
static double run_once(const char* program, const char* output) {
  const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(output);
    return -1;
  }
  const double start = now_us();
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    char* const argv[] = {(char*)program, NULL};
    execv(program, argv);
    _exit(127);
  }
  int status = 0;
  const int waited = child > 0 ? (int)waitpid(child, &status, 0) : -1;
  const double end = now_us();
  close(fd);
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "timing: %s did not exit with status 0\n", program);
    return -1;
  }
  return end - start;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 4 || argc - 3 > max_programs) {
    fprintf(stderr, "usage: timing RUNS OUTPUT_FILE PROGRAM...\n");
    return 2;
  }
  const int runs = atoi(argv[1]);
  const char* output = argv[2];
  const int programs = argc - 3;
  if (runs < 1) {
    fprintf(stderr, "timing: RUNS must be positive\n");
    return 2;
  }
  double* times[max_programs];
  for (int p = 0; p < programs; ++p) {
    times[p] = malloc(sizeof(double) * (size_t)runs);
    if (times[p] == NULL) return 1;
  }
  /* Page cache, branch predictors and frequency settle before anything counts. */
  for (int i = 0; i < warm_up_runs; ++i) {
    for (int p = 0; p < programs; ++p) {
      if (run_once(argv[3 + p], output) < 0) return 1;
    }
  }
  for (int i = 0; i < runs; ++i) {
    /* The order alternates too, so neither program always runs right after the other. */
    for (int k = 0; k < programs; ++k) {
      const int p = (i % 2 == 0) ? k : programs - 1 - k;
      const double t = run_once(argv[3 + p], output);
      if (t < 0) return 1;
      times[p][i] = t;
    }
  }
  for (int p = 0; p < programs; ++p) {
    qsort(times[p], (size_t)runs, sizeof(double), by_value);
    const double median = runs % 2 == 1 ? times[p][runs / 2]
                                        : (times[p][runs / 2 - 1] + times[p][runs / 2]) / 2;
    printf("%s %.1f %.1f %.1f\n", argv[3 + p], median, times[p][0],
           times[p][(size_t)((runs - 1) * 0.9)]);
    free(times[p]);
  }
  return 0;
}
