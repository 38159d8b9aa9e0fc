// The serial port device over a simulated UART, whose driver holds what it was given in an output
// queue that drains at the line's rate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/tchannel.h"
#include "src/tserial.h"
#include "tests/support/kitlog.h"
#include "tests/support/pty.h"
#include "tests/support/simuart.h"
#include "tests/support/wakeups.h"

using namespace testing_support;

namespace {

// Over a UART the engine hands a frame down only once the driver holds kReleaseOctets or fewer:
// the device tells the user side when its queue has drained that far, looking at it only while
// it holds bytes.
TEST(SerialUart, TheUserSideHearsWhenTheDriversQueueHasDrained) {
  using Result = platform::AutoResetEvent::WaitResult;
  KitLog log;
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ThreadWatch watch;
  TChannel chan(ChannelConfig(CHNL_RS232, pty.SlavePath()));
  ASSERT_TRUE(chan.IsInited());
  const int fd = OpenDescriptorOf(pty.SlavePath());
  ASSERT_GE(fd, 0);
  SimUartAttach(fd, 115200 / 10.0);
  platform::AutoResetEvent told;
  chan.Device()->Buffer()->UserWaiter = &told;
  for (const int frame : {1516, 70, 3000}) {
    SCOPED_TRACE(frame);
    const std::string bytes(static_cast<std::size_t>(frame), 'f');
    ASSERT_EQ(chan.Write(bytes.data(), frame, false), frame);
    ASSERT_TRUE(WaitUntil([&] { return chan.TxCount() == 0; }));
    while (chan.WaitTxEmpty(0) > TSerial::kReleaseOctets)
      ASSERT_EQ(told.Wait(10000), Result::Signalled) << chan.WaitTxEmpty(0) << " octets left";
    EXPECT_EQ(pty.Receive(static_cast<std::size_t>(frame)), bytes);
  }
  SimUartDrain();
  EXPECT_TRUE(watch.BecomesIdle());
  chan.Device()->Buffer()->UserWaiter = nullptr;
  SimUartDetach();
}

// A queue that does not move (the module holds CTS off) is not looked at on a short timer: the
// looks back off, and the user side still hears once the queue drains.
TEST(SerialUart, AQueueHeldBackCostsFewWakeUps) {
  using Result = platform::AutoResetEvent::WaitResult;
  KitLog log;
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ThreadWatch watch;  // the port's worker
  TChannel chan(ChannelConfig(CHNL_RS232, pty.SlavePath()));
  ASSERT_TRUE(chan.IsInited());
  const int fd = OpenDescriptorOf(pty.SlavePath());
  ASSERT_GE(fd, 0);
  SimUartAttach(fd, 0);  // nothing leaves until drained by hand
  platform::AutoResetEvent told;
  chan.Device()->Buffer()->UserWaiter = &told;
  const std::string frame(100, 'f');  // 7 ms of line at 115200 bit/s
  ASSERT_EQ(chan.Write(frame.data(), 100, false), 100);
  ASSERT_TRUE(WaitUntil([&] { return chan.TxCount() == 0; }));
  EXPECT_LT(watch.WakeUpsDuring(std::chrono::milliseconds(3000)), 20u);
  SimUartDrain();
  while (chan.WaitTxEmpty(0) > TSerial::kReleaseOctets)
    ASSERT_EQ(told.Wait(5000), Result::Signalled) << chan.WaitTxEmpty(0) << " octets left";
  EXPECT_EQ(pty.Receive(frame.size()), frame);
  chan.Device()->Buffer()->UserWaiter = nullptr;
  SimUartDetach();
}

}  // namespace
