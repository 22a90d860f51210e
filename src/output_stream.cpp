#include "output_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "write_failure.hpp"

namespace diamonds {

namespace detail {

int posix_calls::isatty(int fd) { return ::isatty(fd); }

int posix_calls::poll(pollfd* fds, nfds_t count, int timeout) {
  return ::poll(fds, count, timeout);
}

ssize_t posix_calls::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

constinit posix_calls the_system_calls;

}  // namespace detail

namespace {

// Blocks until the descriptor can take data. A poll error is left for the write to report.
// EINTR means only "look at the interrupt".
bool wait_writable(descriptor_calls& calls, int fd, interrupt_check interrupted) noexcept {
  for (;;) {
    pollfd request{fd, POLLOUT, 0};
    const int ready = calls.poll(&request, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) {
      if (interrupted != nullptr && interrupted()) return false;
      continue;
    }
    if (ready < 0) return true;
  }
}

// Whether the descriptor takes data now; anything it reports (POLLERR, POLLNVAL, POLLHUP) is
// for the write to turn into an error.
bool writable_now(descriptor_calls& calls, int fd) noexcept {
  pollfd request{fd, POLLOUT, 0};
  return calls.poll(&request, 1, 0) != 0;
}

}  // namespace

int write_all(descriptor_calls& calls, int fd, const char*& data, std::size_t& size,
              interrupt_check interrupted) noexcept {
  while (size > 0) {
    if (!writable_now(calls, fd) && !wait_writable(calls, fd, interrupted)) return wait_interrupted;
    for (;;) {
      const ssize_t written = calls.write(fd, data, size);
      if (written >= 0) {
        data += written;
        size -= static_cast<std::size_t>(written);
        break;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!wait_writable(calls, fd, interrupted)) return wait_interrupted;
        continue;
      }
      return error;
    }
  }
  return 0;
}

void output_stream::set_up() {
  mode_ = calls_.isatty(fd_) == 1 ? buffering::line : buffering::block;
  set_up_ = true;
  room_end_ = buffer_size;
}

void output_stream::end_line() {
  put('\n');
  end_ = line_end_;
  if (mode_ == buffering::line) write_held();
}

void output_stream::flush() { write_held(); }

void output_stream::make_room() {
  if (!set_up_) {
    set_up();
    return;
  }
  // A line as long as the whole buffer has to go out in parts.
  if (begin_ == 0 && end_ == 0) end_ = line_end_;
  if (end_ > begin_) write_held();
  std::memmove(buffer_, buffer_ + begin_, line_end_ - begin_);
  line_end_ -= begin_;
  end_ -= begin_;
  begin_ = 0;
}

void output_stream::write_held() {
  const char* data = buffer_ + begin_;
  std::size_t size = end_ - begin_;
  const int result = write_all(calls_, fd_, data, size, interrupted_);
  begin_ = static_cast<std::size_t>(data - buffer_);
  if (result == wait_interrupted) throw interruption{};
  if (result != 0) throw write_failure{name_, "commitBuffer", result};
  if (begin_ == line_end_) begin_ = end_ = line_end_ = 0;
}

}  // namespace diamonds
