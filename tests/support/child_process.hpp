#pragma once

// Running the real program on real descriptors: files, pipes, pseudo-terminals.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace diamonds_test {

using namespace std::chrono_literals;

// The figure as the program must write it, byte for byte.
extern const std::string expected_figure;

// The line `row` (0..18) of the expected figure with its line feed: 20 bytes.
std::string expected_line(int row);

// The built program under test.
const char* program_path() noexcept;

// A descriptor that closes itself.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  ~unique_fd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct pipe_ends {
  unique_fd read, write;
};
pipe_ends make_pipe();

// A pseudo-terminal whose slave side is raw, so what the master reads are the program's bytes.
struct terminal {
  unique_fd master, slave;
};
terminal open_raw_terminal();

// Writes filler to the terminal's slave side until the terminal takes no more, so that a writer
// on it has to wait. Returns how many bytes of filler it wrote; read them off the master first.
std::size_t fill_terminal(const terminal& t);

// Reads from `fd` until `count` bytes have come, the other side is gone, or `limit` passes.
std::string read_up_to(int fd, std::size_t count, std::chrono::milliseconds limit = 10s);

// Reads from `fd` until the other side is gone (EOF or, on a pty master, EIO) or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 10s);

// The whole content of a file.
std::string read_file(const std::string& path);

// A file in a fresh temporary directory, removed with it.
class temp_file {
 public:
  explicit temp_file(const std::string& name = "out");
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  ~temp_file();

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& dir() const noexcept { return dir_; }
  // Opens the file for writing, created and truncated.
  [[nodiscard]] unique_fd open_for_writing() const;
  [[nodiscard]] std::string content() const { return read_file(path_); }

 private:
  std::string dir_, path_;
};

// How to start the program.
struct launch {
  // The command line the program sees; argv[0] is the first word. Empty: no words at all.
  std::vector<std::string> argv{"diamonds"};
  // What is executed; the program under test unless a wrapper such as strace is put first.
  std::vector<std::string> prefix;  // e.g. {"strace", "-o", "/dev/null", "-e", "..."}
  std::string program = program_path();
  // Descriptor 1 of the child: a descriptor of ours (dup'ed in), or none (closed).
  std::optional<int> stdout_fd;
  // Environment variables set (or replaced) on top of ours.
  std::vector<std::pair<std::string, std::string>> environment;
  // Start with SIGINT ignored, as a shell does for a background job.
  bool sigint_ignored = false;
};

// How a child ended, and what it wrote on standard error.
struct outcome {
  int wait_status = 0;
  std::string error_output;

  [[nodiscard]] bool exited_with(int status) const;
  [[nodiscard]] bool killed_by(int signal) const;
  [[nodiscard]] std::string describe() const;  // for failure messages
};

// A running program. Its standard input is /dev/null; its standard error is collected.
class child {
 public:
  explicit child(const launch& how);
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child();  // kills a child still running

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Waits for the end, collecting standard error meanwhile. A child still running after `limit`
  // is killed and the test fails.
  outcome wait(std::chrono::milliseconds limit = 20s);

  // Whether the child has ended (without reaping it).
  [[nodiscard]] bool has_ended() const;

 private:
  pid_t pid_ = -1;
  unique_fd error_read_;
  std::string error_output_;
  bool reaped_ = false;
};

// Runs the program under strace with `options`. In the sanitized build LeakSanitizer is turned
// off for it, since it refuses to run in a traced process and would fail the run for that alone.
void under_strace(launch& how, std::vector<std::string> options);

// Raises a std::runtime_error naming `what` and errno's text.
[[noreturn]] void fail_system(const std::string& what);

// Starts the program and waits for its end.
outcome run(const launch& how, std::chrono::milliseconds limit = 20s);

void sleep_briefly();

// Polls `condition` every millisecond until it holds or `limit` passes.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_briefly();
  }
  return true;
}

// The system call a process is blocked in (its number, as /proc/PID/syscall gives it), or -1
// while it runs or when it cannot be read.
long blocked_in_syscall(pid_t pid);

// A line of /proc/PID/status, such as "SigCgt", without its name; empty when missing.
std::string process_status_field(pid_t pid, const std::string& field);

}  // namespace diamonds_test
