/*
 * Runs the program with standard output on a file and then on a terminal, and compares what came
 * out with the figure.
 */
#include <gtest/gtest.h>

#include "child_process.hpp"

using namespace diamonds_test;

TEST(ProcessSmoke, FileGetsFigure) {
  temp_file out;
  unique_fd fd = out.open_for_writing();
  launch how;
  how.stdout_fd = fd.get();
  const outcome result = run(how);
  EXPECT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(out.content(), expected_figure);
}

TEST(ProcessSmoke, TerminalGetsFigure) {
  terminal t = open_raw_terminal();
  launch how;
  how.stdout_fd = t.slave.get();
  child c(how);
  // Stops at the figure's 380 bytes: the test holds the slave open, so no end of file would come.
  std::string got = read_up_to(t.master.get(), 380);
  const outcome result = c.wait();
  EXPECT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(got, expected_figure);
}
