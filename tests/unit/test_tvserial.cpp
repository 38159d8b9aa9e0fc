// The virtual serial device against a stand-in library: the failure texts of construction and
// what the device makes of each port event.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/library.h"
#include "src/tvserial.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;

namespace {

// The test's own hold on the stand-in, to script it; the device loads the same instance.
class Fake {
 public:
  Fake() {
    lib_.Load(FAKE_VSPC);
    lib_.Resolve("FakeVspcScript", script_);
    lib_.Resolve("FakeVspcCalls", calls_);
    lib_.Resolve("FakeVspcEvent", event_);
  }
  bool Ok() const { return script_ && calls_ && event_; }
  void Script(int init, int create, int attach, bool report = true, bool eventInDetach = false) {
    script_(init, create, attach, report, eventInDetach);
  }
  int Calls(const char* name) { return calls_(name); }
  int Event(int event, int value) { return event_(event, value); }

 private:
  platform::Library lib_;
  void (*script_)(int, int, int, int, int) = nullptr;
  int (*calls_)(const char*) = nullptr;
  int (*event_)(int, int) = nullptr;
};

TEST(TVSerialConstruction, LibraryFailuresGiveTheirTexts) {
  TempDir dir;
  dir.Write("notalibrary.so", "plain text\n");
  struct {
    std::string library;
    const char* text;
  } cases[] = {
      {dir.File("missing.dll"), "TVSerial::TVSerial - Can not open DllFileName"},
      {dir.File("notalibrary.so"), "TVSerial::TVSerial - Can not load DllFileName"},
      {FAKE_VSPC_INCOMPLETE, "TVSerial::TVSerial - Can not import function from dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    TVSerial dev(c.library.c_str(), "COM12", 1);
    EXPECT_FALSE(dev.Inited());
    EXPECT_STREQ(dev.ErrorText(), c.text);
  }
}

TEST(TVSerialConstruction, LibraryCodesDecideWhetherItGoesOn) {
  Fake fake;
  ASSERT_TRUE(fake.Ok());
  struct {
    const char* what;
    int init, create, attach;
    bool inited;
    const char* text;
    int closes, creates, removes;
  } cases[] = {
      {"interface already up", 3, 0, 0, true, "", 0, 1, 0},
      {"interface fails", 7, 0, 0, false,
       "TVSerial::TVSerial - FtVspcApiInit fails - ErrorCode: 7 - fake message 7", 1, 0, 0},
      {"port already there", 0, 100, 0, true, "", 0, 1, 0},
      {"port fails", 0, 5, 0, false,
       "TVSerial::TVSerial - FtVspcCreatePort fails - ErrorCode: 5 - fake message 5", 0, 1, 0},
      {"attach fails", 0, 0, 9, false,
       "TVSerial::TVSerial - FtVspcAttach fails - ErrorCode: 9 - fake message 9", 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Script(c.init, c.create, c.attach);
    {
      TVSerial dev(FAKE_VSPC, "COM12", 1);
      EXPECT_EQ(dev.Inited(), c.inited);
      EXPECT_STREQ(dev.ErrorText(), c.text);
      EXPECT_EQ(dev.PortNumber(), 12);
      EXPECT_EQ(fake.Calls("FtVspcApiClose"), c.closes);
      EXPECT_EQ(fake.Calls("FtVspcCreatePortA"), c.creates);
      EXPECT_EQ(fake.Calls("FtVspcRemovePortA"), c.removes);
    }
    // Only what was attached is detached, and the interface stays up unless asked.
    EXPECT_EQ(fake.Calls("FtVspcDetach"), c.inited ? 1 : 0);
    EXPECT_EQ(fake.Calls("FtVspcApiClose"), c.closes);
  }
}

TEST(TVSerialConstruction, GivesUpOnAPortTheLibraryNeverReports) {
  Fake fake;
  ASSERT_TRUE(fake.Ok());
  fake.Script(0, 0, 0, /*report=*/false);
  TVSerial dev(FAKE_VSPC, "COM13", 1);
  EXPECT_FALSE(dev.Inited());
  EXPECT_STREQ(dev.ErrorText(), "TVSerial::TVSerial - Port not reported by the library");
  EXPECT_EQ(VSerialPortState(13)->load(), -1);
}

TEST(TVSerialConstruction, PortNumbers) {
  struct {
    const char* name;
    int number;
  } cases[] = {{"COM12", 12},     {"COM7x", 7}, {"/tmp/ports/COM10", 10},
               {"/dev/ttyV3", 3}, {"modem", 0}, {"COM", 0}};
  for (const auto& c : cases) EXPECT_EQ(FtVspcPortNumber(c.name), c.number) << c.name;
  EXPECT_EQ(VSerialPortState(kVSerialPortStates), nullptr);
}

class TVSerialEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok());
    fake_.Script(0, 0, 0);
    dev_ = std::make_unique<TVSerial>(FAKE_VSPC, "COM12", 1);
    ASSERT_TRUE(dev_->Inited()) << dev_->ErrorText();
    EXPECT_EQ(VSerialPortState(12)->load(), 1);
  }
  std::string Speed() {
    char text[64];
    dev_->GetSpeed(text);
    return text;
  }
  std::uint32_t Lines() {
    std::uint32_t lines = 0;
    dev_->GetLines(&lines);
    return lines;
  }

