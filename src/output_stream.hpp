#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace diamonds {

// The system calls the stream makes on its descriptor. Tests play the descriptor through this
// seam where a real one cannot produce the fault (a partial write, EINTR).
class descriptor_calls {
 public:
  virtual int isatty(int fd) = 0;
  virtual int poll(pollfd* fds, nfds_t count, int timeout) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;

 protected:
  constexpr descriptor_calls() = default;
  ~descriptor_calls() = default;
};

namespace detail {

class posix_calls final : public descriptor_calls {
 public:
  int isatty(int fd) override;
  int poll(pollfd* fds, nfds_t count, int timeout) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
};

extern posix_calls the_system_calls;

}  // namespace detail

// The real system calls. A constant, so that a stream on them is made at compile time and the
// process runs no initialiser for it (which would also touch every page of its buffer).
constexpr descriptor_calls& system_calls() noexcept { return detail::the_system_calls; }

// Asked while the stream waits for its descriptor: true when the wait should give up because an
// interrupt is to be taken.
using interrupt_check = bool (*)() noexcept;

// Raised when a wait for the descriptor gives way to an interrupt.
struct interruption {};

// write_all's result besides 0 (all written) and an error number.
inline constexpr int wait_interrupted = -1;

// Hands all `size` bytes at `data` to `fd`: asks poll, without waiting, whether the descriptor
// takes data and waits until it does if not; completes partial writes; repeats a write that
// EINTR cut short; waits out EAGAIN. `data` and `size` advance past what was written, so nothing
// is lost when it stops early. Returns 0, the error number of a failed write, or
// wait_interrupted.
int write_all(descriptor_calls& calls, int fd, const char*& data, std::size_t& size,
              interrupt_check interrupted) noexcept;

enum class buffering : unsigned char { line, block };

// A buffered text stream on one descriptor. It is set up when its first line begins: `isatty`
// decides once whether it is line-buffered (a terminal) or block-buffered (anything else).
//
// A line's characters are held apart until its line feed, then enter the buffer together, so a
// line that is cut off is never written. Bytes that a failed write left stay buffered and are
// tried again by every later flush.
class output_stream {
 public:
  static constexpr std::size_t buffer_size = 8192;

  constexpr output_stream(int fd, const char* name, descriptor_calls& calls,
                          interrupt_check interrupted = nullptr) noexcept
      : calls_(calls), interrupted_(interrupted), name_(name), fd_(fd) {}
  output_stream(const output_stream&) = delete;
  output_stream& operator=(const output_stream&) = delete;

  // The next character of the line being written.
  void put(char c);

  // Ends the line with a line feed; on a terminal, writes it out. Raises write_failure or
  // interruption.
  void end_line();

  // Writes out every complete line held. Raises write_failure or interruption.
  void flush();

  [[nodiscard]] bool is_set_up() const noexcept { return set_up_; }
  [[nodiscard]] buffering mode() const noexcept { return mode_; }
  // Complete lines' bytes not yet written.
  [[nodiscard]] std::size_t held() const noexcept { return end_ - begin_; }
  [[nodiscard]] const char* held_bytes() const noexcept { return buffer_ + begin_; }
  // Characters of the line not yet ended.
  [[nodiscard]] std::size_t line_length() const noexcept { return line_end_ - end_; }

 private:
  void set_up();
  // Sets the stream up when its first line begins, and makes room when the open line has reached
  // the end of the buffer.
  void make_room();
  void write_held();

  descriptor_calls& calls_;
  interrupt_check interrupted_;
  const char* name_;
  int fd_;
  bool set_up_ = false;
  buffering mode_ = buffering::block;
  // buffer_[begin_, end_) holds complete lines not yet written, [end_, line_end_) the open line.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t line_end_ = 0;
  // Where put has to stop and look: 0 until the stream is set up, so that one test per character
  // serves both.
  std::size_t room_end_ = 0;
  char buffer_[buffer_size] = {};
};

// Inline: it runs once per character.
inline void output_stream::put(char c) {
  if (line_end_ == room_end_) [[unlikely]]
    make_room();
  buffer_[line_end_++] = c;
}

}  // namespace diamonds
