/*
 * Sets up the conditions under which a running program's writes fail or stall, and reads back what
 * it did. strace is probed once and then used to make chosen writes return an error, while pipes
 * and terminals are filled beforehand so that a writer has to wait. Waiting is seen from outside,
 * through the system call number and signal masks that /proc gives. Output drained after such a
 * wait goes through after_filler to drop the filler, and whole_figure_lines can then count the
 * lines that are left.
 */
#include "fault_injection.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace diamonds_test {

outcome run_command(const std::vector<std::string>& words, std::chrono::milliseconds limit) {
  // A launch runs prefix + program; the whole command goes there, looked up in PATH.
  launch how;
  // `words` must hold at least one word, since end() - 1 and back() need an element. For
  // {"strace", "-f", "sh"} the prefix is {"strace", "-f"} and the program is "sh".
  how.prefix.assign(words.begin(), words.end() - 1);
  how.program = words.back();
  how.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The launch carries just the number; this owner keeps the descriptor open until run() has
  // returned, then closes it.
  unique_fd null_output(*how.stdout_fd);
  return run(how, limit);
}

std::optional<std::string> strace_unavailable() {
  // The static makes the probe run once per process; later calls return the stored answer.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    // A tampered write that must show in the status: proves ptrace works and injection too.
    const outcome probe = run_command(
        {"strace", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=EIO", "sh",
         "-c", "echo probe || exit 3"});
    // Status 3 needs a failed echo, so it shows that the injected EIO reached the shell. Had the
    // write gone through, the shell would exit with 0.
    if (probe.exited_with(3)) return std::nullopt;
    return "strace cannot inject faults here (" + probe.describe() + ")";
  }();
  return reason;
}

void inject_faults(launch& how, const std::string& path, const std::string& injection) {
  under_strace(how, {"-f", "-o", "/dev/null", "-P", path, "-e", "trace=write", "-e",
                     "inject=" + injection});
}

long poll_syscall() noexcept {
#ifdef SYS_poll
  return SYS_poll;
#else
  return SYS_ppoll;  // where there is no poll system call, glibc's poll() is ppoll
#endif
}

bool wait_blocked_in_poll(const child& c, std::chrono::milliseconds limit) {
  bool blocked = false;
  wait_until(
      [&] {
        blocked = blocked_in_syscall(c.pid()) == poll_syscall();
        return blocked || c.has_ended();
      },
      limit);
  // Checked again because the child may have ended just after it was seen blocked.
  return blocked && !c.has_ended();
}

std::optional<std::uint64_t> signal_mask(pid_t pid, const std::string& field) {
  const std::string text = process_status_field(pid, field);
  if (text.empty()) return std::nullopt;
  // The kernel prints masks in hexadecimal without a prefix, hence the explicit base 16.
  return std::stoull(text, nullptr, 16);
}

bool mask_has(std::uint64_t mask, int signal) noexcept {
  // Signal n is bit n - 1, so SIGINT (2) tests 0x2. `signal` must lie in 1..64 for the shift to be
  // defined.
  return (mask & (std::uint64_t{1} << (signal - 1))) != 0;
}

std::optional<int> whole_figure_lines(const std::string& output) {
  const std::size_t line = expected_line(0).size();
  // With 20-byte lines, 40 matching bytes give 2 and 45 give nothing. Empty output passes both
  // checks and counts as 0 lines.
  if (output.size() % line != 0 || output.size() > expected_figure.size()) return std::nullopt;
  if (expected_figure.compare(0, output.size(), output) != 0) return std::nullopt;
  return static_cast<int>(output.size() / line);
}

std::string failure_line(const std::string& kind, int error) {
  return "diamonds: <stdout>: commitBuffer: " + kind + " (" + std::strerror(error) + ")\n";
}

full_pipe make_full_pipe() {
  full_pipe p{make_pipe(), 0};
  const int fd = p.ends.write.get();
  const int flags = ::fcntl(fd, F_GETFL);
  // Without O_NONBLOCK the write that finds the pipe full would hang here instead of returning
  // EAGAIN.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail_system("fcntl");
  const std::string chunk(4096, 'f');
  // Whole pages first, then single bytes for whatever room a page boundary left.
  for (std::size_t size : {chunk.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n > 0) {
        p.filler += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      fail_system("filling the pipe");
    }
  }
  // The flag belongs to the open file description, which a child's dup'ed descriptor shares, so it
  // has to go before a child can block on this end.
  if (::fcntl(fd, F_SETFL, flags) != 0) fail_system("fcntl");
  return p;
}

full_terminal make_full_terminal() {
  full_terminal t{open_raw_terminal(), 0};
  t.filler = fill_terminal(t.ends);
  return t;
}

std::string after_filler(const std::string& drained, std::size_t filler) {
  // When all of `drained` is 'f' the search gives npos, which passes. With a filler of 3, "fffab"
  // passes and yields "ab", while "ffab" fails because a foreign byte stands at index 2.
  if (drained.size() < filler || drained.find_first_not_of('f') < filler) {
    ADD_FAILURE() << "the filler did not come out whole first: " << drained.size()
                  << " bytes drained, " << filler << " of filler expected";
    return {};
  }
  return drained.substr(filler);
}

}  // namespace diamonds_test