  Fake fake_;
  std::unique_ptr<TVSerial> dev_;
};

TEST_F(TVSerialEvents, BaudRateSetsSpeedAndChunk) {
  EXPECT_EQ(Speed(), "115200");
  EXPECT_EQ(dev_->PortState().TxChunk, 1024);
  struct {
    int baud;
    int chunk;
  } cases[] = {{9600, 7}, {300, 5}, {115200, 92}, {921600, 737}, {0x7FFFFFFF, 1717986}};
  for (const auto& c : cases) {
    fake_.Event(FTVSPC_PORT_BAUDRATE, c.baud);
    EXPECT_EQ(Speed(), std::to_string(c.baud));
    EXPECT_EQ(dev_->PortState().TxChunk, c.chunk) << c.baud;
  }
}

TEST_F(TVSerialEvents, HandshakeEventsSetTheFlowMode) {
  EXPECT_EQ(dev_->PortState().FlowMode, '\0');
  struct {
    int event, value;
    char flow;
  } steps[] = {
      {FTVSPC_PORT_HANDSHAKE, 0x08, '\0'},  // RTS/CTS half-way: not decided yet
      {FTVSPC_PORT_FLOWREPLACE, 0x80, 'H'},
      {FTVSPC_PORT_HANDSHAKE, 0x00, 'H'},  // another mix leaves it
      {FTVSPC_PORT_FLOWREPLACE, 0x00, 'N'},
      {FTVSPC_PORT_FLOWREPLACE, 0x40, 'N'},  // RTS held on, no handshake: still unchanged
  };
  for (const auto& s : steps) {
    fake_.Event(s.event, s.value);
    EXPECT_EQ(dev_->PortState().FlowMode, s.flow) << s.event << " " << s.value;
  }
}

TEST_F(TVSerialEvents, OpenDropsOnlyWhatWasMeantForThePreviousApplication) {
  TBufferBlock& b = *dev_->Buffer();
  EXPECT_EQ(dev_->SetLines(LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI), 0);
  EXPECT_EQ(dev_->SetLines(LINE_RTS | LINE_DTR), 0);  // the application's lines are not ours
  EXPECT_EQ(Lines(), LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI);
  {
    std::lock_guard lock(dev_->Lock());
    b.Tx().Put("old", 3);
    b.Rx().Put("older", 5);
  }
  fake_.Event(FTVSPC_PORT_OPENED, 0);
  EXPECT_TRUE(dev_->IsOpen());
  EXPECT_EQ(Lines(), LINE_RTS | LINE_DTR);
  {
    // What was meant for the previous application is gone; what it wrote still goes on.
    std::lock_guard lock(dev_->Lock());
    EXPECT_EQ(b.Tx().Count(), 0);
    EXPECT_EQ(b.Rx().Count(), 5);
  }
  fake_.Event(FTVSPC_PORT_DTR, 0);
  EXPECT_EQ(Lines(), LINE_RTS);
  fake_.Event(FTVSPC_PORT_RTS, 0);
  fake_.Event(FTVSPC_PORT_DTR, 1);
  EXPECT_EQ(Lines(), LINE_DTR);
  fake_.Event(FTVSPC_PORT_CLOSED, 0);
  EXPECT_FALSE(dev_->IsOpen());
}

TEST_F(TVSerialEvents, ClosesTheInterfaceOnlyWhenAsked) {
  dev_.reset();
  EXPECT_EQ(fake_.Calls("FtVspcApiClose"), 0);
  fake_.Script(0, 0, 0);
  dev_ = std::make_unique<TVSerial>(FAKE_VSPC, "COM12", 1);
  EXPECT_EQ(dev_->SetCloseApi(true), 0);
  dev_.reset();
  EXPECT_EQ(fake_.Calls("FtVspcApiClose"), 1);
}

// Until FtVspcDetach returns, the library may still call back: the record must outlive it
// (the sanitizer build shows a use after free otherwise).
TEST_F(TVSerialEvents, EventDuringDetachFindsTheRecordAlive) {
  fake_.Script(0, 0, 0, true, /*eventInDetach=*/true);
  dev_.reset();
  EXPECT_EQ(fake_.Calls("FtVspcDetach"), 1);
}

}  // namespace
