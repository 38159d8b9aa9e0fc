// Our D2XX library, loaded by path as the SPI device loads it. No adapter can be attached here, so
// these cover what runs without one: opening fails with its status, and every call on a handle
// that is not open fails without touching anything. The same library over a stand-in for libftdi1
// shows what it leaves of the kernel's serial driver.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/d2xx/d2xx.h"

namespace {

struct Library {
  void* handle = nullptr;
  decltype(&FT_OpenEx) OpenEx = nullptr;
  decltype(&FT_Close) Close = nullptr;
  decltype(&FT_ResetDevice) ResetDevice = nullptr;
  decltype(&FT_Purge) Purge = nullptr;
  decltype(&FT_SetTimeouts) SetTimeouts = nullptr;
  decltype(&FT_SetLatencyTimer) SetLatencyTimer = nullptr;
  decltype(&FT_SetUSBParameters) SetUSBParameters = nullptr;
  decltype(&FT_SetChars) SetChars = nullptr;
  decltype(&FT_SetFlowControl) SetFlowControl = nullptr;
  decltype(&FT_SetBitMode) SetBitMode = nullptr;
  decltype(&FT_GetBitMode) GetBitMode = nullptr;
  decltype(&FT_Read) Read = nullptr;
  decltype(&FT_Write) Write = nullptr;
  decltype(&FT_GetQueueStatus) GetQueueStatus = nullptr;

  explicit Library(const char* path = QD2XX_LIBRARY) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    Get(OpenEx, "FT_OpenEx");
    Get(Close, "FT_Close");
    Get(ResetDevice, "FT_ResetDevice");
    Get(Purge, "FT_Purge");
    Get(SetTimeouts, "FT_SetTimeouts");
    Get(SetLatencyTimer, "FT_SetLatencyTimer");
    Get(SetUSBParameters, "FT_SetUSBParameters");
    Get(SetChars, "FT_SetChars");
    Get(SetFlowControl, "FT_SetFlowControl");
    Get(SetBitMode, "FT_SetBitMode");
    Get(GetBitMode, "FT_GetBitMode");
    Get(Read, "FT_Read");
    Get(Write, "FT_Write");
    Get(GetQueueStatus, "FT_GetQueueStatus");
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
  template <class F>
  void Get(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f) ++resolved;
  }
  int resolved = 0;
};

class D2xxLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lib_ = new Library; }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(lib_->handle, nullptr) << dlerror();
    ASSERT_EQ(lib_->resolved, 14);
  }

  static Library* lib_;
};
Library* D2xxLibrary::lib_ = nullptr;

TEST_F(D2xxLibrary, ExportsEveryCallTheDeviceResolves) {
  for (const char* name : kD2xxEntryPoints) EXPECT_NE(dlsym(lib_->handle, name), nullptr) << name;
}

TEST_F(D2xxLibrary, OpeningWithoutAnAdapterFails) {
  struct Case {
    const char* name;
    std::uint32_t flags;
  };
  for (const Case& c : {Case{"Quillon test: no such adapter", FT_OPEN_BY_DESCRIPTION},
                        Case{"QNOSUCH0", FT_OPEN_BY_SERIAL_NUMBER}}) {
    SCOPED_TRACE(c.name);
    FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1);
    const FT_STATUS status = lib_->OpenEx(const_cast<char*>(c.name), c.flags, &h);
    if (status == FT_DEVICE_NOT_OPENED) GTEST_SKIP() << "an FTDI adapter here cannot be read";
    EXPECT_EQ(status, FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(D2xxLibrary, OpeningRefusesMissingArguments) {
  FT_HANDLE h = nullptr;
  char name[] = "Quillon SPI";
  EXPECT_EQ(lib_->OpenEx(name, FT_OPEN_BY_DESCRIPTION, nullptr), FT_INVALID_PARAMETER);
  EXPECT_EQ(lib_->OpenEx(nullptr, FT_OPEN_BY_DESCRIPTION, &h), FT_INVALID_PARAMETER);
  EXPECT_EQ(lib_->OpenEx(name, 4, &h), FT_INVALID_PARAMETER) << "open by location";
}

// Null, a pointer into this test's stack, and a handle number of the kind the library gives out.
TEST_F(D2xxLibrary, EveryCallOnABadHandleFails) {
  int local = 0;
  for (FT_HANDLE bad :
       {FT_HANDLE{nullptr}, FT_HANDLE{&local}, reinterpret_cast<FT_HANDLE>(0xD2000001)}) {
    SCOPED_TRACE(testing::Message() << bad);
    std::uint8_t buffer[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    std::uint32_t n = 77;
    std::uint8_t pins = 0x5A;
    const Library& l = *lib_;
    EXPECT_EQ(l.Close(bad), FT_INVALID_HANDLE);
    EXPECT_EQ(l.ResetDevice(bad), FT_INVALID_HANDLE);
    EXPECT_EQ(l.Purge(bad, FT_PURGE_RX | FT_PURGE_TX), FT_INVALID_HANDLE);
    EXPECT_EQ(l.SetTimeouts(bad, 0, 5000), FT_INVALID_HANDLE);
    EXPECT_EQ(l.SetLatencyTimer(bad, 1), FT_INVALID_HANDLE);
    EXPECT_EQ(l.SetUSBParameters(bad, 16384, 16384), FT_INVALID_HANDLE);
    EXPECT_EQ(l.SetChars(bad, 0, 0, 0, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(l.SetFlowControl(bad, FT_FLOW_NONE, 0, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(l.SetBitMode(bad, 0, FT_BITMODE_MPSSE), FT_INVALID_HANDLE);
    EXPECT_EQ(l.GetBitMode(bad, &pins), FT_INVALID_HANDLE);
    EXPECT_EQ(l.Read(bad, buffer, sizeof buffer, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(l.Write(bad, buffer, sizeof buffer, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(l.GetQueueStatus(bad, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(l.GetQueueStatus(bad, nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(pins, 0x5A);
    EXPECT_EQ(buffer[0], 0xA5);
  }
}

// The kernel's serial driver makes way for the library while the adapter is open, and has the
// adapter back once it is closed: its ttyUSB returns without replugging.
TEST(D2xxOverLibftdi, TheKernelsSerialDriverComesBackOnClose) {
  Library lib(QD2XX_FAKEUSB_LIBRARY);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto reset = reinterpret_cast<void (*)()>(dlsym(lib.handle, "FakeUsb_Reset"));
  auto attached = reinterpret_cast<int (*)()>(dlsym(lib.handle, "FakeUsb_DriverAttached"));
  auto opened = reinterpret_cast<int (*)()>(dlsym(lib.handle, "FakeUsb_Opened"));
  ASSERT_TRUE(reset && attached && opened);
  reset();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FT_HANDLE h = nullptr;
    char name[] = "Quillon SPI";
    ASSERT_EQ(lib.OpenEx(name, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(opened(), 1);
    EXPECT_EQ(attached(), 0);
    EXPECT_EQ(lib.Close(h), FT_OK);
    EXPECT_EQ(opened(), 0);
    EXPECT_EQ(attached(), 1);
  }
}

}  // namespace
