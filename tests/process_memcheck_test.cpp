// The real program under valgrind's memcheck, on its normal end and on its ends by failure: no
// memory error and no leak on any of them.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "child_process.hpp"
#include "fault_injection.hpp"

using namespace diamonds_test;

namespace {

// Apart from the program's own statuses 0 and 1.
constexpr int memcheck_found_errors = 99;

enum class output { file, terminal, full_device, pipe_without_reader, closed };

struct memcheck_case {
  const char* name;
  output to;
  int status;
  const char* kind;  // of the failure line; nullptr: nothing on standard error
  int error;
};

std::string case_name(const ::testing::TestParamInfo<memcheck_case>& info) {
  return info.param.name;
}

// Test listings show the case by its name, not its bytes.
[[maybe_unused]] void PrintTo(const memcheck_case& c, std::ostream* out) { *out << c.name; }

class UnderMemcheck : public ::testing::TestWithParam<memcheck_case> {
 protected:
  void SetUp() override {
#if defined(DIAMONDS_SANITIZED)
    GTEST_SKIP() << "the program is built with sanitizers, which valgrind cannot run";
#endif
    const outcome probe = run_command({"valgrind", "--version"});
    if (!probe.exited_with(0)) GTEST_SKIP() << "valgrind is not available: " << probe.describe();
  }
};

TEST_P(UnderMemcheck, NoErrorsAndNoLeaks) {
  const memcheck_case& c = GetParam();
  launch how;
  // valgrind follows the allocations of a dynamically linked program only.
  how.program = DIAMONDS_DYNAMIC_PROGRAM;
  how.prefix = {"valgrind",
                "-q",
                "--tool=memcheck",
                "--error-exitcode=" + std::to_string(memcheck_found_errors),
                "--leak-check=full",
                "--show-leak-kinds=definite,indirect",
                "--errors-for-leak-kinds=definite,indirect"};

  temp_file out;
  terminal t;
  pipe_ends p;
  unique_fd fd;
  switch (c.to) {
    case output::file:
      fd = out.open_for_writing();
      break;
    case output::terminal:
      t = open_raw_terminal();
      fd = std::move(t.slave);
      break;
    case output::full_device:
      fd = unique_fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd) << std::strerror(errno);
      break;
    case output::pipe_without_reader:
      p = make_pipe();
      p.read.reset();
      fd = std::move(p.write);
      break;
    case output::closed:
      break;
  }
  if (fd) how.stdout_fd = fd.get();

  child program(how);
  fd.reset();
  const std::string shown = t.master ? read_until_closed(t.master.get(), std::chrono::seconds(60))
                                     : std::string();
  const outcome result = program.wait(std::chrono::seconds(60));

  EXPECT_TRUE(result.exited_with(c.status)) << result.describe();
  // Anything memcheck reports would show here too.
  EXPECT_EQ(result.error_output, c.kind == nullptr ? "" : failure_line(c.kind, c.error));
  if (c.to == output::file) {
    EXPECT_EQ(out.content(), expected_figure);
  }
  if (c.to == output::terminal) {
    EXPECT_EQ(shown, expected_figure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, UnderMemcheck,
    ::testing::Values(
        memcheck_case{"File", output::file, 0, nullptr, 0},
        memcheck_case{"Terminal", output::terminal, 0, nullptr, 0},
        memcheck_case{"FullDevice", output::full_device, 1, "resource exhausted", ENOSPC},
        memcheck_case{"ClosedOutput", output::closed, 1, "invalid argument", EBADF},
        memcheck_case{"PipeWithoutReader", output::pipe_without_reader, 0, nullptr, 0}),
    case_name);

}  // namespace
