#pragma once

#include <string_view>

namespace diamonds {

// How the process ends, when it ends by exiting.
enum class exit_status : int {
  success = 0,
  write_failed = 1,
  survived_interrupt = 255,  // SIGINT was raised and did not kill the process
};

// The first word of the command line after its last "/", bytes as given; empty when there is no
// word or the word ends in "/".
[[nodiscard]] std::string_view program_name(int argc, const char* const* argv) noexcept;

// The entry action: writes the figure to standard output. A failed write or an interrupt stops it
// and is passed on to run_main.
void main();

// The process entry: prepares the process, runs main once and ends the process by the way main
// ended.
[[noreturn]] void run_main(int argc, char** argv);

}  // namespace diamonds
