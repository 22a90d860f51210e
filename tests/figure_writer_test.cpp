/*
 * Runs write_figure against a scripted descriptor and checks what was written, what the stream
 * still holds and how much of the figure had been built by then. The fixture joins a figure, the
 * descriptor and a stream; the descriptor watches the figure, so each write can be matched with
 * the rows existing at that moment. The cases cover a terminal and another target, a write that
 * fails at a chosen line and an interrupt taken between rows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "figure.hpp"
#include "figure_writer.hpp"
#include "output_stream.hpp"
#include "write_failure.hpp"

namespace {

using namespace diamonds;

// Puts the line together from cell_char, so these tests compare the writer with the cell decision
// and not with a stored picture.
std::string expected_line(number y) {
  std::string line;
  for (number x = first_index; x <= last_index; ++x) line += cell_char(x, y);
  return line + '\n';
}

// A count of 0 gives an empty text, which the interrupt before the first line needs.
std::string expected_lines(number count) {
  std::string text;
  for (number y = first_index; y < first_index + count; ++y) text += expected_line(y);
  return text;
}

// The elements of the figure's rows that exist, found without computing anything.
std::vector<rows_node*> rows_made(figure& f) {
  std::vector<rows_node*> rows;
  // figure_rows would set the figure up, so an untouched figure has to be answered before calling
  // it.
  if (!f.figure_rows_is_set_up()) return rows;
  for (rows_node* r = f.figure_rows(); r != nullptr; r = r->rest.is_computed() ? r->rest.value() : nullptr) {
    rows.push_back(r);
  }
  return rows;
}

// A descriptor that is always ready, keeps what it is given, can fail one write, and notes how
// far the figure was built when each write came.
class fake_descriptor final : public descriptor_calls {
 public:
  int isatty(int) override { return terminal ? 1 : 0; }

  int poll(pollfd* fds, nfds_t count, int) override {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = POLLOUT;
    return static_cast<int>(count);
  }

  ssize_t write(int, const void* data, std::size_t size) override {
    // Noted before the failure is decided, so a write that fails leaves its row count here too.
    if (watched != nullptr) rows_made_at_write.push_back(rows_made(*watched).size());
    // Attempts are counted up before the comparison, so the first write is number 1 and a
    // fail_attempt of 0 matches none. The failing write keeps no bytes.
    if (++attempts == fail_attempt) {
      errno = fail_error;
      return -1;
    }
    writes.emplace_back(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
  }

  bool terminal = false;
  figure* watched = nullptr;
  int fail_attempt = 0;  // counted from 1; 0 for none
  int fail_error = 0;

  int attempts = 0;
  std::vector<std::string> writes;
  std::vector<std::size_t> rows_made_at_write;
};

class WriteFigure : public testing::Test {
 protected:
  WriteFigure() { descriptor.watched = f.get(); }

  [[nodiscard]] std::string held() const { return {out.held_bytes(), out.held()}; }

  std::unique_ptr<figure> f = std::make_unique<figure>();
  fake_descriptor descriptor;
  // Declared after the descriptor it refers to, so the descriptor is built before the stream and
  // outlives it.
  output_stream out{1, "<stdout>", descriptor};
};

TEST_F(WriteFigure, OffATerminalTheFigureWaitsInOneBuffer) {
  write_figure(*f, out, nullptr);
  EXPECT_EQ(out.mode(), buffering::block);
  EXPECT_TRUE(descriptor.writes.empty());
  // 19 lines of 20 bytes, line feeds included, all waiting for the flush below.
  EXPECT_EQ(out.held(), 380u);
  EXPECT_EQ(held(), expected_lines(figure_size));

  out.flush();
  EXPECT_EQ(descriptor.writes, std::vector<std::string>{expected_lines(figure_size)});
}

// Write y must come when rows 0 to y exist and no later one, which shows that building and writing
// take turns line by line.
TEST_F(WriteFigure, OnATerminalEachLineIsWrittenBeforeTheNextRowIsBuilt) {
  descriptor.terminal = true;
  write_figure(*f, out, nullptr);
  EXPECT_EQ(out.mode(), buffering::line);
  ASSERT_EQ(descriptor.writes.size(), static_cast<std::size_t>(figure_size));
  for (number y = 0; y < figure_size; ++y) {
    EXPECT_EQ(descriptor.writes[y], expected_line(y)) << "line " << y;
    // Rows 0..y exist; the rest after row y is not yet asked for.
    EXPECT_EQ(descriptor.rows_made_at_write[y], static_cast<std::size_t>(y + 1)) << "line " << y;
  }
  EXPECT_EQ(out.held(), 0u);
}

// ---------------------------------------------------------------------------------------------
// A failed write

struct failure_case {
  number line;
  int error;
};

class WriteFigureFailure : public WriteFigure, public testing::WithParamInterface<failure_case> {};

TEST_P(WriteFigureFailure, StopsTheWalkAndKeepsTheLine) {
  const failure_case& c = GetParam();
  descriptor.terminal = true;
  descriptor.fail_attempt = c.line + 1;
  descriptor.fail_error = c.error;

  try {
    write_figure(*f, out, nullptr);
    // Records the failure without leaving the test, so the checks on the kept line still run.
    ADD_FAILURE() << "write_figure returned";
  } catch (const write_failure& failure) {
    EXPECT_EQ(failure.error, c.error);
  }
  EXPECT_EQ(descriptor.writes.size(), static_cast<std::size_t>(c.line));
  EXPECT_EQ(held(), expected_line(c.line));
  EXPECT_EQ(out.line_length(), 0u);
  // No row after the failed line exists, so none of its cells does.
  EXPECT_EQ(rows_made(*f).size(), static_cast<std::size_t>(c.line + 1));
}

INSTANTIATE_TEST_SUITE_P(Lines, WriteFigureFailure,
                         testing::Values(failure_case{0, EIO}, failure_case{7, ENOSPC},
                                         failure_case{18, EPIPE}),
                         [](const testing::TestParamInfo<failure_case>& info) {
                           std::string name = "line";
                           name += std::to_string(info.param.line);
                           return name;
                         });

// ---------------------------------------------------------------------------------------------
// An interrupt

int checks_before_interrupt = 0;
// The count is compared before it goes down: from 5, five checks answer no and the sixth, seeing
// 0, answers yes. This makes the count equal the finished lines as long as the writer checks once
// per row.
bool interrupt_when_checks_run_out() noexcept { return checks_before_interrupt-- <= 0; }

struct interrupt_case {
  number lines_before;
  bool terminal;
};

class WriteFigureInterrupt : public WriteFigure, public testing::WithParamInterface<interrupt_case> {};

TEST_P(WriteFigureInterrupt, IsTakenBeforeTheNextRowIsBuilt) {
  const interrupt_case& c = GetParam();
  descriptor.terminal = c.terminal;
  checks_before_interrupt = c.lines_before;

  EXPECT_THROW(write_figure(*f, out, interrupt_when_checks_run_out), interruption);

  std::string taken;
  for (const std::string& w : descriptor.writes) taken += w;
  // On a terminal the finished lines are in the writes, elsewhere they are still held; joined in
  // this order, both give the same text.
  taken += held();
  EXPECT_EQ(taken, expected_lines(c.lines_before));
  EXPECT_EQ(out.line_length(), 0u);
  EXPECT_EQ(descriptor.writes.size(), static_cast<std::size_t>(c.terminal ? c.lines_before : 0));

  // The interrupted row's element exists, but its row was never built.
  const std::vector<rows_node*> rows = rows_made(*f);
  // After five finished lines there are six elements: those of rows 0 to 4, and that of row 5,
  // whose cells were not begun.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.lines_before + 1));
  EXPECT_FALSE(rows.back()->head.is_computed());
}

INSTANTIATE_TEST_SUITE_P(Points, WriteFigureInterrupt,
                         testing::Values(interrupt_case{0, true}, interrupt_case{5, true},
                                         interrupt_case{18, true}, interrupt_case{0, false},
                                         interrupt_case{5, false}),
                         [](const testing::TestParamInfo<interrupt_case>& info) {
                           // The prefix keeps names unique, as 0 and 5 lines occur both with and
                           // without a terminal.
                           std::string name = info.param.terminal ? "terminal_" : "file_";
                           name += std::to_string(info.param.lines_before);
                           return name;
                         });

}  // namespace
