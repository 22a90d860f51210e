// The real program and SIGINT: sent by kill() while it waits on a full terminal or pipe, twice,
// and at random moments; and the dispositions /proc shows while it runs.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "fault_injection.hpp"

using namespace diamonds_test;

namespace {

bool catches(pid_t pid, int signal) {
  const auto caught = signal_mask(pid, "SigCgt");
  return caught && mask_has(*caught, signal);
}

std::string started_with(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "SigintIgnored" : "SigintDefault";
}

// Started on a full terminal, with SIGINT as the shell left it (default, or ignored as for a
// background job): the program must take SIGINT either way.
class OnFullTerminal : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    launch how;
    how.stdout_fd = t_.ends.slave.get();
    how.sigint_ignored = GetParam();
    program_ = std::make_unique<child>(how);
    t_.ends.slave.reset();
    ASSERT_TRUE(wait_blocked_in_poll(*program_)) << "the program did not wait for the terminal";
  }

  // Everything the program wrote after the filler, once it has closed the terminal.
  std::string drain() {
    return after_filler(read_until_closed(t_.ends.master.get()), t_.filler);
  }

  full_terminal t_ = make_full_terminal();
  std::unique_ptr<child> program_;
};

TEST_P(OnFullTerminal, SignalsAreCaughtAndSigpipeIsNotIgnored) {
  const pid_t pid = program_->pid();
  const auto caught = signal_mask(pid, "SigCgt");
  const auto ignored = signal_mask(pid, "SigIgn");
  ASSERT_TRUE(caught && ignored) << "no signal masks in /proc/" << pid << "/status";
  EXPECT_TRUE(mask_has(*caught, SIGINT));
  EXPECT_FALSE(mask_has(*ignored, SIGINT));
  // Caught, not ignored: an ignored SIGPIPE would be inherited by whatever the process starts.
  EXPECT_TRUE(mask_has(*caught, SIGPIPE));
  EXPECT_FALSE(mask_has(*ignored, SIGPIPE));

  // Left alone, the wait ends when the terminal drains.
  const std::string written = drain();
  const outcome result = program_->wait();
  EXPECT_EQ(written, expected_figure);
  EXPECT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(result.error_output, "");
}

TEST_P(OnFullTerminal, InterruptWhileWaitingKillsAfterWholeLines) {
  ASSERT_EQ(::kill(program_->pid(), SIGINT), 0);
  const std::string written = drain();
  const outcome result = program_->wait();
  EXPECT_TRUE(result.killed_by(SIGINT)) << result.describe();
  EXPECT_EQ(result.error_output, "");
  const auto lines = whole_figure_lines(written);
  ASSERT_TRUE(lines.has_value()) << "not whole lines of the figure: \"" << written << "\"";
  // The line it was waiting to write goes out on the way out; no later one is started.
  EXPECT_EQ(*lines, 1);
}

TEST_P(OnFullTerminal, SecondInterruptKillsWithoutWaiting) {
  const pid_t pid = program_->pid();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // The first is taken once its handler is gone (reset on delivery); the program then waits
  // again, to write out the line it holds.
  ASSERT_TRUE(wait_until([&] {
    return program_->has_ended() ||
           (!catches(pid, SIGINT) && blocked_in_syscall(pid) == poll_syscall());
  })) << "the program did not go on waiting with SIGINT's handler reset";
  ASSERT_FALSE(program_->has_ended()) << program_->wait().describe();

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const outcome result = program_->wait(std::chrono::seconds(10));
  EXPECT_TRUE(result.killed_by(SIGINT)) << result.describe();
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(drain(), "");
}

INSTANTIATE_TEST_SUITE_P(StartedWith, OnFullTerminal, ::testing::Bool(), started_with);

// Once the last row is made, the figure is as good as written: an interrupt is no longer taken.
// To a pipe nothing is written before the final flush, so a program waiting on a full pipe is
// in it.
TEST(InterruptDuringFinalFlush, IsDropped) {
  full_pipe p = make_full_pipe();
  launch how;
  how.stdout_fd = p.ends.write.get();
  child c(how);
  p.ends.write.reset();
  ASSERT_TRUE(wait_blocked_in_poll(c)) << "the program did not wait for the pipe";
  ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
  // Drain only once the handler has run, so the signal surely came while the program waited.
  ASSERT_TRUE(wait_until([&] { return c.has_ended() || !catches(c.pid(), SIGINT); }))
      << "SIGINT's handler was not reset: the signal was not delivered";

  const std::string written = after_filler(read_until_closed(p.ends.read.get()), p.filler);
  const outcome result = c.wait();
  EXPECT_EQ(written, expected_figure);
  EXPECT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(result.error_output, "");
}

// SIGINT at any moment of a run, even before the handler is installed: the file holds the
// whole figure and the run succeeded, or it holds whole lines only and SIGINT killed it.
TEST(InterruptAtRandomMoments, LeavesWholeLinesOnly) {
  constexpr int runs = 300;
  temp_file out;
  launch how;

  // Spread the moments over a typical run, from its start to past its end.
  auto typical = std::chrono::microseconds(0);
  for (int i = 0; i < 5; ++i) {
    unique_fd fd = out.open_for_writing();
    how.stdout_fd = fd.get();
    const auto start = std::chrono::steady_clock::now();
    const outcome result = run(how);
    typical = std::max(typical, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(result.exited_with(0)) << result.describe();
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay_us(0, typical.count() * 3 / 2);
  std::map<std::string, int> seen;
  for (int i = 0; i < runs; ++i) {
    unique_fd fd = out.open_for_writing();
    how.stdout_fd = fd.get();
    child c(how);
    fd.reset();
    // A quarter right after the start, the rest anywhere in the run.
    if (i % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(c.pid(), SIGINT);
    const outcome result = c.wait();
    const std::string content = out.content();

    EXPECT_EQ(result.error_output, "") << "run " << i;
    if (result.exited_with(0)) {
      EXPECT_EQ(content, expected_figure) << "run " << i;
      ++seen["whole figure, status 0"];
    } else {
      EXPECT_TRUE(result.killed_by(SIGINT)) << "run " << i << ": " << result.describe();
      const auto lines = whole_figure_lines(content);
      EXPECT_TRUE(lines.has_value() && *lines < 19)
          << "run " << i << ": not a part of the figure in whole lines: \"" << content << "\"";
      ++seen["killed, " + std::to_string(lines.value_or(-1)) + " lines"];
    }
    if (::testing::Test::HasFailure()) break;
  }
  for (const auto& [how_it_ended, count] : seen) std::cout << count << " x " << how_it_ended << '\n';
}

}  // namespace
