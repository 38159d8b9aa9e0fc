// The IP serial device against a stand-in library that writes down its calls: the order of
// construction and its failure texts, when the library is started and ended, the exact baud rate
// codes and mode bytes, flow control and lines, and the line status the worker copies.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "src/tmoxa.h"
#include "tests/support/kitlog.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;
using testing_support::WaitUntil;

namespace {

constexpr int kId = 7;  // the port id the stand-in hands out unless told otherwise

// The test's own hold on the stand-in, to script it; the devices load the same instance.
class Fake {
 public:
  struct Answers {
    int open = kId;
    int ioctlFailAt = 0;
    int flow = 0;
    int rts = 0;
    int dtr = 0;
  };

  Fake() {
    lib_.Load(FAKE_NSIO);
    lib_.Resolve("FakeNsioScript", script_);
    lib_.Resolve("FakeNsioCalls", calls_);
    lib_.Resolve("FakeNsioCount", count_);
    lib_.Resolve("FakeNsioOpenedUnstarted", unstarted_);
    lib_.Resolve("FakeNsioSetLineStatus", status_);
  }
  bool Ok() const { return script_ && calls_ && count_ && unstarted_ && status_; }
  void Script(const Answers& a) { script_(a.open, a.ioctlFailAt, a.flow, a.rts, a.dtr); }
  // The settings calls since the last script or look, as "name args;" each.
  std::string Calls() {
    std::vector<char> text(1 << 16);
    calls_(text.data(), static_cast<int>(text.size()));
    return text.data();
  }
  int Count(const char* name) { return count_(name); }
  int OpenedUnstarted() { return unstarted_(); }
  void LineStatus(int status) { status_(status); }

 private:
  platform::Library lib_;
  void (*script_)(int, int, int, int, int) = nullptr;
  void (*calls_)(char*, int) = nullptr;
  int (*count_)(const char*) = nullptr;
  int (*unstarted_)() = nullptr;
  void (*status_)(int) = nullptr;
};

std::unique_ptr<TMoxa> Device(const char* host = "127.0.0.1") {
  return std::make_unique<TMoxa>(FAKE_NSIO, host, "4001");
}

std::uint32_t Lines(TMoxa& dev) {
  std::uint32_t lines = 0;
  dev.GetLines(&lines);
  return lines;
}

TEST(TMoxaConstruction, LibraryFailuresGiveTheirTexts) {
  TempDir dir;
  dir.Write("notalibrary.so", "plain text\n");
  struct {
    std::string library;
    const char* text;
  } cases[] = {
      {dir.File("missing.dll"), "TMoxa::TMoxa - Can not open DllFileName"},
      {dir.File("notalibrary.so"), "TMoxa::TMoxa - Can not load DllFileName"},
      {FAKE_NSIO_INCOMPLETE, "TMoxa::TMoxa - Can not import function from dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    TMoxa dev(c.library.c_str(), "127.0.0.1", "4001");
    EXPECT_FALSE(dev.Inited());
    EXPECT_EQ(dev.ClassCode(), DEV_MOXA);
    EXPECT_STREQ(dev.ErrorText(), c.text);
  }
}

// Each step in its order, and the library ended again by a device that failed after starting it.
TEST(TMoxaConstruction, StepsInOrderAndWhereEachFails) {
  Fake fake;
  ASSERT_TRUE(fake.Ok());
  const std::string open = "init;open 127.0.0.1 4001 3000;";
  struct {
    const char* what;
    const char* host;
    Fake::Answers script;
    const char* text;  // "" for a device that is inited
    std::string calls;
  } cases[] = {
      {"inited", "127.0.0.1", {}, "", open + "ioctl 16 3;ioctl 16 3;flowctrl 3;close 7;end;"},
      {"name looked up",
       "localhost",
       {},
       "",
       open + "ioctl 16 3;ioctl 16 3;flowctrl 3;close 7;end;"},
      {"unknown host",
       "no-such-host.invalid",
       {},
       "TMoxa::TMoxa - Function gethostbyname fail",
       "init;end;"},
      {"no host", "", {}, "TMoxa::TMoxa - Function gethostbyname fail", "init;end;"},
      {"port refused",
       "127.0.0.1",
       {.open = NSIO_NOCONNECT},
       "TMoxa::TMoxa - Bad IPPortId",
       open + "end;"},
      {"speed refused",
       "127.0.0.1",
       {.ioctlFailAt = 1},
       "TMoxa::TMoxa - Can not set speed",
       open + "ioctl 16 3;close 7;end;"},
      {"format refused",
       "127.0.0.1",
       {.ioctlFailAt = 2},
       "TMoxa::TMoxa - Can not set format",
       open + "ioctl 16 3;ioctl 16 3;close 7;end;"},
      {"flow refused",
       "127.0.0.1",
       {.flow = NSIO_TIMEOUT},
       "TMoxa::TMoxa - Can not set flow",
       open + "ioctl 16 3;ioctl 16 3;flowctrl 3;close 7;end;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Script(c.script);
    {
      TMoxa dev(FAKE_NSIO, c.host, "4001");
      EXPECT_EQ(dev.Inited(), *c.text == '\0');
      if (*c.text) {
        EXPECT_STREQ(dev.ErrorText(), c.text);
      }
    }
    EXPECT_EQ(fake.Calls(), c.calls);
  }
}

TEST(TMoxaLibraryStart, StartedByTheFirstDeviceAndEndedWithTheLast) {
  Fake fake;
  ASSERT_TRUE(fake.Ok());
  fake.Script({});
  auto first = Device();
  auto failed = Device("no-such-host.invalid");
  auto second = Device();
  ASSERT_TRUE(first->Inited());
  ASSERT_TRUE(second->Inited());
  EXPECT_EQ(fake.Count("init"), 1);
  failed.reset();
  first.reset();
  EXPECT_EQ(fake.Count("end"), 0);  // the second device still uses it
  second.reset();
  EXPECT_EQ(fake.Count("end"), 1);
  // And started again for the next one.
  auto third = Device();
  EXPECT_TRUE(third->Inited());
  EXPECT_EQ(fake.Count("init"), 2);
}

TEST(TMoxaLibraryStart, DevicesComingAndGoingOnSeveralThreads) {
  Fake fake;
  ASSERT_TRUE(fake.Ok());
  fake.Script({});
  std::vector<std::thread> threads;
  std::atomic<int> notInited{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!Device()->Inited()) ++notInited;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(notInited, 0);
  // No port was opened on an ended library, and every start has its end.
  EXPECT_EQ(fake.OpenedUnstarted(), 0);
  EXPECT_EQ(fake.Count("init"), fake.Count("end"));
}

class TMoxaDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok());
    fake_.Script({});
    dev_ = Device();
    ASSERT_TRUE(dev_->Inited()) << dev_->ErrorText();
    fake_.Calls();
  }
  Fake fake_;
  std::unique_ptr<TMoxa> dev_;
};

