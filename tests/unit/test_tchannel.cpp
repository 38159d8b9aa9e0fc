// The channel facade over a multiplexer-channel device: it has no worker thread, so the test puts
// "received" bytes straight into the ring with RxPut and everything is deterministic.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "src/tchannel.h"
#include "src/tserial.h"
#include "tests/support/kitlog.h"
#include "tests/support/pty.h"

using testing_support::ChannelConfig;
using testing_support::KitLog;
using testing_support::PtyPair;

namespace {

class ChannelLines : public ::testing::Test {
 protected:
  void Receive(std::string_view bytes) {
    ASSERT_EQ(chan_->RxPut(bytes.data(), static_cast<int>(bytes.size())), int(bytes.size()));
  }
  std::string LnRead(int size) {
    std::string buf(static_cast<std::size_t>(size), '\0');
    int n = chan_->LnRead(buf.data(), size);
    return n < 0 ? "<" + std::to_string(n) + ">" : buf.substr(0, static_cast<std::size_t>(n));
  }
  void Make(int rxLimit = 0, int debug = 1, int timeoutModifier = 0) {
    TConfig c = ChannelConfig(CHNL_CMUX, "dlc", debug);
    c.ChnlRxQueLimit = rxLimit;
    c.ChnlTimeoutModifier = timeoutModifier;
    chan_ = std::make_unique<TChannel>(c);
    ASSERT_TRUE(chan_->IsInited());
  }

  KitLog log_;
  std::unique_ptr<TChannel> chan_;
};

TEST_F(ChannelLines, GotFindsWithoutConsuming) {
  Make();
  Receive("AT\r\nOK\r\n");
  EXPECT_EQ(chan_->Got("OK", true), 4);
  EXPECT_EQ(chan_->RxCount(), 8);
  EXPECT_EQ(chan_->Got("ERROR", true), -4);
  EXPECT_EQ(chan_->Got("AT\r\nOK\r\n+", true), -3);
  EXPECT_EQ(chan_->Got("", true), -2);
  EXPECT_EQ(chan_->Got("\n", true), 3);
}

TEST_F(ChannelLines, EveryReceivedByteIsDumpedOnce) {
  Make();
  Receive("AT\r\n");
  chan_->Got("OK", true);
  Receive("OK\r\n");
  chan_->Got("OK", true);
  char buf[16];
  EXPECT_EQ(chan_->Read(buf, 16, true), 8);
  Receive("tail");
  EXPECT_EQ(chan_->Read(buf, 16, true), 4);
  EXPECT_EQ(log_.Count("<- "), 3);
  EXPECT_TRUE(log_.Has("<- AT<CR><LF>\r\n"));
  EXPECT_TRUE(log_.Has("<- OK<CR><LF>\r\n"));
  EXPECT_TRUE(log_.Has("<- tail\r\n"));
}

TEST_F(ChannelLines, LnReadCases) {
  struct {
    const char* received;
    int size;
    std::vector<std::string> reads;  // results of successive LnRead calls
    int left;                        // bytes still unread afterwards
    int start = 0;                   // ring position of the first byte
  } cases[] = {
      {"\r\n\r\nOK\r\n", 100, {"OK"}, 0},    // leading empty lines are consumed
      {"OK\r\n", 1, {"O", "K", ""}, 0},      // a 1-byte buffer takes the line in pieces
      {"no terminator", 100, {"", ""}, 13},  // nothing is consumed without a terminator
      {"+CGMR: 1\r\nOK\r\n", 100, {"+CGMR: 1", "OK", ""}, 0},
      {"OK\r\n", 0, {""}, 4},
      {"AB\r\nOK\r\n", 100, {"AB", "OK", ""}, 0, kRingSize - 3},  // CR at the end, LF at the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    Make();
    {
      TBufferBlock& b = *chan_->Device()->Buffer();
      std::lock_guard lock(chan_->Device()->Lock());
      b.RxHead = b.RxTail = b.RxLogged = c.start;
    }
    log_.Clear();
    Receive(c.received);
    for (const auto& expected : c.reads) EXPECT_EQ(LnRead(c.size), expected);
    EXPECT_EQ(chan_->RxCount(), c.left);
    // Whatever the ring's end cuts, the search dumps the bytes once, as one piece.
    char dump[kReportText];
    EscapeBytes(c.received, static_cast<int>(std::strlen(c.received)), dump);
    EXPECT_EQ(log_.Count(std::string("<- ") + dump + "\r\n"), 1);
  }
}

// Runs an action once, the moment a log line with the given text is written: a channel's log line
// is the one moment the user side pauses between two ring operations. The action runs on a thread
// of its own, as another user of the channel would, and not inside the reporter's sink lock.
class OnLogLine : public TLineSink {
 public:
  OnLogLine(std::string text, std::function<void()> action)
      : text_(std::move(text)), action_(std::move(action)) {}
  void Send(std::string_view line) override {
    if (!action_ || line.find(text_) == std::string_view::npos) return;
    std::thread(std::exchange(action_, nullptr)).join();
  }

