// TRecordQueue: records of a file written by a thread of its own, so that the thread that hands
// them over (the engine's) never waits for the file, which the writer keeps open as long as it
// runs. The queue is bounded: a record that finds it full, or that the file refuses, is lost and
// counted; the owner is told once, and given the count at the end. The link's capture and the
// frame trace are written this way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TRecordQueue {
 public:
  using Warn = std::function<void(std::string_view)>;
  static constexpr std::size_t kQueueLimit = 1 << 20;

  TRecordQueue(const TRecordQueue&) = delete;
  TRecordQueue& operator=(const TRecordQueue&) = delete;

  // Records handed over, and those lost of them so far.
  std::uint64_t Records() const { return records_.load(); }
  std::uint64_t Lost() const { return lost_.load(); }
  const std::string& FileName() const { return file_name_; }

 protected:
  // what names the file in the log ("Capture file link.pcap"); warn receives the lines for the
  // log, on the thread that handed over a record or that stops the queue.
  TRecordQueue(std::string fileName, std::string what, Warn warn);
  virtual ~TRecordQueue();

  // The writer calls the virtual functions below: a derived class starts it at the end of its
  // constructor and stops it first thing in its destructor. Stop writes what is queued.
  void Start();
  void Stop();

  // Queues one record made of these pieces, or counts it lost when the queue has no room.
  void Put(std::initializer_list<std::span<const std::uint8_t>> pieces);

  // On the writer's thread: once before anything else, then for every batch of queued records.
  virtual void Begin() = 0;
  virtual void WriteBatch(const std::vector<std::uint8_t>& batch, std::uint64_t records) = 0;

  // For the writer: records the file did not take, and why (an errno; also kept without loss).
  void Lose(std::uint64_t records, int error);
  void SetError(int error) { error_.store(error); }
  int Error() const { return error_.load(); }
  // Writes all of data, waiting for a pipe or device that takes nothing now for as long as the
  // queue runs, and only a little longer once it stops; *written counts what went out.
  bool WriteAll(int fd, const std::uint8_t* data, std::size_t n, std::size_t* written);

 private:
  void Run();
  void SayLossOnce();

  const std::string file_name_;
  const std::string what_;
  const Warn warn_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::uint8_t> queue_;
  std::uint64_t queued_records_ = 0;
  bool stop_ = false;

  std::atomic<std::uint64_t> records_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<int> error_{0};  // errno of the file's last failure; 0 when the queue overflowed
  std::atomic<bool> said_{false};
  std::thread writer_;
};
