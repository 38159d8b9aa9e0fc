// TDevice: the abstract device behind every channel. A device owns the buffer block shared by the
// user side (the owning TChannel) and the device side (its worker thread, or the multiplexer
// engine for a logical channel); the two meet only there, under the device lock.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/library.h"

inline constexpr std::int32_t kRingSize = 0x100000;
inline constexpr std::int32_t kRingMask = 0xFFFFF;

// Modem-line bits, the same everywhere.
enum TLineBits : std::uint32_t {
  LINE_RTS = 1,
  LINE_DTR = 2,
  LINE_CTS = 4,
  LINE_DSR = 8,
  LINE_DCD = 16,
  LINE_RI = 32,
};

// Communication error bits, as a worker leaves them in ThreadErrors.
enum TCommErrors : std::uint32_t {
  CE_RXOVER = 0x1,
  CE_OVERRUN = 0x2,
  CE_RXPARITY = 0x4,
  CE_FRAME = 0x8,
  CE_BREAK = 0x10,
  CE_IOE = 0x400,  // the port stopped answering (unplugged, closed under us)
};

// Device class codes; the channel picks how to treat a device by them.
enum TDeviceClass : std::int32_t {
  DEV_DISK = 0,
  DEV_SERIAL = 1,
  DEV_SOCKET = 2,
  DEV_MOXA = 3,
  DEV_CMUXCHNL = 4,
  DEV_VSERIAL = 5,
  DEV_USB = 6,
  DEV_IMCSPI = 7,
  DEV_NONE = 8,
};

// One direction of the block: a ring of 1 MiB whose positions wrap at 0xFFFFF. It never holds
// more than 1,048,575 bytes, so head == tail means empty. Only the producer moves the head and only
// the consumer the tail (the flushes are the one exception). Callers hold the device lock.
class TRing {
 public:
  TRing(std::uint8_t* data, std::int32_t& head, std::int32_t& tail)
      : data_(data), head_(head), tail_(tail) {}

  std::int32_t Count() const { return (head_ - tail_) & kRingMask; }
  std::int32_t Free() const { return kRingMask - Count(); }

  // Stores up to n bytes (as many as fit) and advances the head; returns how many.
  std::int32_t Put(const void* src, std::int32_t n);
  // Takes up to n bytes and advances the tail; returns how many.
  std::int32_t Take(void* dst, std::int32_t n);
  // Copies n bytes starting at pos without moving anything (n must not pass the head).
  void CopyAt(std::int32_t pos, void* dst, std::int32_t n) const;

  // The contiguous run of free space at the head, and of data at the tail, for direct I/O.
  std::uint8_t* HeadPtr() const { return data_ + head_; }
  std::int32_t ContiguousFree() const { return Limit(Free(), head_); }
  const std::uint8_t* TailPtr() const { return data_ + tail_; }
  std::int32_t ContiguousData() const { return Limit(Count(), tail_); }
  void Produced(std::int32_t n) { head_ = (head_ + n) & kRingMask; }
  void Consumed(std::int32_t n) { tail_ = (tail_ + n) & kRingMask; }

  std::uint8_t At(std::int32_t pos) const { return data_[pos & kRingMask]; }
  // Whether the unread data holds text at offset from the tail (all of it, before the head).
  bool HoldsAt(std::int32_t offset, std::string_view text) const;

 private:
  static std::int32_t Limit(std::int32_t n, std::int32_t pos) {
    return n < kRingSize - pos ? n : kRingSize - pos;
  }
  std::uint8_t* data_;
  std::int32_t& head_;
  std::int32_t& tail_;
};

