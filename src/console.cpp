#include "src/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

// A pipe that polls writable takes this much at once without waiting.
constexpr std::size_t kChunk = 4096;
// A failing output is tried as often as a failing log file.
constexpr int kAttempts = 10;
constexpr int kRetryPauseMs = 50;

// A reader that has gone, or no usable standard output at all: there is no console, which is no
// failure, and waiting will not bring one.
bool Gone(int error) {
  return error == EPIPE || error == EBADF || error == ENXIO;
}

std::string_view DroppedNote(char (&note)[96], std::uint64_t dropped) {
  const int n =
      std::snprintf(note, sizeof note, "Lines dropped while standard output was not read: %llu\n",
                    static_cast<unsigned long long>(dropped));
  return {note, static_cast<std::size_t>(n)};
}

}  // namespace

ConsoleWriter::ConsoleWriter(std::atomic<bool>& failed, std::size_t capacity)
    : failed_(failed),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ring_(std::make_unique<char[]>(capacity)),
      capacity_(capacity) {}

ConsoleWriter::~ConsoleWriter() {
  Stop(std::chrono::seconds(1));
  if (wake_ >= 0) ::close(wake_);
}

ConsoleWriter::Output ConsoleWriter::OpenStandardOutput() {
  Output o;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return o;
  o.device = st.st_dev;
  o.inode = st.st_ino;
  o.fd = STDOUT_FILENO;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    o.mode = Mode::Plain;  // a file takes every line at once
    return o;
  }
  if (S_ISSOCK(st.st_mode)) {
    o.mode = Mode::Socket;  // each send says itself that it must not wait
    return o;
  }
  // A pipe or a terminal: a description of its own, without waiting, so that a stop is never held
  // up by a write. The one behind descriptor 1 is shared with the shell and stays as it is.
  const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    o.mode = Mode::NonBlocking;
    o.fd = fd;
    o.owned = true;
  } else {
    o.mode = errno == ENXIO ? Mode::Discard : Mode::PollFirst;  // ENXIO: a pipe without reader
  }
  return o;
}

bool ConsoleWriter::SameOutput() const {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return out_.mode == Mode::Discard && out_.inode == 0;
  return out_.device == static_cast<std::uint64_t>(st.st_dev) &&
         out_.inode == static_cast<std::uint64_t>(st.st_ino);
}

void ConsoleWriter::Start() {
  std::lock_guard control(control_);
  if (writer_.joinable() || direct_) {
    if (SameOutput()) return;
    EndThread(std::chrono::seconds(1));
  }
  out_ = OpenStandardOutput();
  {
    std::lock_guard lock(queue_);
    stopping_ = false;
  }
  try {
    writer_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    direct_ = true;  // without a writer each line is written by the one who logs it, as it can
  }
}

void ConsoleWriter::Stop(std::chrono::milliseconds flushFor) {
  std::lock_guard control(control_);
  EndThread(flushFor);
}

void ConsoleWriter::EndThread(std::chrono::milliseconds flushFor) {
  {
    std::lock_guard lock(queue_);  // a line being written directly is finished first
    direct_ = false;
    stopping_ = true;
    deadline_ = std::chrono::steady_clock::now() + flushFor;
  }
  if (writer_.joinable()) {
    work_.notify_all();
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    writer_.join();
  }
  if (wake_ >= 0) {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
  if (out_.owned) ::close(out_.fd);
  out_ = Output{};
}

void ConsoleWriter::Put(std::string_view line) {
  std::unique_lock lock(queue_);
  if (direct_) {
    WriteChunk(line);
    return;
  }
  char buffer[96];
  const std::string_view note = dropped_ > 0 ? DroppedNote(buffer, dropped_) : std::string_view();
  if (capacity_ - used_ < line.size() + note.size()) {
    ++dropped_;
    return;
  }
  // The note stands where the lines went missing.
  PutLocked(note);
  dropped_ = 0;
  PutLocked(line);
  lock.unlock();
  work_.notify_one();
}

void ConsoleWriter::PutLocked(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t at = (head_ + used_) % capacity_;
  const std::size_t first = std::min(bytes.size(), capacity_ - at);
  std::memcpy(ring_.get() + at, bytes.data(), first);
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  used_ += bytes.size();
}

std::size_t ConsoleWriter::Take(char* chunk, std::size_t size) {
  const std::size_t n = std::min(used_, size);
  const std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(chunk, ring_.get() + head_, first);
  std::memcpy(chunk + first, ring_.get(), n - first);
  head_ = (head_ + n) % capacity_;
  used_ -= n;
  return n;
}

void ConsoleWriter::Run() {
  char chunk[kChunk];
  for (;;) {
    std::size_t n = 0;
    {
      std::unique_lock lock(queue_);
      work_.wait(lock, [&] { return used_ > 0 || dropped_ > 0 || stopping_; });
      if (used_ == 0 && dropped_ > 0) {
        // Everything before the gap is out: the note follows it, even when nothing else comes.
        char buffer[96];
        PutLocked(DroppedNote(buffer, dropped_));
        dropped_ = 0;
      }
      if (used_ == 0) return;  // stopping, and all written
      if (stopping_ && std::chrono::steady_clock::now() >= deadline_) return;
      n = Take(chunk, sizeof chunk);
    }
    WriteChunk({chunk, n});
  }
}

void ConsoleWriter::WriteChunk(std::string_view chunk) {
  int attempts = 0;
  while (!chunk.empty()) {
    if (out_.mode == Mode::Discard) return;
    if (out_.mode == Mode::PollFirst && !WaitWritable()) return;
    const ssize_t n = out_.mode == Mode::Socket
                          ? ::send(out_.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(out_.fd, chunk.data(), std::min(chunk.size(), kChunk));
    if (n > 0) {
      chunk.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Alive but not reading: only this thread waits.
      if (!WaitWritable()) return;
      continue;
    }
    if (Gone(error)) return;
    failed_ = true;
    if (++attempts >= kAttempts || !Pause(kRetryPauseMs)) return;
  }
}

// -1 while no stop is asked for, else the milliseconds left to flush.
int ConsoleWriter::FlushBudgetMs() {
  std::lock_guard lock(queue_);
  if (!stopping_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

bool ConsoleWriter::WaitWritable() {
  const int budget = direct_ ? -1 : FlushBudgetMs();
  if (budget == 0) return false;
  pollfd fds[2] = {{out_.fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
  // Without a wake-up a stop is noticed within a turn.
  const int r = ::poll(fds, wake_ >= 0 ? 2 : 1, budget < 0 && wake_ < 0 ? kRetryPauseMs : budget);
  if (r > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
  return true;
}

bool ConsoleWriter::Pause(int ms) {
  const int budget = direct_ ? -1 : FlushBudgetMs();
  if (budget == 0) return false;
  pollfd wake{wake_, POLLIN, 0};
  ::poll(&wake, wake_ >= 0 ? 1 : 0, budget < 0 ? ms : std::min(budget, ms));
  return true;
}
