/*
 * Drives output_stream and write_all through a fake descriptor that answers isatty, poll and write
 * from scripts and logs each call. A test fills the scripts, puts characters and line ends into
 * the stream, then compares the log, the bytes taken and the bytes still held. Between them the
 * cases cover the choice of buffering, partial and repeated writes, waiting, errors, interrupts
 * and a full buffer. The rule running through them is that each byte goes out once and in order,
 * and that what was not written stays held for a later flush.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "output_stream.hpp"
#include "write_failure.hpp"

// A real descriptor cannot be made to take 7 bytes of 380, to be cut short by EINTR or to say
// "not now" on cue, so these tests play the descriptor through the stream's seam.

namespace {

using diamonds::buffering;
using diamonds::output_stream;
using diamonds_test::expected_figure;
using diamonds_test::expected_line;

// The fake compares the descriptor of each call with this number and notes a difference as misuse.
constexpr int stream_fd = 7;
constexpr const char* stream_name = "<stdout>";

// What one poll answers: ready, not ready (0), or an error.
struct poll_step {
  int result;
  int error = 0;
};
constexpr poll_step ready{1};
constexpr poll_step not_ready{0};
constexpr poll_step poll_fails(int error) { return {-1, error}; }

// What one write does: takes `accepted` bytes (all of them when negative and no error), or
// fails with `error`.
struct write_step {
  long accepted;
  int error = 0;
};
// Shares its -1 with write_fails; the error of 0 is what tells the two apart.
constexpr write_step take_all{-1};
constexpr write_step take(long count) { return {count}; }
constexpr write_step write_fails(int error) { return {-1, error}; }

// Answers each call from its script, then "ready" and "all taken" once the script runs out.
// The calls are logged as "isatty", "poll 0", "poll -1", "write <size asked>".
class fake_descriptor final : public diamonds::descriptor_calls {
 public:
  int terminal = 0;
  std::deque<poll_step> polls;
  std::deque<write_step> writes;

  std::vector<std::string> log;
  std::string written;
  // Calls on another descriptor or a malformed poll request, which the log does not show.
  std::vector<std::string> misuse;

  int isatty(int fd) override {
    check_fd(fd, "isatty");
    log.emplace_back("isatty");
    return terminal;
  }

  int poll(pollfd* fds, nfds_t count, int timeout) override {
    // Answered before the request is touched, since a null or empty one has no entry to read or
    // fill in.
    if (count != 1 || fds == nullptr) {
      misuse.push_back("poll of " + std::to_string(count) + " descriptors");
      return 0;
    }
    check_fd(fds->fd, "poll");
    if ((fds->events & POLLOUT) == 0) misuse.emplace_back("poll without POLLOUT");
    log.push_back("poll " + std::to_string(timeout));
    const poll_step step = next(polls, ready);
    // As with the real poll, revents reports readiness only with a positive result, and errno is
    // set only on an error.
    fds->revents = step.result > 0 ? POLLOUT : 0;
    if (step.result < 0) errno = step.error;
    return step.result;
  }

  ssize_t write(int fd, const void* data, std::size_t size) override {
    check_fd(fd, "write");
    log.push_back("write " + std::to_string(size));
    const write_step step = next(writes, take_all);
    // The error is looked at first because a failing step also carries a negative count, which
    // below would mean that everything is taken.
    if (step.error != 0) {
      errno = step.error;
      return -1;
    }
    // A step can offer to take more than was asked, so the count is capped: take(100) takes 100 of
    // 380 bytes but would take 20 of a 20-byte line.
    const std::size_t accepted =
        step.accepted < 0 ? size : std::min(size, static_cast<std::size_t>(step.accepted));
    written.append(static_cast<const char*>(data), accepted);
    return static_cast<ssize_t>(accepted);
  }

  // The log from entry `from` on.
  [[nodiscard]] std::vector<std::string> log_since(std::size_t from) const {
    // The start is capped at the log's end, so asking from beyond it gives an empty list and not
    // an invalid range.
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
  }

 private:
  template <class Step>
  static Step next(std::deque<Step>& script, Step otherwise) {
    if (script.empty()) return otherwise;
    // Copied before pop_front, which destroys the element in the queue.
    const Step step = script.front();
    script.pop_front();
    return step;
  }

  // Only notes the mismatch, so the call goes on and the fixture reports it when the test ends.
  void check_fd(int fd, const char* call) {
    if (fd != stream_fd) misuse.push_back(std::string(call) + " on descriptor " + std::to_string(fd));
  }
};

// The interrupt check the stream is given: counts its questions, answers as told.
int interrupt_questions = 0;
bool interrupt_answer = false;
// The stream takes a plain function with no context, so the count and the answer live in globals
// that SetUp puts back for each test.
bool interrupt_asked() noexcept {
  ++interrupt_questions;
  return interrupt_answer;
}

using log_lines = std::vector<std::string>;

class StreamThroughFakeDescriptor : public testing::Test {
 protected:
  void SetUp() override {
    interrupt_questions = 0;
    interrupt_answer = false;
  }
  // Misuse still noted in the fake at the end fails the test, though the log would look right.
  void TearDown() override { EXPECT_EQ(calls.misuse, std::vector<std::string>{}); }

  static void put_line(output_stream& out, std::string_view line) {
    for (const char c : line) out.put(c);
    out.end_line();
  }
  // Row `row` of the figure without its line feed, which end_line adds.
  static std::string row_text(int row) {
    std::string line = expected_line(row);
    line.pop_back();
    return line;
  }
  static void put_figure(output_stream& out) {
    for (int row = 0; row < 19; ++row) put_line(out, row_text(row));
  }

  fake_descriptor calls;
};

TEST_F(StreamThroughFakeDescriptor, SetsUpWhenItsFirstLineBeginsAndAsksOnce) {
  for (const auto& [answer, mode] : {std::pair{1, buffering::line}, {0, buffering::block}}) {
    SCOPED_TRACE("isatty answers " + std::to_string(answer));
    // A fresh fake clears the log and the scripts of the previous pass. It must come before the
    // stream is made, and the terminal answer has to be set again after it.
    calls = fake_descriptor{};
    calls.terminal = answer;
    output_stream out(stream_fd, stream_name, calls, interrupt_asked);
    EXPECT_FALSE(out.is_set_up());
    EXPECT_EQ(calls.log, log_lines{});

    // The first character triggers the set-up; merely making the stream asks the descriptor
    // nothing.
    out.put(' ');
    EXPECT_TRUE(out.is_set_up());
    EXPECT_EQ(out.mode(), mode);
    EXPECT_EQ(calls.log, log_lines{"isatty"});

    // A later answer would change nothing: the question is not asked again.
    calls.terminal = 1 - answer;
    out.end_line();
    put_figure(out);
    out.flush();
    EXPECT_EQ(out.mode(), mode);
    EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "isatty"), 1);
    // The single space put above, ended by its line feed, forms a line of its own before the
    // figure.
    EXPECT_EQ(calls.written, " \n" + expected_figure);
  }
}

TEST_F(StreamThroughFakeDescriptor, TerminalGetsEachLineInOneWriteAtItsEnd) {
  calls.terminal = 1;
  output_stream out(stream_fd, stream_name, calls, interrupt_asked);
  for (int row = 0; row < 19; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    const std::size_t before = calls.log.size();
    for (const char c : row_text(row)) out.put(c);
    // While row 2 is open, for example, just the 40 bytes of rows 0 and 1 may have gone out.
    EXPECT_EQ(calls.written.size(), static_cast<std::size_t>(row) * 20) << "a line went out unended";
    EXPECT_EQ(out.line_length(), 19u);
    out.end_line();
    // The set-up question falls into the first row's share of the log, so that row alone expects
    // it before its poll and write.
    const log_lines first_call = row == 0 ? log_lines{"isatty"} : log_lines{};
    log_lines expected = first_call;
    expected.insert(expected.end(), {"poll 0", "write 20"});
    EXPECT_EQ(calls.log_since(before), expected);
    EXPECT_EQ(calls.written, expected_figure.substr(0, static_cast<std::size_t>(row + 1) * 20));
    EXPECT_EQ(out.held(), 0u);
  }
  const std::size_t before = calls.log.size();
  out.flush();
  EXPECT_EQ(calls.log_since(before), log_lines{}) << "nothing is left for the flush";
}

TEST_F(StreamThroughFakeDescriptor, OtherDescriptorGetsWholeFigureInOneWriteAtFlush) {
  output_stream out(stream_fd, stream_name, calls, interrupt_asked);
  put_figure(out);
  // All 19 lines have been ended by now, yet nothing but the set-up question was asked: off a
  // terminal the end of a line does not cause a write.
  EXPECT_EQ(calls.log, log_lines{"isatty"});
  EXPECT_EQ(out.held(), 380u);
  EXPECT_EQ(std::string(out.held_bytes(), out.held()), expected_figure);

  out.flush();
  EXPECT_EQ(calls.log, (log_lines{"isatty", "poll 0", "write 380"}));
  EXPECT_EQ(calls.written, expected_figure);
  EXPECT_EQ(out.held(), 0u);

  out.flush();
  // The three entries are the isatty, the poll and the one write; an empty flush must not even
  // poll.
  EXPECT_EQ(calls.log.size(), 3u) << "a second flush has nothing to write";
}

TEST_F(StreamThroughFakeDescriptor, FlushLeavesTheOpenLineHeld) {
  output_stream out(stream_fd, stream_name, calls, interrupt_asked);
  put_line(out, row_text(0));
  put_line(out, row_text(1));
  // Four characters of a third line with no end. The flush writes the 40 bytes of the two complete
  // lines, and these four stay, to be joined later by seven more into one line of 11.
  for (const char c : std::string_view("  * ")) out.put(c);
  out.flush();
  EXPECT_EQ(calls.written, expected_figure.substr(0, 40));
  EXPECT_EQ(out.line_length(), 4u);

  for (const char c : std::string_view("  * *  ")) out.put(c);
  out.end_line();
  out.flush();
  EXPECT_EQ(calls.written, expected_figure.substr(0, 40) + "  *   * *  \n");
}

// How a whole-figure flush of a block-buffered stream goes for a scripted descriptor: every
// case ends with the figure written exactly once.
struct delivery_case {
  // The scripts say how the descriptor answers, and calls is the exact sequence the stream must
  // make in return. Script entries are used up in order; after them the fake is ready and takes
  // everything.
  const char* name;
  std::vector<poll_step> polls;
  std::vector<write_step> writes;
  log_lines calls;  // after the isatty
  int interrupt_questions = 0;
  // When false, the stream is given a null check, so a wait cut short has nobody to ask and goes
  // on waiting.
  bool with_interrupt_check = true;
};

// Test names show the case by its name, not its bytes.
void PrintTo(const delivery_case& c, std::ostream* out) { *out << c.name; }

class DeliveryThroughFakeDescriptor : public StreamThroughFakeDescriptor,
                                      public testing::WithParamInterface<delivery_case> {};

TEST_P(DeliveryThroughFakeDescriptor, WritesEverythingOnce) {
  const delivery_case& c = GetParam();
  calls.polls.assign(c.polls.begin(), c.polls.end());
  calls.writes.assign(c.writes.begin(), c.writes.end());
  output_stream out(stream_fd, stream_name, calls,
                    c.with_interrupt_check ? interrupt_asked : nullptr);
  put_figure(out);
  out.flush();
  // Entry 0 is the isatty from the first character, which the cases leave out.
  EXPECT_EQ(calls.log_since(1), c.calls);
  EXPECT_EQ(calls.written, expected_figure);
  EXPECT_EQ(out.held(), 0u);
  EXPECT_EQ(interrupt_questions, c.interrupt_questions);
}

// The scripts fix when the stream polls again. After a partial write it first asks with poll 0:
// taking 7 and then 1 of 380 leaves writes of 373 and 372. After EINTR it repeats the write at
// once without a poll. After EAGAIN or EWOULDBLOCK it goes straight to the unlimited wait, poll
// -1, and then repeats the write with the same size. The interrupt check is asked once for each
// wait cut short by EINTR, and not for a write cut short.
INSTANTIATE_TEST_SUITE_P(
    Scripts, DeliveryThroughFakeDescriptor,
    testing::Values(
        delivery_case{"ReadyAtOnce", {}, {}, {"poll 0", "write 380"}},
        delivery_case{"NotReadyWaitsBeforeWriting",
                      {not_ready},
                      {},
                      {"poll 0", "poll -1", "write 380"}},
        delivery_case{"PartialWritesCompleted",
                      {},
                      {take(7), take(1)},
                      {"poll 0", "write 380", "poll 0", "write 373", "poll 0", "write 372"}},
        delivery_case{"PartialWriteThenNotReady",
                      {ready, not_ready},
                      {take(100)},
                      {"poll 0", "write 380", "poll 0", "poll -1", "write 280"}},
        delivery_case{"NothingTakenIsTriedAgain",
                      {},
                      {take(0)},
                      {"poll 0", "write 380", "poll 0", "write 380"}},
        delivery_case{"WriteCutShortByEintrRepeated",
                      {},
                      {write_fails(EINTR), write_fails(EINTR)},
                      {"poll 0", "write 380", "write 380", "write 380"}},
        delivery_case{"WouldBlockWaitsThenRepeats",
                      {},
                      {write_fails(EAGAIN)},
                      {"poll 0", "write 380", "poll -1", "write 380"}},
        delivery_case{"WouldBlockAfterPartialWrite",
                      {},
                      {take(20), write_fails(EWOULDBLOCK)},
                      {"poll 0", "write 380", "poll 0", "write 360", "poll -1", "write 360"}},
        delivery_case{"WaitCutShortWithNoInterruptKeepsWaiting",
                      {not_ready, poll_fails(EINTR), poll_fails(EINTR)},
                      {},
                      {"poll 0", "poll -1", "poll -1", "poll -1", "write 380"},
                      2},
        delivery_case{"WaitCutShortWithoutInterruptCheckKeepsWaiting",
                      {not_ready, poll_fails(EINTR)},
                      {},
                      {"poll 0", "poll -1", "poll -1", "write 380"},
                      0,
                      false},
        // A poll error is for the write to report; here the write then succeeds.
        delivery_case{"ReadinessPollErrorLeftToWrite",
                      {poll_fails(EINVAL)},
                      {},
                      {"poll 0", "write 380"}},
        delivery_case{"WaitPollErrorLeftToWrite",
                      {not_ready, poll_fails(ENOMEM)},
                      {},
                      {"poll 0", "poll -1", "write 380"}}),
    [](const testing::TestParamInfo<delivery_case>& info) { return std::string(info.param.name); });

TEST_F(StreamThroughFakeDescriptor, FailedWriteRaisesAndKeepsTheUnwrittenBytes) {
  // The first write takes 100 of the 380 bytes and the second fails, so 280 remain. The script is
  // then empty, and the flush after the failure succeeds with exactly those.
  calls.writes = {take(100), write_fails(EIO)};
  output_stream out(stream_fd, stream_name, calls, interrupt_asked);
  put_figure(out);
  try {
    out.flush();
    FAIL() << "the flush did not raise";
  } catch (const diamonds::write_failure& failure) {
    // Compares the two pointers, not the text: the failure carries the very name the stream was
    // given. The operation below is compared by its characters.
    EXPECT_EQ(failure.stream, stream_name);
    EXPECT_STREQ(failure.operation, "commitBuffer");
    EXPECT_EQ(failure.error, EIO);
  }
  EXPECT_EQ(calls.written, expected_figure.substr(0, 100));
  EXPECT_EQ(out.held(), 280u);
  EXPECT_EQ(std::string(out.held_bytes(), out.held()), expected_figure.substr(100));

  const std::size_t before = calls.log.size();
  out.flush();
  EXPECT_EQ(calls.log_since(before), (log_lines{"poll 0", "write 280"}));
  EXPECT_EQ(calls.written, expected_figure);
  EXPECT_EQ(out.held(), 0u);
}

TEST_F(StreamThroughFakeDescriptor, TerminalLineThatFailedGoesOutWithTheNext) {
  calls.terminal = 1;
  // The third write is the one for row 2, as a terminal gets one write per line.
  calls.writes = {take_all, take_all, write_fails(ENOSPC)};
  output_stream out(stream_fd, stream_name, calls, interrupt_asked);
  put_line(out, row_text(0));
  put_line(out, row_text(1));
  EXPECT_THROW(put_line(out, row_text(2)), diamonds::write_failure);
  // The failed line is kept as a complete line with its line feed, so it needs no second end_line
  // to go out.
  EXPECT_EQ(std::string(out.held_bytes(), out.held()), expected_line(2));

  const std::size_t before = calls.log.size();
  put_line(out, row_text(3));
  // The kept row 2 and the new row 3 leave together, 2 x 20 = 40 bytes in one write and in their
  // order.
  EXPECT_EQ(calls.log_since(before), (log_lines{"poll 0", "write 40"}));
  for (int row = 4; row < 19; ++row) put_line(out, row_text(row));
  EXPECT_EQ(calls.written, expected_figure);
}

// Where a wait gives way to an interrupt: what was written and what stays held.
struct interrupt_case {
  const char* name;
  std::vector<poll_step> polls;
  std::vector<write_step> writes;
  std::size_t written;  // of the line
};

TEST_F(StreamThroughFakeDescriptor, WaitGivesWayToInterruptKeepingTheRestOfTheLine) {
  // In the second case the first poll is ready and 5 bytes are taken, the next poll is ready but
  // the write would block, and the wait that follows is cut short by EINTR. That spends both
  // scripts and leaves 15 of the line's 20 bytes held.
  const interrupt_case cases[] = {
      {"before the first write", {not_ready, poll_fails(EINTR)}, {}, 0},
      {"after a partial write, waiting out EAGAIN",
       {ready, ready, poll_fails(EINTR)},
       {take(5), write_fails(EAGAIN)},
       5},
      {"after a partial write, not ready", {ready, not_ready, poll_fails(EINTR)}, {take(12)}, 12},
  };
  for (const interrupt_case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = fake_descriptor{};
    calls.terminal = 1;
    calls.polls.assign(c.polls.begin(), c.polls.end());
    calls.writes.assign(c.writes.begin(), c.writes.end());
    interrupt_questions = 0;
    interrupt_answer = true;
    output_stream out(stream_fd, stream_name, calls, interrupt_asked);
    // The interrupt comes out of end_line, since on a terminal that is where the line is written.
    EXPECT_THROW(put_line(out, row_text(0)), diamonds::interruption);
    // The check answers yes from the start, yet it is asked a single time: only when the wait is
    // cut short, not before a write.
    EXPECT_EQ(interrupt_questions, 1);
    EXPECT_EQ(calls.written, expected_line(0).substr(0, c.written));
    EXPECT_EQ(std::string(out.held_bytes(), out.held()), expected_line(0).substr(c.written));

    // Once the interrupt is no longer to be taken, the rest of the line goes out, once.
    interrupt_answer = false;
    // The line was ended before the interrupt, so flush counts the rest of it as complete and
    // writes it although end_line never returned normally.
    out.flush();
    EXPECT_EQ(calls.written, expected_line(0));
    EXPECT_EQ(out.held(), 0u);
  }
}

// Lines that reach the end of the buffer: complete lines go out to make room, an open line
// only when it fills the whole buffer by itself.
TEST_F(StreamThroughFakeDescriptor, FullBufferWritesCompleteLinesFirst) {
  // The cases lean on this size. The first puts 8000 bytes of lines and then 300 open characters,
  // so it reaches the end only if the size is at least 8000 and below 8300. The second fills the
  // buffer exactly only if the size is a multiple of 64.
  constexpr std::size_t size = output_stream::buffer_size;
  struct {
    const char* name;
    int terminal;
    std::size_t lines, line_bytes;  // complete lines put first, line feed included
    std::size_t open_line;          // characters of the last line, put before its end_line
    // What may have gone out before the last line ends: just the complete lines where there are
    // some, or one full buffer of the open line where there are none. The terminal case expects
    // the same, as a line too long to hold cannot wait for its end.
    std::size_t written_while_open;
  } const cases[] = {
      {"lines, then an open line reaching the end", 0, 100, 80, 300, 8000},
      {"lines filling the buffer exactly, then one character", 0, size / 64, 64, 1, size},
      {"one line longer than the buffer", 0, 0, 0, size + 10, size},
      {"one line longer than the buffer, on a terminal", 1, 0, 0, size + 10, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = fake_descriptor{};
    calls.terminal = c.terminal;
    output_stream out(stream_fd, stream_name, calls, interrupt_asked);
    std::string expected;
    for (std::size_t i = 0; i < c.lines; ++i) {
      // The letter changes from line to line, so a lost or swapped neighbour shows in the
      // comparison. Cases with a line_bytes of 0 have no lines, so the subtraction never runs on
      // 0.
      const std::string line(c.line_bytes - 1, static_cast<char>('a' + i % 26));
      put_line(out, line);
      expected += line + '\n';
    }
    // Even a buffer filled to its last byte is not written yet; it takes one more character to
    // force that.
    EXPECT_EQ(calls.written, "");
    std::string open;
    for (std::size_t i = 0; i < c.open_line; ++i) {
      open += static_cast<char>('A' + i % 26);
      out.put(open.back());
    }
    // In the second case the expected bytes end just before the one open character, which must
    // still be in the buffer.
    EXPECT_EQ(calls.written, (expected + open).substr(0, c.written_while_open));
    out.end_line();
    out.flush();
    EXPECT_EQ(calls.written, expected + open + '\n');
    EXPECT_EQ(out.held(), 0u);
  }
}

// write_all on its own: where `data` and `size` stand when it stops.
TEST_F(StreamThroughFakeDescriptor, WriteAllLeavesDataAtTheUnwrittenPart) {
  struct {
    const char* name;
    std::vector<poll_step> polls;
    std::vector<write_step> writes;
    // Either 0 when everything is written, the error of the failed write, or wait_interrupted when
    // the interrupt check said yes.
    int result;
    // How far data moves, and how much size shrinks. With 3 and 4 bytes taken first, a third write
    // takes the other 13 of the 20.
    std::size_t advanced;
  } const cases[] = {
      {"all written", {}, {take(3), take(4)}, 0, 20},
      {"failed after a partial write", {}, {take(7), write_fails(EPIPE)}, EPIPE, 7},
      {"failed at once", {}, {write_fails(EBADF)}, EBADF, 0},
      {"interrupted waiting after a partial write",
       {ready, not_ready, poll_fails(EINTR)},
       {take(9)},
       diamonds::wait_interrupted,
       9},
  };
  const std::string text = expected_line(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = fake_descriptor{};
    calls.polls.assign(c.polls.begin(), c.polls.end());
    calls.writes.assign(c.writes.begin(), c.writes.end());
    // The answer stands at yes for each case but tells only in the last, the one whose wait is cut
    // short.
    interrupt_answer = true;
    const char* data = text.data();
    std::size_t size = text.size();
    // data and size are changed by the call: together they describe the part not yet written, so a
    // caller can go on from there after an error or an interrupt.
    EXPECT_EQ(diamonds::write_all(calls, stream_fd, data, size, interrupt_asked), c.result);
    EXPECT_EQ(data, text.data() + c.advanced);
    EXPECT_EQ(size, text.size() - c.advanced);
    EXPECT_EQ(calls.written, text.substr(0, c.advanced));
  }

  calls = fake_descriptor{};
  const char* data = text.data();
  // With nothing to write, neither the descriptor nor the null interrupt check is touched, and the
  // result is success.
  std::size_t size = 0;
  EXPECT_EQ(diamonds::write_all(calls, stream_fd, data, size, nullptr), 0);
  EXPECT_EQ(calls.log, log_lines{}) << "nothing to write needs no call";
}

}  // namespace