 private:
  std::string text_;
  std::function<void()> action_;
};

TEST_F(ChannelLines, AFlushWhileALineIsReadDropsOnlyWhatWasThere) {
  struct {
    const char* arriving;  // after the flush, before the terminator is consumed
    int left;
  } cases[] = {
      {"", 0},
      {"AT\r\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arriving);
    Make(0, 5);
    Receive("OK\r\n");
    GlobalReporter()->SetMonitor(std::make_unique<OnLogLine>("LnRead:", [&] {
      chan_->RxFlush();
      Receive(c.arriving);
    }));
    EXPECT_EQ(LnRead(100), "OK");
    EXPECT_EQ(chan_->RxCount(), c.left);
    if (c.left > 0) {
      EXPECT_EQ(LnRead(100), "AT");
    }
    GlobalReporter()->SetMonitor(nullptr);
  }
}

TEST_F(ChannelLines, ReceiveLimit) {
  Make(16);
  Receive(std::string(100, 'x'));
  EXPECT_EQ(chan_->RxCount(), 16);
  char buf[100];
  EXPECT_EQ(chan_->Read(buf, 100, false), 16);

  Make(4, 5);
  Receive("0123456789\r\n");
  EXPECT_EQ(LnRead(100), "<-3>");  // the line is longer than the limit lets through
  EXPECT_TRUE(log_.Has("Rx failed"));
  EXPECT_EQ(chan_->RxCount(), 4);
  EXPECT_EQ(chan_->Got("456", false), 0);  // the first 4 bytes are gone
}

TEST_F(ChannelLines, WaitForSearchesOnlyWithinItsTimeOutPlusTheModifier) {
  struct {
    int modifier;
    std::uint32_t timeout;
    int result;  // of a search for a text that is already there
  } cases[] = {
      {0, 0, -2},  // no time: not even one search
      {0, 1000, 0},      {-500, 1000, 0},   {1000, 0, 0},
      {-1000, 1000, -2}, {-5000, 1000, -2},  // below zero is no time, not a wait of weeks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modifier);
    Make(0, 1, c.modifier);
    Receive("OK\r\n");
    EXPECT_EQ(chan_->WaitFor("OK", c.timeout), c.result);
  }
}

TEST_F(ChannelLines, LnWriteAppendsTheTerminator) {
  Make();
  EXPECT_GE(chan_->LnWrite("AT", 2), 0);
  char buf[8];
  EXPECT_EQ(chan_->TxTake(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "AT\r");
  EXPECT_TRUE(log_.Has("-> AT<CR>"));
}

TEST_F(ChannelLines, WriteStopsWhenTheRingIsFull) {
  Make();
  std::vector<char> big(0x100000, 'z');
  EXPECT_EQ(chan_->Write(big.data(), 0x100000, false), 0xFFFFF);
  EXPECT_EQ(chan_->TxFree(), 0);
  EXPECT_EQ(chan_->Write("a", 1, false), 0);
  EXPECT_EQ(chan_->Write("a", -1, false), -2);
  EXPECT_FALSE(chan_->TxFlush());
  EXPECT_EQ(chan_->TxCount(), 0);
}

// Bytes stored to send wake the device's worker; a write that stores nothing does not.
TEST_F(ChannelLines, AWriteThatStoresBytesSetsTheTransmitEvent) {
  using Result = platform::AutoResetEvent::WaitResult;
  Make();
  platform::AutoResetEvent& sent = chan_->Device()->Buffer()->TxEvent;
  sent.Reset();  // the settings made at construction
  EXPECT_EQ(sent.Wait(0), Result::Timeout);
  EXPECT_EQ(chan_->Write("AT\r", 3, false), 3);
  EXPECT_EQ(sent.Wait(0), Result::Signalled);
  EXPECT_EQ(sent.Wait(0), Result::Timeout);
  std::vector<char> big(0x100000, 'z');
  EXPECT_GT(chan_->Write(big.data(), 0x100000, false), 0);
  EXPECT_EQ(sent.Wait(0), Result::Signalled);
  EXPECT_EQ(chan_->Write("a", 1, false), 0);
  EXPECT_EQ(chan_->Write("a", 0, false), 0);
  EXPECT_EQ(sent.Wait(0), Result::Timeout);
}

TEST(ChannelRoles, LineSettersFollowTheRole) {
  KitLog log;
  TConfig dte = ChannelConfig(CHNL_CMUX, "dlc");
  TConfig dce = dte;
  dce.ChnlServerMode = 1;
  TChannel a(dte), b(dce);
  EXPECT_FALSE(a.SetRts(false));
  EXPECT_TRUE(a.SetCts(true));  // a DTE does not drive CTS
  EXPECT_TRUE(b.SetRts(true));  // a DCE does not drive RTS
  std::uint32_t on = 9;
  EXPECT_FALSE(a.GetRts(&on));
  EXPECT_EQ(on, 0u);
  EXPECT_FALSE(a.GetDtr(&on));
  EXPECT_EQ(on, 1u);
  EXPECT_FALSE(b.GetRts(&on));
  EXPECT_EQ(on, 1u);
}

TEST(ChannelConstruction, FailuresLeaveAChannelThatAnswersNotReady) {
  KitLog log;
  struct {
    std::uint32_t type;
    const char* port;
    const char* logged;
  } cases[] = {
      {CHNL_RS232, "unknown", "ChnlPort unknown: not specified in ini file"},
      {CHNL_NONE, "x", "ChnlType not implemented..."},
      {CHNL_RS232, "/nonexistent/tty",
       "Can not init device: TSerial::TSerial - Cannot open Communication Port - "
       "dwError[0x00000002]"},
      {CHNL_DISK, "x", "Can not init device: TDisk::TDisk - Bad file mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    TChannel ch(ChannelConfig(c.type, c.port));
    EXPECT_FALSE(ch.IsInited());
    EXPECT_TRUE(log.Has(c.logged));
    char buf[4];
    std::uint32_t on;
    EXPECT_EQ(ch.Write("x", 1, false), -1);
    EXPECT_EQ(ch.Read(buf, 4, false), -1);
    EXPECT_EQ(ch.RxCount(), -1);
    EXPECT_EQ(ch.LnRead(buf, 4), -1);
    EXPECT_TRUE(ch.Configure("9600", "", ""));
    EXPECT_TRUE(ch.GetCts(&on));
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_EQ(ch.Close(), 0);
  }
}

TEST(ChannelThreadErrors, ReportedByChannelTypeOnceEach) {
  KitLog log;
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  log.Dir().Write("in.bin", "");
  TConfig disk = ChannelConfig(CHNL_DISK, "disk", 0);
  SetText(disk.FileName, log.Dir().File("in.bin"));
  disk.FileMode = 0;
  struct {
    TConfig config;
    std::uint32_t errors;
    const char* line;  // nullptr: cleared without a line
  } cases[] = {
      {ChannelConfig(CHNL_RS232, pty.SlavePath(), 0), CE_OVERRUN,
       "!-  ThreadError [tserial line: 631 - Code: 0x00000002]"},
      {ChannelConfig(CHNL_RS232, pty.SlavePath(), 0), CE_RXOVER | CE_BREAK,
       "!-  ThreadError [tserial line: 631 - Code: 0x00000011]"},
      {ChannelConfig(CHNL_RS232, pty.SlavePath(), 0), CE_BREAK,
       "--  ThreadLog [tserial line: 631 - Code: 0x00000010]"},
      {ChannelConfig(CHNL_RS232, pty.SlavePath(), 0), CE_RXPARITY | CE_FRAME, nullptr},
      {ChannelConfig(CHNL_CMUX, "dlc", 0), CE_OVERRUN | CE_BREAK, nullptr},
      {disk, CE_OVERRUN | CE_BREAK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.config.ChnlType) + " " + std::to_string(c.errors));
    TChannel ch(c.config);
    ASSERT_TRUE(ch.IsInited());
    log.Clear();
    {
      std::lock_guard lock(ch.Device()->Lock());
      ch.Device()->Buffer()->ThreadErrors = c.errors;
      ch.Device()->Buffer()->ThreadErrorLine = 631;
    }
    ch.RxCount();
    ch.RxCount();  // nothing new: nothing more
    const int lines =
        log.Count("ThreadError [") + log.Count("ThreadWarning [") + log.Count("ThreadLog [");
    EXPECT_EQ(lines, c.line ? 1 : 0);
    if (c.line) {
      EXPECT_TRUE(log.Has(c.line));
    }
    std::lock_guard lock(ch.Device()->Lock());
    EXPECT_EQ(ch.Device()->Buffer()->ThreadErrors, 0u);
  }
}

TEST(ChannelConfigure, CallsTheDeviceOnlyOnChangeButLogsEachTime) {
  KitLog log;
  TChannel ch(ChannelConfig(CHNL_CMUX, "dlc", 4));
  log.Clear();
  ch.RxPut("abc", 3);
  EXPECT_FALSE(ch.Configure("9600", "", ""));
  EXPECT_FALSE(ch.Configure("9600", "", ""));
  EXPECT_EQ(log.Count("New Speed: 9600"), 2);
  EXPECT_EQ(ch.RxCount(), 0);  // configuring flushes both rings
  char speed[64];
  EXPECT_EQ(ch.GetSpeed(speed), 0);
  EXPECT_STREQ(speed, "9600");
}

}  // namespace
