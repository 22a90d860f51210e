/*
 * Checks how a failed write is put into words and how the program's name is taken from its command
 * line. The error table pins the kind for each errno value, and the text tests build on it: one
 * composes the expected message from its parts, the other compares with literal sentences. The
 * name tests compare both the characters and their place in memory, because the result is a view
 * into argv.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "process_run.hpp"
#include "write_failure.hpp"

namespace {

using diamonds::failure_kind;
using diamonds::program_name;
using diamonds::write_failure;

struct kind_case {
  int error;
  const char* error_name;
  const char* kind;
};
// The # operator takes its argument unexpanded, so KIND(EIO, ...) stores the number of EIO along
// with the text "EIO", which a failed check then prints.
#define KIND(error, kind) kind_case{error, #error, kind}

TEST(FailureKind, NamesTheKindOfEachError) {
  const kind_case cases[] = {
      KIND(EPIPE, "resource vanished"),
      KIND(ECONNRESET, "resource vanished"),
      KIND(ENETDOWN, "resource vanished"),
      KIND(EIO, "hardware fault"),
      KIND(ENOSPC, "resource exhausted"),
      KIND(ENOBUFS, "resource exhausted"),
      KIND(EDQUOT, "permission denied"),
      KIND(EFBIG, "permission denied"),
      KIND(EACCES, "permission denied"),
      KIND(EPERM, "permission denied"),
      KIND(EBADF, "invalid argument"),
      KIND(EINVAL, "invalid argument"),
      KIND(EDESTADDRREQ, "invalid argument"),
      KIND(ENOTCONN, "invalid argument"),
      KIND(ENXIO, "does not exist"),
      KIND(ENETUNREACH, "does not exist"),
      KIND(ESHUTDOWN, "illegal operation"),
      KIND(EFAULT, "failed"),
      KIND(ECONNABORTED, "failed"),
      // Errors a write is not known to report, no error, and no error number at all.
      KIND(ENOMEM, "failed"),
      KIND(EAGAIN, "failed"),
      KIND(EINTR, "failed"),
      KIND(0, "failed"),
      KIND(-1, "failed"),
      KIND(9999, "failed"),
  };
  for (const kind_case& c : cases) {
    EXPECT_STREQ(failure_kind(c.error), c.kind) << c.error_name;
    // The member must agree with the free function, so each error goes through both. EXPECT_STREQ
    // compares the characters, not the pointers.
    EXPECT_STREQ((write_failure{"<stdout>", "commitBuffer", c.error}.kind()), c.kind) << c.error_name;
  }
}

TEST(WriteFailureText, IsStreamOperationKindAndSystemText) {
  const write_failure cases[] = {
      {"<stdout>", "commitBuffer", EIO},
      {"<stdout>", "commitBuffer", ENOSPC},
      {"<stdout>", "commitBuffer", EBADF},
      {"<stdout>", "commitBuffer", ENOMEM},
      {"<stderr>", "hPutChar", EPIPE},
      {"<stdout>", "commitBuffer", 9999},  // "Unknown error 9999"
  };
  for (const write_failure& failure : cases) {
    SCOPED_TRACE(failure.error);
    // The expected text relies on failure_kind and strerror themselves, so this checks the order
    // and punctuation of the parts; the right kind for each error is settled by the table test
    // above.
    EXPECT_EQ(failure.text(), std::string(failure.stream) + ": " + failure.operation + ": " +
                                  failure_kind(failure.error) + " (" +
                                  std::strerror(failure.error) + ")");
  }
}

TEST(WriteFailureText, ReadsAsTheFailureLineShowsIt) {
  // Nothing here sets a locale, so the system text is the untranslated one.
  EXPECT_EQ((write_failure{"<stdout>", "commitBuffer", EIO}.text()),
            "<stdout>: commitBuffer: hardware fault (Input/output error)");
  // Literal text catches what the composed comparison cannot, such as a wrong kind that would
  // appear on both sides there.
  EXPECT_EQ((write_failure{"<stdout>", "commitBuffer", ENOSPC}.text()),
            "<stdout>: commitBuffer: resource exhausted (No space left on device)");
}

// `argc` is kept apart from `words` so that a case can make the two disagree, as with one word and
// a count of 0.
struct name_case {
  const char* label;
  std::vector<const char*> words;  // argv[0], argv[1], ...
  int argc;
  std::string_view name;
};

TEST(ProgramName, IsTheFirstWordAfterItsLastSlash) {
  using namespace std::string_view_literals;
  // In "\xc3\x28x" the second escape stops at the x, which is no hex digit, so the expected name
  // is three bytes: 0xc3, 0x28 and 'x'.
  const name_case cases[] = {
      {"absolute path", {"/usr/bin/diamonds"}, 1, "diamonds"},
      {"bare name", {"diamonds"}, 1, "diamonds"},
      {"relative path", {"./diamonds"}, 1, "diamonds"},
      {"several parts", {"a/b/c"}, 1, "c"},
      {"doubled slash", {"a//b"}, 1, "b"},
      {"later words ignored", {"x/first", "y/second"}, 2, "first"},
      {"spaces kept", {"my prog"}, 1, "my prog"},
      {"bytes that are not UTF-8 kept", {"\xff\xfe"}, 1, "\xff\xfe"},
      {"bytes that are not UTF-8 after a slash", {"dir/\xc3\x28x"}, 1, "\xc3\x28x"},
      {"ends in a slash", {"dir/"}, 1, ""},
      {"only a slash", {"/"}, 1, ""},
      {"empty word", {""}, 1, ""},
      {"no words", {"diamonds"}, 0, ""},
      {"no words, null argv[0]", {nullptr}, 0, ""},
      {"argc counts a null argv[0]", {nullptr}, 1, ""},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<const char*> argv = c.words;
    // Ends the array with a null pointer, as a real argv does; the copy is needed because the case
    // is const.
    argv.push_back(nullptr);
    const std::string_view name = program_name(c.argc, argv.data());
    EXPECT_EQ(std::string(name), std::string(c.name));
    // The name is the word's own bytes, not a copy that could outlive it or change it.
    if (!name.empty()) {
      // Equal end addresses show that the name is the tail of argv[0] itself. For "a/b/c" the name
      // starts at offset 4 with length 1, and both sides point at offset 5. Empty names are left
      // out: argv[0] may then be null, which strlen must not be given.
      EXPECT_EQ(name.data() + name.size(), argv[0] + std::strlen(argv[0]));
    }
  }
  EXPECT_EQ(program_name(0, nullptr), ""sv);
  // A count of 1 with no array at all must still give an empty name, so the count alone is no
  // ground for reading argv[0].
  EXPECT_EQ(program_name(1, nullptr), ""sv);
}

}  // namespace
