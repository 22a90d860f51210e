// The real program when its writes fail: errors that the kernel returns (injected by strace into
// the writes to standard output only), transient errors, and a foreign locale around the failure
// line.

#include <fcntl.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "fault_injection.hpp"

using namespace diamonds_test;

namespace {

#define SKIP_WITHOUT_STRACE()                                           \
  do {                                                                  \
    if (const auto reason = strace_unavailable()) GTEST_SKIP() << *reason; \
  } while (false)

std::string slave_path(const terminal& t) { return ::ttyname(t.slave.get()); }

// The program on a raw terminal under strace; what reached the terminal and how it ended.
struct terminal_run {
  std::string shown;
  outcome result;
};

terminal_run run_on_terminal(const std::string& injection, launch how = {}) {
  terminal t = open_raw_terminal();
  how.stdout_fd = t.slave.get();
  inject_faults(how, slave_path(t), injection);
  child c(how);
  t.slave.reset();  // the master reads "closed" once the program's copy is gone
  terminal_run done;
  done.shown = read_until_closed(t.master.get());
  done.result = c.wait();
  return done;
}

struct file_run {
  std::string content;
  outcome result;
};

file_run run_to_file(const std::string& injection) {
  temp_file out;
  unique_fd fd = out.open_for_writing();
  launch how;
  how.stdout_fd = fd.get();
  inject_faults(how, out.path(), injection);
  file_run done;
  done.result = run(how);
  done.content = out.content();
  return done;
}

struct error_kind {
  int error;
  const char* name;
  const char* kind;
};

std::string error_name(const ::testing::TestParamInfo<error_kind>& info) { return info.param.name; }

// Every error number a write is known to report, by the kind it is shown as.
const error_kind every_kind[] = {
    {EPIPE, "EPIPE", "resource vanished"},
    {ECONNRESET, "ECONNRESET", "resource vanished"},
    {ENETDOWN, "ENETDOWN", "resource vanished"},
    {EIO, "EIO", "hardware fault"},
    {ENOSPC, "ENOSPC", "resource exhausted"},
    {ENOBUFS, "ENOBUFS", "resource exhausted"},
    {EDQUOT, "EDQUOT", "permission denied"},
    {EFBIG, "EFBIG", "permission denied"},
    {EACCES, "EACCES", "permission denied"},
    {EPERM, "EPERM", "permission denied"},
    {EBADF, "EBADF", "invalid argument"},
    {EINVAL, "EINVAL", "invalid argument"},
    {EDESTADDRREQ, "EDESTADDRREQ", "invalid argument"},
    {ENOTCONN, "ENOTCONN", "invalid argument"},
    {ENXIO, "ENXIO", "does not exist"},
    {ENETUNREACH, "ENETUNREACH", "does not exist"},
    {ESHUTDOWN, "ESHUTDOWN", "illegal operation"},
    {EFAULT, "EFAULT", "failed"},
    {ECONNABORTED, "ECONNABORTED", "failed"},
};

// A file is written once, by the final flush: a few kinds are enough to show that its failure
// ends the run as any other does.
const error_kind final_flush_kinds[] = {
    {EPIPE, "EPIPE", "resource vanished"},
    {ENOSPC, "ENOSPC", "resource exhausted"},
    {EIO, "EIO", "hardware fault"},
    {EFBIG, "EFBIG", "permission denied"},
};

void expect_ended_by(const outcome& result, const error_kind& fault) {
  if (fault.error == EPIPE) {
    // The reader went away: no fault of the program's.
    EXPECT_TRUE(result.exited_with(0)) << result.describe();
    EXPECT_EQ(result.error_output, "");
  } else {
    EXPECT_TRUE(result.exited_with(1)) << result.describe();
    EXPECT_EQ(result.error_output, failure_line(fault.kind, fault.error));
  }
}

class TerminalWriteFault : public ::testing::TestWithParam<error_kind> {
 protected:
  void SetUp() override { SKIP_WITHOUT_STRACE(); }
};

TEST_P(TerminalWriteFault, EndsTheRunWithItsKind) {
  const error_kind& fault = GetParam();
  const terminal_run run = run_on_terminal(std::string("write:error=") + fault.name);
  EXPECT_EQ(run.shown, "");
  expect_ended_by(run.result, fault);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TerminalWriteFault, ::testing::ValuesIn(every_kind), error_name);

class FinalFlushFault : public ::testing::TestWithParam<error_kind> {
 protected:
  void SetUp() override { SKIP_WITHOUT_STRACE(); }
};

TEST_P(FinalFlushFault, EndsTheRunWithItsKind) {
  const error_kind& fault = GetParam();
  const file_run run = run_to_file(std::string("write:error=") + fault.name);
  EXPECT_EQ(run.content, "");
  expect_ended_by(run.result, fault);
}

INSTANTIATE_TEST_SUITE_P(SomeKinds, FinalFlushFault, ::testing::ValuesIn(final_flush_kinds),
                         error_name);

// EIO from the write of line `line` (1-based) on: every write after it fails too, or only that
// one does.
struct hardware_fault {
  int line;
  bool lasting;
};

std::string hardware_fault_name(const ::testing::TestParamInfo<hardware_fault>& info) {
  return std::string(info.param.lasting ? "LastingFromLine" : "OnlyAtLine") +
         std::to_string(info.param.line);
}

class TerminalHardwareFault : public ::testing::TestWithParam<hardware_fault> {
 protected:
  void SetUp() override { SKIP_WITHOUT_STRACE(); }
};

// A terminal takes one write per line, so the n-th write is line n. The line that failed stays
// held, and the flush on the way out tries it once more: it comes out whole if that write
// passes, and no line after it is ever produced.
TEST_P(TerminalHardwareFault, LinesBeforeItStayWholeAndNoneFollows) {
  const auto [line, lasting] = GetParam();
  const std::string when = std::to_string(line) + (lasting ? "+" : "");
  const terminal_run run = run_on_terminal("write:error=EIO:when=" + when);
  const int lines_out = lasting ? line - 1 : line;
  EXPECT_EQ(run.shown, expected_figure.substr(0, static_cast<std::size_t>(lines_out) * 20));
  EXPECT_TRUE(run.result.exited_with(1)) << run.result.describe();
  EXPECT_EQ(run.result.error_output, failure_line("hardware fault", EIO));
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, TerminalHardwareFault,
                         ::testing::Values(hardware_fault{1, true}, hardware_fault{10, true},
                                           hardware_fault{19, true}, hardware_fault{1, false},
                                           hardware_fault{10, false}, hardware_fault{19, false}),
                         hardware_fault_name);

TEST(FinalFlushHardwareFault, IsReportedEvenWhenTheRetryWritesTheFigure) {
  SKIP_WITHOUT_STRACE();
  const file_run run = run_to_file("write:error=EIO:when=1");
  EXPECT_EQ(run.content, expected_figure);
  EXPECT_TRUE(run.result.exited_with(1)) << run.result.describe();
  EXPECT_EQ(run.result.error_output, failure_line("hardware fault", EIO));
}

// Errors that only say "not now": the write is made again and the run is not disturbed.
struct transient_fault {
  const char* name;
  const char* error;
  bool terminal;
  const char* when;
};

std::string transient_name(const ::testing::TestParamInfo<transient_fault>& info) {
  return info.param.name;
}

class TransientWriteFault : public ::testing::TestWithParam<transient_fault> {
 protected:
  void SetUp() override { SKIP_WITHOUT_STRACE(); }
};

TEST_P(TransientWriteFault, FigureComesOutWhole) {
  const transient_fault& fault = GetParam();
  const std::string injection = std::string("write:error=") + fault.error + ":when=" + fault.when;
  std::string written;
  outcome result;
  if (fault.terminal) {
    const terminal_run run = run_on_terminal(injection);
    written = run.shown;
    result = run.result;
  } else {
    const file_run run = run_to_file(injection);
    written = run.content;
    result = run.result;
  }
  EXPECT_EQ(written, expected_figure);
  EXPECT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(result.error_output, "");
}

INSTANTIATE_TEST_SUITE_P(
    InterruptedOrWouldBlock, TransientWriteFault,
    ::testing::Values(
        transient_fault{"EintrThriceOnFirstLine", "EINTR", true, "1..3"},
        transient_fault{"EintrOnEveryLine", "EINTR", true, "1+2"},
        transient_fault{"EintrOnLastLine", "EINTR", true, "19"},
        transient_fault{"EintrOnFinalFlush", "EINTR", false, "1..4"},
        transient_fault{"EagainOnEveryLine", "EAGAIN", true, "1+2"},
        transient_fault{"EagainOnFinalFlush", "EAGAIN", false, "1..3"}),
    transient_name);

// A terminal opened non-blocking: with its buffer full the program's writes would get EAGAIN, so
// it has to wait for room instead of failing or spinning.
TEST(NonBlockingTerminal, FullBufferIsWaitedOut) {
  full_terminal t = make_full_terminal();
  unique_fd non_blocking(
      ::open(slave_path(t.ends).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(non_blocking) << std::strerror(errno);
  launch how;
  how.stdout_fd = non_blocking.get();
  child c(how);
  non_blocking.reset();
  t.ends.slave.reset();
  ASSERT_TRUE(wait_blocked_in_poll(c)) << "the program did not wait for the full terminal";
  const std::string drained = read_until_closed(t.ends.master.get());
  const outcome result = c.wait();
  EXPECT_EQ(after_filler(drained, t.filler), expected_figure);
  EXPECT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(result.error_output, "");
}

// ---------------------------------------------------------------------------------------------
// A German locale in the environment

enum class translation { shown, locale_missing, catalog_missing };

// Whether a process that takes its whole locale from the environment gets German system texts.
// Asked in a child: glibc keeps what a locale load allocates for good.
translation translation_in(const std::string& locale_path) {
  const std::string c_text = std::strerror(ENOSPC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("LOCPATH", locale_path.c_str(), 1);
    const locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t{});
    if (german == locale_t{}) ::_exit(static_cast<int>(translation::locale_missing));
    const bool translated = c_text != ::strerror_l(ENOSPC, german);
    ::_exit(static_cast<int>(translated ? translation::shown : translation::catalog_missing));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return translation::locale_missing;
  }
  return static_cast<translation>(WEXITSTATUS(status));
}

class ForeignLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_reason_ = build_locale(); }
  static void TearDownTestSuite() { locale_dir_.reset(); }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static launch in_locale() {
    launch how;
    how.environment = {{"LOCPATH", locale_dir_->dir()},
                       {"LANG", "de_DE.UTF-8"},
                       {"LC_ALL", "de_DE.UTF-8"},
                       {"LANGUAGE", "de"}};
    return how;
  }

