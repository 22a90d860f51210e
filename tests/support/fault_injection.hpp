#pragma once

// Faults that the kernel returns to the real program: errors injected into its writes by strace,
// full terminals and pipes it has to wait on, signals, and what /proc shows while it waits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace diamonds_test {

// Why strace cannot tamper with a program here (not installed, ptrace refused), or nothing.
std::optional<std::string> strace_unavailable();

// Runs the program under strace with `injection` (such as "write:error=EIO:when=3+") applied to
// its writes to `path` only, so that its writes to standard error go through untouched.
void inject_faults(launch& how, const std::string& path, const std::string& injection);

// Runs a command (its first word looked up in PATH) and waits for its end.
outcome run_command(const std::vector<std::string>& words,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The system call that poll() waits in, as /proc/PID/syscall numbers it.
long poll_syscall() noexcept;

// Waits until the child is blocked in poll; false if it ends first or `limit` passes.
bool wait_blocked_in_poll(const child& c, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A signal mask line of /proc/PID/status ("SigCgt", "SigIgn"), or nothing once it is gone.
std::optional<std::uint64_t> signal_mask(pid_t pid, const std::string& field);
bool mask_has(std::uint64_t mask, int signal) noexcept;

// How many whole lines of the figure `output` is, when it is the figure's first lines and
// nothing else; nothing otherwise (a cut line, foreign bytes, lines out of order).
std::optional<int> whole_figure_lines(const std::string& output);

// The program's failure line, as the real program named "diamonds" writes it.
std::string failure_line(const std::string& kind, int error);

// A pipe whose write end is full: a blocking writer on it waits until the read end is drained.
// The write end stays blocking; `filler` bytes of 'f' come first out of the read end.
struct full_pipe {
  pipe_ends ends;
  std::size_t filler = 0;
};
full_pipe make_full_pipe();

// A raw terminal filled up: a blocking writer on its slave waits until the master is drained.
struct full_terminal {
  terminal ends;
  std::size_t filler = 0;
};
full_terminal make_full_terminal();

// What came after the `filler` bytes of 'f' in `drained`; fails the test if the filler is not
// all there first.
std::string after_filler(const std::string& drained, std::size_t filler);

}  // namespace diamonds_test
