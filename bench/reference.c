/* The floor for diamonds: the same system calls on its normal path, in the same order, with the
 * figure already made, and nothing else. Linked statically, like the program. */
#define _POSIX_C_SOURCE 200809L

#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

/* 19 rows of 19 characters, each with its line feed, make 380 bytes; the array holds one more, the
   terminating null. */
static const char figure[] =
    "   *     *     *   \n"
    "  * *   * *   * *  \n"
    " *   * *   * *   * \n"
    "*     *     *     *\n"
    " *   * *   * *   * \n"
    "  * *   * *   * *  \n"
    "   *     *     *   \n"
    "  * *   * *   * *  \n"
    " *   * *   * *   * \n"
    "*     *     *     *\n"
    " *   * *   * *   * \n"
    "  * *   * *   * *  \n"
    "   *     *     *   \n"
    "  * *   * *   * *  \n"
    " *   * *   * *   * \n"
    "*     *     *     *\n"
    " *   * *   * *   * \n"
    "  * *   * *   * *  \n"
    "   *     *     *   \n";

/* Empty, yet not the same as ignoring SIGPIPE: a write to a pipe without a reader fails with
   EPIPE, and main returns 1. */
static void on_broken_pipe(int signal_number) { (void)signal_number; }

/* Takes three arguments because SA_SIGINFO is set. The first SIGINT does nothing here;
   SA_RESETHAND then restores the default action, so a second one kills. */
static void on_interrupt(int signal_number, siginfo_t* info, void* context) {
  (void)signal_number;
  (void)info;
  (void)context;
}

int main(void) {
  setlocale(LC_CTYPE, "");

  struct sigaction broken_pipe = {0};
  broken_pipe.sa_handler = on_broken_pipe;
  sigemptyset(&broken_pipe.sa_mask);
  sigaction(SIGPIPE, &broken_pipe, NULL);

  struct sigaction interrupt = {0};
  interrupt.sa_sigaction = on_interrupt;
  interrupt.sa_flags = SA_RESETHAND | SA_SIGINFO;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, NULL);

  (void)isatty(STDOUT_FILENO);
  /* With a timeout of 0 poll returns at once, and the write follows whatever it reports. */
  struct pollfd request = {STDOUT_FILENO, POLLOUT, 0};
  (void)poll(&request, 1, 0);
  /* Leaves out the terminating null. A partial write is not continued: fewer than 380 bytes gives
     status 1, as an error does. */
  return write(STDOUT_FILENO, figure, sizeof figure - 1) == (ssize_t)(sizeof figure - 1) ? 0 : 1;
}