 private:
  // Builds de_DE.UTF-8 and checks that it would translate libc's messages: otherwise an
  // untranslated failure line would prove nothing.
  static std::string build_locale() {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/share/i18n/locales/de_DE") ||
        !(fs::exists("/usr/share/i18n/charmaps/UTF-8.gz") ||
          fs::exists("/usr/share/i18n/charmaps/UTF-8"))) {
      return "the locale sources are missing from /usr/share/i18n (Debian package: locales)";
    }
    locale_dir_ = std::make_unique<temp_file>("de_DE.UTF-8");
    const outcome built =
        run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", locale_dir_->path()});
    if (!fs::exists(locale_dir_->path() + "/LC_MESSAGES")) {
      return "localedef could not build de_DE.UTF-8: " + built.describe();
    }
    switch (translation_in(locale_dir_->dir())) {
      case translation::shown:
        break;
      case translation::locale_missing:
        return "the built de_DE.UTF-8 cannot be loaded";
      case translation::catalog_missing:
        return "libc has no German messages here (/usr/share/locale/de/LC_MESSAGES/libc.mo, "
               "Debian package libc-l10n), so a translation could not show";
    }
    return {};
  }

  static inline std::unique_ptr<temp_file> locale_dir_;
  static inline std::string skip_reason_;
};

TEST_F(ForeignLocale, FailureLineKeepsTheSystemTextUntranslated) {
  struct failing_output {
    const char* name;
    const char* device;  // nullptr: standard output closed
    const char* kind;
    int error;
  };
  for (const failing_output& output :
       {failing_output{"full device", "/dev/full", "resource exhausted", ENOSPC},
        failing_output{"closed descriptor", nullptr, "invalid argument", EBADF}}) {
    SCOPED_TRACE(output.name);
    launch how = in_locale();
    unique_fd fd;
    if (output.device != nullptr) {
      fd = unique_fd(::open(output.device, O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd) << std::strerror(errno);
      how.stdout_fd = fd.get();
    }
    const outcome result = run(how);
    EXPECT_TRUE(result.exited_with(1)) << result.describe();
    EXPECT_EQ(result.error_output, failure_line(output.kind, output.error));
  }
}

TEST_F(ForeignLocale, FigureIsUnchanged) {
  temp_file out;
  unique_fd fd = out.open_for_writing();
  launch how = in_locale();
  how.stdout_fd = fd.get();
  const outcome result = run(how);
  EXPECT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(out.content(), expected_figure);
}

}  // namespace
