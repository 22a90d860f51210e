/*
 * Starts the program, or a tool that runs it, in a forked child with chosen standard output,
 * arguments, environment and signal state, then gathers its wait status and standard error. The
 * constructor of child forks, wait() drains the error pipe and reaps within a time limit, and the
 * destructor kills what was not reaped. Pipes, terminals and files for the tests are opened
 * close-on-exec, so the program gets them only as descriptors 0 to 2. Failed setup calls in the
 * parent throw through fail_system, while a program that overruns its limit is recorded as a test
 * failure.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace diamonds_test {

namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

// Never below 0, because poll takes a negative timeout as waiting without end.
int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// 19 rows, each of 19 characters and a newline, 380 bytes in all. expected_line depends on the
// equal row length.
const std::string expected_figure =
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

// Row 2, for instance, is the 20 bytes from offset 40, newline included. Rows run from 0 to 18.
std::string expected_line(int row) { return expected_figure.substr(static_cast<std::size_t>(row) * 20, 20); }

const char* program_path() noexcept { return DIAMONDS_PROGRAM; }

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it should keep. The
  // exchange leaves the source empty, so only one object closes it.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

unique_fd::~unique_fd() { reset(); }

void unique_fd::reset() noexcept {
  // 0 is a valid descriptor and -1 means empty. Setting -1 afterwards makes a second reset do
  // nothing, so the descriptor is not closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

pipe_ends make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_system("pipe2");
  return {unique_fd(fds[0]), unique_fd(fds[1])};
}

terminal open_raw_terminal() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail_system("openpty");
  // Both descriptors get an owner before the next call that can throw.
  terminal t{unique_fd(master), unique_fd(slave)};
  termios mode{};
  // Raw mode switches off echo and the turning of \n into \r\n, so the master reads exactly the
  // bytes written to the slave.
  if (::tcgetattr(slave, &mode) != 0) fail_system("tcgetattr");
  ::cfmakeraw(&mode);
  if (::tcsetattr(slave, TCSANOW, &mode) != 0) fail_system("tcsetattr");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return t;
}

// Writes until the terminal accepts no more, so that a following blocking write would have to
// wait. Returns the number of filler bytes accepted, which a reader finds ahead of later output.
std::size_t fill_terminal(const terminal& t) {
  // A separate open file description, so the slave that the program gets stays blocking.
  const std::string path = ::ttyname(t.slave.get());
  unique_fd filler(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!filler) fail_system("open " + path);
  const std::string chunk(256, 'f');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::write(filler.get(), chunk.data(), chunk.size());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Full: the non-blocking filler reports it here instead of hanging the test.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    fail_system("filling the terminal");
  }
  // The terminal may take a few bytes more once its line discipline has moved some on.
  pollfd p{filler.get(), POLLOUT, 0};
  // Goes on byte by byte until the terminal has refused data for 20 ms.
  while (::poll(&p, 1, 20) > 0 && (p.revents & POLLOUT) != 0) {
    const ssize_t n = ::write(filler.get(), chunk.data(), 1);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// Returns what it has on reaching count, at the deadline, at end of file or on an error, so a
// short result is the caller's sign that something was missing. The limit covers the whole call,
// not each read.
std::string read_up_to(int fd, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = deadline_after(limit);
  std::string data;
  char buffer[4096];
  while (data.size() < count) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, milliseconds_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Never asks for more than is still wanted: with 300 of 380 bytes in hand it asks for 80, and
    // later bytes stay for the next reader.
    const std::size_t want = std::min(sizeof buffer, count - data.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EOF, or EIO on a pty master whose slave is closed
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  // The largest size_t cannot be reached, so only the end of the data, an error or the limit stops
  // the read.
  return read_up_to(fd, static_cast<std::size_t>(-1), limit);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

temp_file::temp_file(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "diamonds-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so the real name is known only after the call.
  // The file inside is not created here but by the first open for writing.
  if (::mkdtemp(pattern.data()) == nullptr) fail_system("mkdtemp");
  dir_ = pattern;
  path_ = dir_ + "/" + name;
}

temp_file::~temp_file() {
  // Passing an error code makes a failed removal be ignored rather than thrown from the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

unique_fd temp_file::open_for_writing() const {
  // Each call empties the file if it already exists.
  unique_fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) fail_system("open " + path_);
  return fd;
}

bool outcome::exited_with(int status) const {
  // The exit status counts only after a normal exit. On Linux, wait status 256 is exit status 1,
  // while 9 is a death by SIGKILL whose exit bits read 0 and would pass for success without the
  // first test.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == status;
}

bool outcome::killed_by(int signal) const {
  return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal;
}

std::string outcome::describe() const {
  std::ostringstream text;
  if (WIFEXITED(wait_status)) {
    text << "exited with " << WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    text << "killed by signal " << WTERMSIG(wait_status);
  } else {
    text << "wait status " << wait_status;
  }
  text << ", standard error: \"" << error_output << "\"";
  return text.str();
}

child::child(const launch& how) {
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> words = how.prefix;
  words.push_back(how.program);
  std::vector<char*> exec_argv;
  // These pointers lead into the strings of words, which must not change from here until exec.
  for (auto& word : words) exec_argv.push_back(word.data());
  exec_argv.push_back(nullptr);
  // The program's own command line: with no prefix, argv[0] is what the test chose.
  std::vector<std::string> program_words = how.argv;
  std::vector<char*> program_argv;
  for (auto& word : program_words) program_argv.push_back(word.data());
  program_argv.push_back(nullptr);

  std::vector<std::string> environment_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : how.environment) {
      // The "=" is part of the comparison, so replacing PATH leaves a variable like PATH_EXTRA
      // alone.
      if (text.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) environment_entries.push_back(text);
  }
  for (const auto& [name, value] : how.environment) environment_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pipe_ends errors = make_pipe();
  const int stdout_fd = how.stdout_fd.value_or(-1);
  const bool with_prefix = !how.prefix.empty();

  pid_ = ::fork();
  if (pid_ < 0) fail_system("fork");
  if (pid_ == 0) {
    // Start from a clean slate of signals, whatever the test runner set.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, hence the reset. SIGKILL and SIGSTOP refuse the
    // call, but they cannot have another action anyway.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    // Must follow the loop, which would undo it.
    if (how.sigint_ignored) ::signal(SIGINT, SIG_IGN);
    // The signal mask also survives fork and exec, so it is emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null_input = ::open("/dev/null", O_RDONLY);
    ::dup2(null_input, 0);
    if (stdout_fd >= 0) {
      ::dup2(stdout_fd, 1);
      // dup2 onto the same number keeps close-on-exec; clear it.
      ::fcntl(1, F_SETFD, 0);
    } else {
      ::close(1);
    }
    ::dup2(errors.write.get(), 2);
    // A prefix tool is looked up through PATH, and how.argv is not used then. Without a prefix the
    // file comes from how.program and argv[0] is independent of it. If exec fails, the child ends
    // with status 127 and does not flush output buffers copied from the test.
    if (with_prefix) {
      ::execvpe(exec_argv[0], exec_argv.data(), envp.data());
    } else {
      ::execve(how.program.c_str(), program_argv.data(), envp.data());
    }
    ::_exit(127);
  }
  // The parent's copy of the write end must close, or the error pipe would never reach its end of
  // file.
  errors.write.reset();
  error_read_ = std::move(errors.read);
}

child::~child() {
  // Reached when a test leaves before wait(), for example through an exception. Reaping after the
  // kill leaves no zombie behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool child::has_ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by wait(). With WNOHANG the call also succeeds while the
  // child still runs, but si_pid is then 0, hence the comparison.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

// Only the call that reaps the child learns its wait status, so call it once for each child.
outcome child::wait(std::chrono::milliseconds limit) {
  const auto deadline = deadline_after(limit);
  outcome result;
  char buffer[4096];
  bool ended = false;
  while (!reaped_) {
    // Keep reading standard error so that a chatty child never blocks on it.
    if (error_read_) {
      pollfd p{error_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, ended ? 0 : 5) > 0) {
        const ssize_t n = ::read(error_read_.get(), buffer, sizeof buffer);
        if (n > 0) {
          error_output_.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        // End of file means only that standard error was closed; the child may still be running,
        // so waiting goes on.
        if (n == 0) error_read_.reset();
      }
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      result.wait_status = status;
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      ADD_FAILURE() << "the program did not end within " << limit.count() << " ms";
      result.wait_status = status;
      break;
    }
  }
  // What it wrote just before it ended; descendants (none expected) could hold the pipe open.
  if (error_read_) error_output_ += read_until_closed(error_read_.get(), 1s);
  result.error_output = error_output_;
  return result;
}

void fail_system(const std::string& what) {
  // Reads errno, so it has to be called before anything else can change it.
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void under_strace(launch& how, std::vector<std::string> options) {
  how.prefix = {"strace"};
  how.prefix.insert(how.prefix.end(), options.begin(), options.end());
#if defined(DIAMONDS_SANITIZED)
  // The leak check of AddressSanitizer does not work in a traced process, so it is turned off.
  // Options already set are kept in front: "a=1" becomes "a=1:detect_leaks=0".
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  const std::string before =
      asan_options != nullptr && *asan_options != '\0' ? std::string(asan_options) + ":" : "";
  how.environment.emplace_back("ASAN_OPTIONS", before + "detect_leaks=0");
#endif
}

outcome run(const launch& how, std::chrono::milliseconds limit) {
  child c(how);
  return c.wait(limit);
}

void sleep_briefly() { std::this_thread::sleep_for(1ms); }

// Gives the number of the system call in which the process is blocked, from the first word of the
// kernel's file. Gives -1 when the process is running or the file cannot be read.
long blocked_in_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

std::string process_status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match, not just its beginning. From "State:\tS (sleeping)"
    // the result is "S (sleeping)"; a field that is absent gives an empty string.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      const std::size_t start = line.find_first_not_of(" \t", field.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

}  // namespace diamonds_test
