// Standard output of the report log. Lines wait in a bounded queue that one writer thread
// empties, so an output that is alive but not read (a pager scrolled back, a full pipe) holds up
// only that thread, never the engine, a device worker or the window. A line that finds the queue
// full is dropped; once output flows again, one line says how many were.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

class ConsoleWriter {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;

  // failed is set when a write to standard output failed other than by being full or gone.
  explicit ConsoleWriter(std::atomic<bool>& failed, std::size_t capacity = kCapacity);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Starts the writer on what standard output is now; a writer already writing there goes on.
  void Start();
  // Writes what is queued, waiting at most flushFor for an output that does not take it, and
  // ends the writer. Lines put meanwhile wait for the next start.
  void Stop(std::chrono::milliseconds flushFor);
  // Queues one whole line, or drops it when the queue has no room for it.
  void Put(std::string_view line);

 private:
  enum class Mode { Discard, Plain, Socket, NonBlocking, PollFirst };
  struct Output {
    Mode mode = Mode::Discard;
    int fd = -1;
    bool owned = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  static Output OpenStandardOutput();
  bool SameOutput() const;
  void Run();
  std::size_t Take(char* chunk, std::size_t size);
  void PutLocked(std::string_view bytes);
  void WriteChunk(std::string_view chunk);
  int FlushBudgetMs();
  bool WaitWritable();
  bool Pause(int ms);
  void EndThread(std::chrono::milliseconds flushFor);

  std::atomic<bool>& failed_;
  std::mutex control_;  // Start and Stop
  Output out_;
  int wake_ = -1;  // an eventfd that ends a wait of the writer
  std::thread writer_;
  std::atomic<bool> direct_{false};  // no writer thread could be made

  std::mutex queue_;
  std::condition_variable work_;
  std::unique_ptr<char[]> ring_;
  std::size_t capacity_;
  std::size_t head_ = 0;  // the oldest byte
  std::size_t used_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};