// Speed and format each send the other's last value along; the speed read back is the rate the
// server's port runs at.
TEST_F(TMoxaDevice, BaudRateCodesAndModeBytes) {
  struct {
    bool speed;
    const char* text;
    const char* call;
    const char* rate;
  } steps[] = {
      {true, "1800", "ioctl 16 3;", "115200"},  // not in the table
      {true, "2400", "ioctl 9 3;", "2400"},    {false, "E71", "ioctl 9 10;", "2400"},
      {false, "O82", "ioctl 9 23;", "2400"},   {true, "921600", "ioctl 19 23;", "921600"},
      {true, "50", "ioctl 0 23;", "50"},       {true, "9600", "ioctl 12 23;", "9600"},
      {false, "N81", "ioctl 12 3;", "9600"},   {false, "M52", "ioctl 12 28;", "9600"},
      {false, "S8", "ioctl 12 3;", "9600"},  // no space parity, no stop digit: the defaults
      {true, "fast", "ioctl 16 3;", "115200"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(s.speed ? dev_->SetSpeed(s.text) : dev_->SetFormat(s.text), 0);
    EXPECT_EQ(fake_.Calls(), s.call);
    char rate[64] = "";
    EXPECT_EQ(dev_->GetSpeed(rate), 0);
    EXPECT_STREQ(rate, s.rate);
  }
}

TEST_F(TMoxaDevice, FlowControlAndTheLinesItRaises) {
  struct {
    const char* flow;
    std::uint8_t before;  // RTS and DTR on before
    int fail;             // which call fails: 0 none, 1 flowctrl, 2 RTS, 3 DTR
    int result;
    const char* calls;
    std::uint32_t after;
    const char* text;
  } cases[] = {
      {"H", 0, 0, 0, "flowctrl 3;", 0, ""},
      {"S", 0, 0, 0, "flowctrl 12;", 0, ""},
      {"C", 0, 0, 0, "flowctrl 0;", 0, ""},  // CTS only has no code of its own
      {"N", 0, 0, 0, "flowctrl 0;RTS 1;DTR 1;", LINE_RTS | LINE_DTR, ""},
      {"X", LINE_DTR, 0, 0, "flowctrl 0;", LINE_DTR, ""},  // the lines stay as they are
      {"H", 0, 1, -1, "flowctrl 3;", 0, "TMoxa::SetFlow - Can not SetCommState -13"},
      {"N", 0, 2, -3, "flowctrl 0;RTS 1;", LINE_RTS, "TMoxa::SetFlow - Can not set RTS"},
      {"N", 0, 3, -4, "flowctrl 0;RTS 1;DTR 1;", LINE_RTS | LINE_DTR,
       "TMoxa::SetFlow - Can not set DTR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flow) + " failing call " + std::to_string(c.fail));
    dev_->ClearLines(LINE_RTS | LINE_DTR);
    dev_->SetLines(c.before);
    fake_.Script({.flow = c.fail == 1 ? NSIO_TIMEOUT : 0,
                  .rts = c.fail == 2 ? NSIO_BADPORT : 0,
                  .dtr = c.fail == 3 ? NSIO_BADPORT : 0});
    EXPECT_EQ(dev_->SetFlow(c.flow), c.result);
    EXPECT_EQ(fake_.Calls(), c.calls);
    EXPECT_EQ(Lines(*dev_), c.after);
    if (*c.text) {
      EXPECT_STREQ(dev_->ErrorText(), c.text);
    }
  }
}

TEST_F(TMoxaDevice, LinesAndTheirFailures) {
  EXPECT_EQ(dev_->SetLines(LINE_DTR | LINE_CTS), 0);  // only RTS and DTR are ours
  EXPECT_EQ(fake_.Calls(), "DTR 1;");
  EXPECT_EQ(Lines(*dev_), LINE_DTR);
  // A new speed or format raises the lines that are on again.
  EXPECT_EQ(dev_->SetSpeed("9600"), 0);
  EXPECT_EQ(fake_.Calls(), "ioctl 12 3;DTR 1;");
  EXPECT_EQ(dev_->ClearLines(LINE_RTS | LINE_DTR), 0);
  EXPECT_EQ(fake_.Calls(), "RTS 0;DTR 0;");
  EXPECT_EQ(Lines(*dev_), 0u);

  fake_.Script({.rts = NSIO_BADPORT});
  EXPECT_EQ(dev_->SetLines(LINE_RTS | LINE_DTR), -2);
  fake_.Script({.dtr = NSIO_BADPORT});
  EXPECT_EQ(dev_->ClearLines(LINE_RTS | LINE_DTR), -3);
  fake_.Script({.ioctlFailAt = 1});
  EXPECT_EQ(dev_->SetSpeed("9600"), -1);
  EXPECT_STREQ(dev_->ErrorText(), "TMoxa::SetSpeed - -3");
  EXPECT_EQ(dev_->SetFormat("E71"), -1);
  EXPECT_STREQ(dev_->ErrorText(), "TMoxa::SetFormat - -3");
  EXPECT_EQ(dev_->WaitTxEmpty(1000), 0);
}

TEST_F(TMoxaDevice, LineStatusBecomesTheInputLines) {
  dev_->SetLines(LINE_RTS);
  struct {
    int status;
    std::uint32_t lines;
  } cases[] = {
      {NSIO_S_CTS, LINE_RTS | LINE_CTS},
      {NSIO_S_DSR, LINE_RTS | LINE_DSR},
      {NSIO_S_RI, LINE_RTS | LINE_RI},
      {NSIO_S_DCD, LINE_RTS | LINE_DCD},
      {15, LINE_RTS | LINE_CTS | LINE_DSR | LINE_RI | LINE_DCD},
      {0, LINE_RTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.LineStatus(c.status);
    EXPECT_TRUE(WaitUntil([&] { return Lines(*dev_) == c.lines; })) << Lines(*dev_);
  }
  // A failing status call leaves the lines as they were, turn after turn.
  fake_.LineStatus(NSIO_S_CTS | NSIO_S_DCD);
  ASSERT_TRUE(WaitUntil([&] { return Lines(*dev_) == (LINE_RTS | LINE_CTS | LINE_DCD); }));
  fake_.LineStatus(NSIO_CLOSED);
  const int before = fake_.Count("lstatus");
  ASSERT_TRUE(WaitUntil([&] { return fake_.Count("lstatus") >= before + 3; }));
  EXPECT_EQ(Lines(*dev_), LINE_RTS | LINE_CTS | LINE_DCD);
}

}  // namespace
