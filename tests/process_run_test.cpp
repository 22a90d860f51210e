/*
 * Each case pairs a way of opening standard output with the exit status and error text it should
 * lead to, and some also name the bytes that should arrive. A case holds a factory rather than an
 * open descriptor, so files, pipes and terminals come into being only inside the running test. The
 * test lends descriptor() to the launch, runs the program to its end and only then calls
 * arrived(), which may close or write to its own ends. The last part repeats three destinations
 * under strace and compares the separate write calls, not just the sum of the bytes.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.hpp"

// The built program, run on real descriptors: what arrives, what it says on standard error and
// how it exits.

namespace {

using namespace diamonds_test;

// The reason in brackets comes from strerror, so it follows the C library's wording for the error.
// The newline is part of the text because tests compare standard error exactly.
const std::string invalid_argument_line =
    std::string("diamonds: <stdout>: commitBuffer: invalid argument (") + std::strerror(EBADF) +
    ")\n";
const std::string exhausted_line =
    std::string("diamonds: <stdout>: commitBuffer: resource exhausted (") + std::strerror(ENOSPC) +
    ")\n";

// A failed open is recorded without stopping the test and gives back an empty descriptor.
// Close-on-exec keeps the program from inheriting this descriptor beyond the copy made for its
// standard output.
unique_fd open_or_fail(const std::string& path, int flags) {
  unique_fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
  return fd;
}

// Reads the master side until `marker`, written on the slave after the program has ended,
// comes back: everything before it is what the program left on the terminal.
std::string drain_terminal(const terminal& t) {
  // The marker is 21 bytes. After a full figure the loop ends with 380 + 21 = 401 bytes in hand,
  // and cutting the marker off leaves 380.
  const std::string marker = "<end of what arrived>";
  if (::write(t.slave.get(), marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) {
    ADD_FAILURE() << "writing the marker: " << std::strerror(errno);
    return {};
  }
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The size test must come first: with fewer bytes than the marker the subtraction would wrap
  // around.
  while (data.size() < marker.size() ||
         data.compare(data.size() - marker.size(), marker.size(), marker) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the marker did not come back; got \"" << data << "\"";
      return data;
    }
    // One byte at a time, so that the tail is compared after each byte and nothing past the marker
    // is taken. The short limit brings control back to the deadline check when nothing comes.
    data += read_up_to(t.master.get(), 1, 100ms);
  }
  data.resize(data.size() - marker.size());
  return data;
}

// Where the program's standard output goes, and what arrived there once the program has ended.
class destination {
 public:
  virtual ~destination() = default;
  // With no value the program starts with descriptor 1 closed. The descriptor stays owned by this
  // object, which must outlive the launch.
  [[nodiscard]] virtual std::optional<int> descriptor() const = 0;
  // Empty when nothing can be read back.
  virtual std::optional<std::string> arrived() { return std::nullopt; }
};

class file_destination final : public destination {
 public:
  [[nodiscard]] std::optional<int> descriptor() const override { return fd_.get(); }
  std::optional<std::string> arrived() override { return file_.content(); }

 private:
  temp_file file_;
  // Declared after file_ because its initializer uses it. Destruction runs the other way, closing
  // the descriptor before the directory is removed.
  unique_fd fd_ = file_.open_for_writing();
};

class pipe_destination final : public destination {
 public:
  explicit pipe_destination(bool reader_gone) : ends_(make_pipe()) {
    // With the only read end closed before the launch, the program's write meets a broken pipe.
    if (reader_gone) ends_.read.reset();
  }
  [[nodiscard]] std::optional<int> descriptor() const override { return ends_.write.get(); }
  std::optional<std::string> arrived() override {
    if (!ends_.read) return std::nullopt;
    // The test's own write end has to go first. While it is open the pipe has no end of file, and
    // the read below would last until its time limit. The program has ended by then, and the 380
    // bytes of the figure fit in the pipe's buffer, so it needed no reader while it ran.
    ends_.write.reset();
    return read_until_closed(ends_.read.get());
  }

 private:
  pipe_ends ends_;
};

class device_destination final : public destination {
 public:
  explicit device_destination(const char* path) : fd_(open_or_fail(path, O_WRONLY)) {}
  [[nodiscard]] std::optional<int> descriptor() const override { return fd_.get(); }

 private:
  unique_fd fd_;
};

class closed_destination final : public destination {
 public:
  [[nodiscard]] std::optional<int> descriptor() const override { return std::nullopt; }
};

// A raw pseudo-terminal, given to the program as its slave or as a read-only open of it.
class terminal_destination final : public destination {
 public:
  explicit terminal_destination(bool read_only) : terminal_(open_raw_terminal()) {
    // Opening the slave again by name gives a descriptor with its own access mode, so writes
    // through it fail with EBADF while the original slave stays writable. O_NOCTTY keeps the
    // terminal from becoming the test's controlling terminal.
    if (read_only) read_only_ = open_or_fail(::ttyname(terminal_.slave.get()), O_RDONLY | O_NOCTTY);
  }
  [[nodiscard]] std::optional<int> descriptor() const override {
    return read_only_ ? read_only_.get() : terminal_.slave.get();
  }
  // The marker goes through the original slave even in the read-only case, so that an empty
  // arrival can be told from a slow one.
  std::optional<std::string> arrived() override { return drain_terminal(terminal_); }

 private:
  terminal terminal_;
  unique_fd read_only_;
};

struct run_case {
  const char* name;
  std::function<std::unique_ptr<destination>()> make;
  // An empty string is not the same as no value: it demands that nothing arrived, as in the
  // read-only terminal case.
  std::optional<std::string> arrives;  // not checked when empty
  std::string error_output;
  int status;
  bool sigint_ignored = false;
};

// Test names show the case by its name, not its bytes.
void PrintTo(const run_case& c, std::ostream* out) { *out << c.name; }

class ProgramOnRealDescriptor : public testing::TestWithParam<run_case> {};

TEST_P(ProgramOnRealDescriptor, WritesOrReportsAndExits) {
  const run_case& c = GetParam();
  // Kept until the end of the test, since it owns the descriptor and reads back the bytes
  // afterwards.
  const std::unique_ptr<destination> to = c.make();
  launch how;
  how.stdout_fd = to->descriptor();
  how.sigint_ignored = c.sigint_ignored;
  const outcome result = run(how);
  EXPECT_TRUE(result.exited_with(c.status)) << result.describe();
  EXPECT_EQ(result.error_output, c.error_output);
  if (c.arrives) {
    EXPECT_EQ(to->arrived(), c.arrives);
  }
}

// The arguments are copied into the returned function, which runs later, once for each call. For
// "/dev/full" Args is const char*, so only the pointer is copied, and the literal it points to
// lives as long as the program.
template <class Destination, class... Args>
std::function<std::unique_ptr<destination>()> make(Args... args) {
  return [=] { return std::make_unique<Destination>(args...); };
}

// GoogleTest evaluates these values when it registers the tests, not during static initialization,
// so expected_figure, defined in another source file, is already built.
INSTANTIATE_TEST_SUITE_P(
    Destinations, ProgramOnRealDescriptor,
    testing::Values(
        run_case{"File", make<file_destination>(), expected_figure, "", 0},
        run_case{"FileWithSigintIgnored", make<file_destination>(), expected_figure, "", 0, true},
        run_case{"Pipe", make<pipe_destination>(false), expected_figure, "", 0},
        run_case{"Terminal", make<terminal_destination>(false), expected_figure, "", 0},
        // A reader that went away is no failure of the program's: nothing is said.
        run_case{"PipeWithoutReader", make<pipe_destination>(true), std::nullopt, "", 0},
        run_case{"DevFull", make<device_destination>("/dev/full"), std::nullopt, exhausted_line,
                 1},
        run_case{"ClosedDescriptor", make<closed_destination>(), std::nullopt,
                 invalid_argument_line, 1},
        run_case{"ReadOnlyTerminal", make<terminal_destination>(true), "", invalid_argument_line,
                 1}),
    [](const testing::TestParamInfo<run_case>& info) { return std::string(info.param.name); });

struct name_case {
  const char* name;
  std::vector<std::string> argv;
  std::string line_start;
};

void PrintTo(const name_case& c, std::ostream* out) { *out << c.name; }

class ProgramNameInFailureLine : public testing::TestWithParam<name_case> {};

TEST_P(ProgramNameInFailureLine, IsArgvZeroAfterItsLastSlash) {
  const name_case& c = GetParam();
  // The name shows only in a failure line, and a write to this device fails with ENOSPC, which
  // brings one out.
  device_destination full("/dev/full");
  launch how;
  how.argv = c.argv;
  how.stdout_fd = full.descriptor();
  const outcome result = run(how);
  EXPECT_TRUE(result.exited_with(1)) << result.describe();
  // Drops the 10 characters of "diamonds: " and leaves the text from "<stdout>: " on. For
  // "a/b/other" the expected line is then "other: " followed by that rest.
  const std::string rest = exhausted_line.substr(std::strlen("diamonds: "));
  EXPECT_EQ(result.error_output, c.line_start + rest);
}

INSTANTIATE_TEST_SUITE_P(
    Argv, ProgramNameInFailureLine,
    testing::Values(name_case{"AbsolutePath", {"/some/path/diamonds"}, "diamonds: "},
                    name_case{"BareName", {"diamonds"}, "diamonds: "},
                    name_case{"OtherName", {"a/b/other"}, "other: "},
                    name_case{"EndsInSlash", {"foo/"}, ": "},
                    name_case{"NameWithSpace", {"my prog"}, "my prog: "},
                    name_case{"BytesNotUtf8", {"dir/\xff\xfe"}, "\xff\xfe: "},
                    name_case{"LaterWordsIgnored", {"first", "second/word"}, "first: "},
                    // The kernel may put an empty word in; either way there is no name.
                    name_case{"NoWords", {}, ": "}),
    [](const testing::TestParamInfo<name_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The write calls themselves, as strace sees them

struct traced_write {
  int fd;
  std::string data;
  // The length passed to write, while result is what the call returned: fewer bytes on a partial
  // write, negative on failure.
  long size;
  long result;
};

// strace's quoting of a string argument undone: \n, \t, \", \\, \xHH and octal escapes.
std::string unquote(const std::string& quoted) {
  std::string text;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      text += quoted[i];
      continue;
    }
    const char e = quoted[++i];
    switch (e) {
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case 'v': text += '\v'; break;
      case 'f': text += '\f'; break;
      case 'x':
        // Exactly two hex digits are taken: \x41 gives 'A', and i moves on to the '1', which the
        // loop then steps past.
        text += static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        // Up to three octal digits belong to one escape. In \1012 the digits 101 give 65, 'A', and
        // the 2 stays an ordinary character. The index moves by one less than the digit count
        // because the loop adds one itself.
        if (e >= '0' && e <= '7') {
          std::size_t digits = 1;
          while (digits < 3 && i + digits < quoted.size() && quoted[i + digits] >= '0' &&
                 quoted[i + digits] <= '7') {
            ++digits;
          }
          text += static_cast<char>(std::stoi(quoted.substr(i, digits), nullptr, 8));
          i += digits - 1;
        } else {
          text += e;  // \" and \\ .
        }
    }
  }
  return text;
}

std::vector<traced_write> traced_writes(const std::string& trace) {
  // Reads lines such as: 123 write(1, "ab\n", 3) = 3. The process number is optional, and so are
  // the dots strace adds to a shortened string. An escaped quote does not end the string, because
  // a backslash is matched together with the character after it.
  static const std::regex write_call(
      R"re(^(?:\d+ +)?write\((\d+), "((?:[^"\\]|\\.)*)"(?:\.\.\.)?, (\d+)\) += (-?\d+))re");
  std::vector<traced_write> writes;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, write_call)) {
      // A write line the pattern cannot read fails the test, so that a call is not silently
      // missing from the comparison.
      if (line.find("write(") != std::string::npos) ADD_FAILURE() << "unread trace line: " << line;
      continue;
    }
    writes.push_back({std::stoi(m[1]), unquote(m[2]), std::stol(m[3]), std::stol(m[4])});
  }
  return writes;
}

bool strace_available() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (::access((dir + "/strace").c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct trace_case {
  const char* name;
  std::function<std::unique_ptr<destination>()> make;
  std::vector<std::string> writes;  // the data of each write to descriptor 1, in order
};

void PrintTo(const trace_case& c, std::ostream* out) { *out << c.name; }

class WriteCallsUnderStrace : public testing::TestWithParam<trace_case> {};

TEST_P(WriteCallsUnderStrace, MatchTheBuffering) {
  if (!strace_available()) GTEST_SKIP() << "strace is not installed";
  const trace_case& c = GetParam();
  const std::unique_ptr<destination> to = c.make();
  temp_file trace("trace");
  launch how;
  // The 512 exceeds the figure's 380 bytes, whereas strace's default would cut strings at 32. The
  // trace goes to its own file, which leaves standard error to the program's own words.
  under_strace(how, {"-f", "-s", "512", "-o", trace.path(), "-e", "trace=write"});
  how.stdout_fd = to->descriptor();
  const outcome result = run(how);
  ASSERT_TRUE(result.exited_with(0)) << result.describe();
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(to->arrived(), expected_figure);

  std::vector<std::string> writes;
  for (const traced_write& w : traced_writes(trace.content())) {
    // Writes to other descriptors are no part of the output being compared.
    if (w.fd != 1) continue;
    EXPECT_EQ(w.result, w.size) << "a write of " << w.size << " bytes returned " << w.result;
    // The decoded text must be as long as the length passed, which shows that the string was
    // neither shortened nor wrongly unquoted.
    EXPECT_EQ(static_cast<std::size_t>(w.size), w.data.size());
    writes.push_back(w.data);
  }
  EXPECT_EQ(writes, c.writes) << "trace:\n" << trace.content();
}

// 19 rows of 20 bytes, newline included, together the same 380 bytes that a file or pipe receives
// in a single write.
std::vector<std::string> each_line() {
  std::vector<std::string> lines;
  for (int row = 0; row < 19; ++row) lines.push_back(expected_line(row));
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, WriteCallsUnderStrace,
    testing::Values(trace_case{"TerminalGetsOneWritePerLine", make<terminal_destination>(false),
                               each_line()},
                    trace_case{"FileGetsOneWrite", make<file_destination>(), {expected_figure}},
                    trace_case{"PipeGetsOneWrite", make<pipe_destination>(false),
                               {expected_figure}}),
    [](const testing::TestParamInfo<trace_case>& info) { return std::string(info.param.name); });

}  // namespace