// The rings alone are not initialised: nothing reads a ring outside its data, so a ring's pages
// take memory only once data has passed there.
struct TBufferBlock {
  std::recursive_mutex* Lock = nullptr;
  std::uint8_t TxRing[kRingSize];
  std::int32_t TxHead = 0;
  std::int32_t TxTail = 0;
  std::uint8_t RxRing[kRingSize];
  std::int32_t RxHead = 0;
  std::int32_t RxTail = 0;
  std::int32_t RxLogged = 0;
  // The device side tells the user side that something changed: bytes came in, room was made,
  // the lines or the connection changed.
  platform::AutoResetEvent RxEvent;
  // The user side tells the device side: bytes to send, room made by a read, lines, a request.
  platform::AutoResetEvent TxEvent;
  // One further waiter told along with each: the bridge waits for both of its channels, the
  // engine for the user side of every DLC. A waiter outlives the blocks it is set on.
  std::atomic<platform::AutoResetEvent*> UserWaiter{nullptr};
  std::atomic<platform::AutoResetEvent*> DeviceWaiter{nullptr};

  void NotifyUser() {
    RxEvent.Set();
    if (platform::AutoResetEvent* w = UserWaiter.load()) w->Set();
  }
  void NotifyDevice() {
    TxEvent.Set();
    if (platform::AutoResetEvent* w = DeviceWaiter.load()) w->Set();
  }
  // Each application that opens the far end of a device (a virtual port) is a visit of its own:
  // the device counts them, and how much of the receive ring earlier visits left when the
  // current one began, so that each is served apart however quickly one follows another.
  std::uint32_t Visits = 0;
  std::int32_t RxEarlier = 0;
  // A bridge that follows the visits ends each one (gives its DLC back) before a device that
  // chooses its visitors (a server and its next peer) lets the next begin.
  bool VisitsFollowed = false;
  std::uint32_t VisitEnded = 0;
  bool NextVisitAllowed() const { return !VisitsFollowed || VisitEnded >= Visits; }
  std::uint32_t ThreadErrors = 0;
  char ThreadErrorOrigin[256] = {};
  std::int32_t ThreadErrorLine = 0;
  std::uint32_t Lines = 0;
  std::uint32_t LinesShadow = 0;
  std::int32_t RxBitrate = 0;
  std::int32_t TxBitrate = 0;

  TRing Tx() { return TRing(TxRing, TxHead, TxTail); }
  TRing Rx() { return TRing(RxRing, RxHead, RxTail); }
};

// What a device reports when its configured library could not be had; cannotOpen says it as that
// device always has.
const char* LibraryFailureText(platform::LibraryStep step,
                               const char* cannotOpen = "Can not open DllFileName");

class TDevice {
 public:
  TDevice();
  // Destroying through the base is destroying the concrete device: each backend's destructor
  // stops its worker first.
  virtual ~TDevice();
  TDevice(const TDevice&) = delete;
  TDevice& operator=(const TDevice&) = delete;

  // The 20 operations, in slot order, with the results of a device that does not offer them.
  virtual int Open() { return -1; }
  virtual int Close() { return -1; }
  virtual bool IsOpen() { return true; }
  virtual bool IsRefused() { return true; }
  virtual int SetSpeed(const char*) { return -1; }
  virtual int GetSpeed(char*) { return -1; }
  virtual int SetFormat(const char*) { return -1; }
  virtual int SetFlow(const char*) { return -1; }
  virtual int SetLines(std::uint8_t) { return -1; }
  virtual int ClearLines(std::uint8_t) { return -1; }
  virtual int GetLines(std::uint32_t*) { return -1; }
  virtual int WaitTxEmpty(int) { return -1; }
  virtual int SetConnected(bool) { return -1; }
  virtual bool IsOpenRequested() { return false; }
  virtual int SetRefused() { return 0; }
  virtual int SetLinesRaw(std::uint32_t) { return -1; }
  virtual int ClearLinesRaw(std::uint32_t) { return -1; }
  virtual int GetLinesRaw(std::uint32_t*) { return -1; }
  virtual int SetCloseApi(bool) { return -1; }
  virtual int GetBitrate(std::int32_t*, std::int32_t*) { return -1; }

