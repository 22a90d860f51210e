#include "process_run.hpp"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <string>

#include "figure.hpp"
#include "figure_writer.hpp"
#include "output_stream.hpp"
#include "write_failure.hpp"

namespace diamonds {

namespace {

// Set by the SIGINT handler, read by ordinary code at its safe points.
volatile std::sig_atomic_t interrupt_recorded = 0;
// Whether a recorded interrupt is still to be taken: only while main runs.
volatile std::sig_atomic_t taking_interrupts = 0;

bool interrupt_pending() noexcept { return taking_interrupts != 0 && interrupt_recorded != 0; }

constinit output_stream standard_output(STDOUT_FILENO, "<stdout>", system_calls(),
                                        interrupt_pending);

void record_interrupt(int, siginfo_t*, void*) { interrupt_recorded = 1; }

// Caught rather than ignored: a write to a pipe without a reader then fails with EPIPE instead of
// killing the process, and a program started from here does not inherit an ignored SIGPIPE.
void ignore_broken_pipe(int) {}

void install_signal_handlers() {
  struct sigaction broken_pipe {};
  broken_pipe.sa_handler = ignore_broken_pipe;
  sigemptyset(&broken_pipe.sa_mask);
  sigaction(SIGPIPE, &broken_pipe, nullptr);

  // Installed whatever was inherited, so an interrupt works even if the parent ignored it. Reset
  // on delivery, so a second interrupt kills at once; no SA_RESTART, so a wait for the descriptor
  // wakes up to take the first.
  struct sigaction interrupt {};
  interrupt.sa_sigaction = record_interrupt;
  interrupt.sa_flags = SA_RESETHAND | SA_SIGINFO;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
}

// Errors of these flushes change neither the way the run ends nor its status.
void flush_quietly() noexcept {
  try {
    standard_output.flush();
  } catch (...) {
  }
  // Standard error is unbuffered: there is nothing of its own to flush.
}

[[noreturn]] void end(exit_status status) { std::exit(static_cast<int>(status)); }

[[noreturn]] void end_by_interrupt() {
  flush_quietly();
  flush_quietly();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGINT, &default_action, nullptr);
  sigset_t interrupt_only;
  sigemptyset(&interrupt_only);
  sigaddset(&interrupt_only, SIGINT);
  sigprocmask(SIG_UNBLOCK, &interrupt_only, nullptr);
  // The parent is to see death by SIGINT, not an exit status.
  std::raise(SIGINT);
  end(exit_status::survived_interrupt);
}

void write_failure_line(std::string_view name, const write_failure& failure) noexcept {
  try {
    std::string line(name);
    line += ": ";
    line += failure.text();
    line += '\n';
    const char* data = line.data();
    std::size_t size = line.size();
    write_all(system_calls(), STDERR_FILENO, data, size, nullptr);
  } catch (...) {
  }
}

[[noreturn]] void end_by_failure(const write_failure& failure, std::string_view name) {
  flush_quietly();
  // A reader that went away is no fault of ours; the other errors of its kind are.
  if (failure.error == EPIPE) {
    flush_quietly();
    end(exit_status::success);
  }
  flush_quietly();
  write_failure_line(name, failure);
  flush_quietly();
  end(exit_status::write_failed);
}

}  // namespace

std::string_view program_name(int argc, const char* const* argv) noexcept {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return {};
  const std::string_view word(argv[0]);
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

void main() {
  figure f;
  write_figure(f, standard_output, interrupt_pending);
}

void run_main(int argc, char** argv) {
  // Only the character type: the error texts of the failure line stay untranslated.
  std::setlocale(LC_CTYPE, "");
  install_signal_handlers();

  taking_interrupts = 1;
  try {
    main();
  } catch (const interruption&) {
    taking_interrupts = 0;
    end_by_interrupt();
  } catch (const write_failure& failure) {
    taking_interrupts = 0;
    end_by_failure(failure, program_name(argc, argv));
  }
  // An interrupt that comes from here on is dropped.
  taking_interrupts = 0;

  // A figure that the final flush could not write is lost, so its failure is reported like any
  // other; only a reader that went away stays quiet.
  try {
    standard_output.flush();
  } catch (const write_failure& failure) {
    end_by_failure(failure, program_name(argc, argv));
  }
  end(exit_status::success);
}

}  // namespace diamonds
