/* Runs a command with its standard output on a fresh pseudo-terminal and copies what the terminal
 * shows to a file (line feeds come back as CR LF, as a terminal shows them). Exits with the
 * command's status.
 *
 *   pty_run SCREEN_FILE COMMAND [ARGUMENT...] */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: pty_run SCREEN_FILE COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const int screen = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (screen < 0) {
    perror(argv[1]);
    return 2;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("pty_run: pseudo-terminal");
    return 2;
  }
  const char* slave_name = ptsname(master);
  const int slave = slave_name != NULL ? open(slave_name, O_RDWR | O_NOCTTY) : -1;
  if (slave < 0) {
    perror("pty_run: pseudo-terminal slave");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("pty_run: fork");
    return 2;
  }
  if (child == 0) {
    close(master);
    close(screen);
    if (dup2(slave, STDOUT_FILENO) < 0) _exit(126);
    close(slave);
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  /* The slave stays open here until the child is gone, so reading the master never sees the end
   * of the terminal too early; the child's exit is what ends the copy below. */
  char buffer[4096];
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    /* Take everything the terminal holds, then stop once the child has exited. */
    for (;;) {
      struct pollfd readable = {master, POLLIN, 0};
      const int ready = poll(&readable, 1, done == child ? 0 : 20);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      if (write(screen, buffer, (size_t)got) != got) {
        perror(argv[1]);
        return 2;
      }
    }
    if (done == child) break;
    if (done < 0) {
      perror("pty_run: waitpid");
      return 2;
    }
  }
  close(slave);
  close(master);
  close(screen);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