  bool Inited() const { return inited_; }
  std::int32_t ClassCode() const { return class_code_; }
  const char* ErrorText() const { return error_text_; }
  // What the error text's number means, said with the device's path ("cannot open /dev/ttyUSB2:
  // No such file or directory"); empty where the device has nothing to add.
  std::string Reason() {
    std::lock_guard lock(lock_);
    return reason_;
  }
  TBufferBlock* Buffer() const { return block_.get(); }
  std::recursive_mutex& Lock() { return lock_; }

 protected:
  // The error text is always "operation - message".
  void SetError(const char* operation, const char* message);
  // The settings a device starts with, 115200 and N81, and the flow when one is given; a refusal
  // ends construction with its text under the operation. True when all were taken.
  bool StartSettings(const char* operation, const char* flow);
  // Changes and reads of the line word, each one step under the lock.
  int RaiseLineBits(std::uint32_t bits);
  int LowerLineBits(std::uint32_t bits);
  int CopyLineBits(std::uint32_t* lines);

  std::recursive_mutex lock_;
  bool inited_ = false;
  std::int32_t class_code_ = DEV_NONE;
  char error_text_[1024] = "";  // whole paths fit, as in every log line
  char speed_text_[64] = "";
  std::string reason_;  // under lock_: a worker sets it when the port goes
  std::unique_ptr<TBufferBlock> block_;
};

// What a worker waits for after a turn: descriptors with the events wanted, and the nearest
// deadline. A device fills it under its lock; after the wait the same set tells the next turn
// what became ready. The worker's own stop event and the device's wake event come on top.
class TWaitSet {
 public:
  // Wants events (POLLIN, POLLOUT, ...) on fd; a negative fd is left out.
  void Want(int fd, short events);
  // A deadline ms from now; the nearest of several counts. 0 turns again at once.
  void WakeAfter(int ms);
  // The same to the microsecond, for a deadline shorter than a few milliseconds that matters
  // (a UART's output queue draining).
  void WakeAfter(std::chrono::microseconds us);
  // What poll() reported for fd after the last wait (0 for a descriptor not waited for).
  // POLLHUP, POLLERR and POLLNVAL come whether wanted or not.
  short Ready(int fd) const;
  // Whether the last wait ended at the deadline rather than on an event.
  bool TimedOut() const { return timed_out_; }

 private:
  friend class TWorkerThread;
  void Clear();
  // What is left to the deadline, or null for none.
  const timespec* Timeout(timespec& left) const;

  std::vector<pollfd> fds_;
  std::vector<pollfd> ready_;
  bool has_deadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  bool timed_out_ = false;
};

// The one worker thread of a device. It turns once at start, then sleeps in poll() on what the
// device wants, the device's wake event and its own stop event, and turns again when one of them
// is ready or the deadline is due: no turn while nothing happens. The turn and the device's wants
// run together under the device lock. A turn that returns false (the device is gone) ends the
// thread. Stop() waits for the turn in progress to end.
class TWorkerThread {
 public:
  using Turn = std::function<bool(const TWaitSet& ready)>;
  using Wants = std::function<void(TWaitSet& next)>;

  ~TWorkerThread() { Stop(); }
  // wake (may be null) must outlive the thread; it is reset when it ends a wait. The name shows
  // in ps and top.
  bool Start(const char* name, std::recursive_mutex& lock, platform::AutoResetEvent* wake,
             Turn turn, Wants wants);
  void Stop();
  // One more turn soon, for a change the device learns of outside its descriptors.
  void Wake() { poke_.Set(); }
  bool Running() const { return thread_.joinable(); }
  // Turns so far, for tests.
  std::uint64_t Turns() const { return turns_.load(); }

 private:
  void Run();

  std::recursive_mutex* lock_ = nullptr;
  platform::AutoResetEvent* wake_ = nullptr;
  Turn turn_;
  Wants wants_;
  platform::AutoResetEvent poke_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> turns_{0};
  std::thread thread_;
};
