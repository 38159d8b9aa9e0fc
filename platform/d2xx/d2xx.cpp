// D2XX over libftdi1. A handle is one opened interface of an FTDI chip; every call looks its
// handle up among the open ones first, so a stale or made-up handle fails instead of crashing.
#include "platform/d2xx/d2xx.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Only the D2XX calls leave the library.
#define D2XX_EXPORT __attribute__((visibility("default")))

namespace {

// libusb treats 0 as "wait forever"; a write that never completes must not hang the caller.
constexpr int kDefaultWriteTimeoutMs = 5000;
// Bytes taken from the chip and not yet read; beyond this the chip keeps them, as a driver
// buffer would.
constexpr std::size_t kMaxBuffered = 65536;

struct FtdiFree {
  void operator()(ftdi_context* ftdi) const { ftdi_free(ftdi); }
};
using FtdiPtr = std::unique_ptr<ftdi_context, FtdiFree>;

struct Adapter {
  std::mutex mutex;
  FtdiPtr ftdi;  // null once closed
  std::vector<std::uint8_t> rx;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(16384);
  std::uint32_t readTimeoutMs = 0;

  ~Adapter() { Close(); }
  void Close() {
    if (ftdi) ftdi_usb_close(ftdi.get());
    ftdi.reset();
  }
};

// Handles are numbers that are never reused, so a stale one cannot reach a later adapter.
struct Registry {
  std::mutex mutex;
  std::uintptr_t last = 0xD2000000;
  std::unordered_map<FT_HANDLE, std::shared_ptr<Adapter>> open;
};

Registry& Handles() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Adapter> Find(FT_HANDLE handle) {
  Registry& r = Handles();
  std::lock_guard lock(r.mutex);
  const auto it = r.open.find(handle);
  return it == r.open.end() ? nullptr : it->second;
}

// Runs f on the open adapter behind handle, under its lock; nothing thrown leaves the library.
template <class F>
FT_STATUS WithAdapter(FT_HANDLE handle, F&& f) {
  try {
    const std::shared_ptr<Adapter> adapter = Find(handle);
    if (!adapter) return FT_INVALID_HANDLE;
    std::lock_guard lock(adapter->mutex);
    if (!adapter->ftdi) return FT_INVALID_HANDLE;  // closed by another thread meanwhile
    return f(*adapter);
  } catch (...) {
    return FT_INSUFFICIENT_RESOURCES;
  }
}

FT_STATUS Result(int ftdiResult) {
  return ftdiResult < 0 ? FT_IO_ERROR : FT_OK;
}

// One USB read into the buffer: the chip answers at once with what it holds, or with its status
// bytes alone once the latency timer has run out. Returns the bytes taken, or < 0.
int Pull(Adapter& a) {
  if (a.rx.size() >= kMaxBuffered) return 0;
  const int want = static_cast<int>(std::min(a.chunk.size(), kMaxBuffered - a.rx.size()));
  const int n = ftdi_read_data(a.ftdi.get(), a.chunk.data(), want);
  if (n > 0) a.rx.insert(a.rx.end(), a.chunk.begin(), a.chunk.begin() + n);
  return n;
}

std::uint32_t Take(Adapter& a, std::uint8_t* out, std::uint32_t most) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(most, a.rx.size()));
  std::copy_n(a.rx.begin(), n, out);
  a.rx.erase(a.rx.begin(), a.rx.begin() + n);
  return n;
}

// The names D2XX gives one interface: a chip with several interfaces shows each as its own
// device, with " A", " B" ... after the product string and "A", "B" ... after the serial number.
// The bare product string or serial number also selects interface A, as lsusb shows them.
int MatchingInterface(const std::string& wanted, std::uint32_t flags, const std::string& product,
                      const std::string& serial, int interfaces) {
  const bool bySerial = flags == FT_OPEN_BY_SERIAL_NUMBER;
  const std::string& base = bySerial ? serial : product;
  if (base.empty()) return -1;
  if (wanted == base) return 0;
  for (int i = 0; interfaces > 1 && i < interfaces && i < 4; ++i) {
    const char letter = static_cast<char>('A' + i);
    if (wanted == (bySerial ? base + letter : base + ' ' + letter)) return i;
  }
  return -1;
}

int InterfaceCount(libusb_device* dev) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(dev, 0, &config) < 0 || !config) return 1;
  const int n = config->bNumInterfaces;
  libusb_free_config_descriptor(config);
  return std::max(n, 1);
}

struct DeviceList {
  ftdi_device_list* head = nullptr;
  ~DeviceList() { ftdi_list_free(&head); }
};

FT_STATUS Open(const std::string& wanted, std::uint32_t flags, FT_HANDLE* handle) {
  // ftdi_new also starts libusb; where that fails there is no USB and so no adapter.
  FtdiPtr ftdi(ftdi_new());
  if (!ftdi) return FT_DEVICE_NOT_FOUND;
  DeviceList list;
  if (ftdi_usb_find_all(ftdi.get(), &list.head, 0, 0) < 0) return FT_DEVICE_NOT_FOUND;

  bool unreadable = false;
  for (ftdi_device_list* d = list.head; d; d = d->next) {
    char product[128] = {};
    char serial[128] = {};
    if (ftdi_usb_get_strings(ftdi.get(), d->dev, nullptr, 0, product, sizeof product, serial,
                             sizeof serial) < 0) {
      unreadable = true;  // typically no permission on the USB device node
      continue;
    }
    const int which = MatchingInterface(wanted, flags, product, serial, InterfaceCount(d->dev));
    if (which < 0) continue;
    // The kernel's serial driver gives the interface up while it is open and gets it back when
    // it is closed, so that the adapter's ttyUSB returns without replugging.
    ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_set_interface(ftdi.get(), static_cast<ftdi_interface>(INTERFACE_A + which)) < 0 ||
        ftdi_usb_open_dev(ftdi.get(), d->dev) < 0)
      return FT_DEVICE_NOT_OPENED;
    auto adapter = std::make_shared<Adapter>();
    adapter->ftdi = std::move(ftdi);
    Registry& r = Handles();
    std::lock_guard lock(r.mutex);
    *handle = reinterpret_cast<FT_HANDLE>(++r.last);
    r.open.emplace(*handle, std::move(adapter));
    return FT_OK;
  }
  // An adapter we could not even ask for its names may be the one wanted.
  return unreadable ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
}

}  // namespace

D2XX_EXPORT FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
  if (!handle) return FT_INVALID_PARAMETER;
  *handle = nullptr;
  if (!arg || (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION))
    return FT_INVALID_PARAMETER;
  try {
    return Open(static_cast<const char*>(arg), flags, handle);
  } catch (...) {
    return FT_INSUFFICIENT_RESOURCES;
  }
}

D2XX_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
  std::shared_ptr<Adapter> adapter;
  {
    Registry& r = Handles();
    std::lock_guard lock(r.mutex);
    const auto it = r.open.find(handle);
    if (it == r.open.end()) return FT_INVALID_HANDLE;
    adapter = std::move(it->second);
    r.open.erase(it);
  }
  std::lock_guard lock(adapter->mutex);
  adapter->Close();
  return FT_OK;
}

D2XX_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  return WithAdapter(handle, [](Adapter& a) {
    a.rx.clear();
    return Result(ftdi_usb_reset(a.ftdi.get()));
  });
}

D2XX_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
  return WithAdapter(handle, [mask](Adapter& a) {
    if (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) return FT_INVALID_PARAMETER;
    if (mask & FT_PURGE_RX) a.rx.clear();
    switch (mask) {
      case FT_PURGE_RX:
        return Result(ftdi_tciflush(a.ftdi.get()));
      case FT_PURGE_TX:
        return Result(ftdi_tcoflush(a.ftdi.get()));
      case FT_PURGE_RX | FT_PURGE_TX:
        return Result(ftdi_tcioflush(a.ftdi.get()));
      default:
        return FT_OK;
    }
  });
}

D2XX_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) {
  return WithAdapter(handle, [=](Adapter& a) {
    a.readTimeoutMs = readMs;
    a.ftdi->usb_write_timeout = writeMs == 0
                                    ? kDefaultWriteTimeoutMs
                                    : static_cast<int>(std::min<uint32_t>(writeMs, INT_MAX));
    return FT_OK;
  });
}

D2XX_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
  return WithAdapter(handle, [ms](Adapter& a) {
    if (ms == 0) return FT_INVALID_PARAMETER;  // the chip's timer runs from 1 to 255 ms
    return Result(ftdi_set_latency_timer(a.ftdi.get(), ms));
  });
}

D2XX_EXPORT FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, uint32_t inSize, uint32_t outSize) {
  return WithAdapter(handle, [=](Adapter& a) {
    ftdi_context* ftdi = a.ftdi.get();
    if (inSize != 0) {
      // A new read chunk size drops what libftdi still buffers: take it first.
      if (ftdi->readbuffer_remaining > 0) {
        const int n = ftdi_read_data(
            ftdi, a.chunk.data(),
            static_cast<int>(std::min<std::size_t>(ftdi->readbuffer_remaining, a.chunk.size())));
        if (n > 0) a.rx.insert(a.rx.end(), a.chunk.begin(), a.chunk.begin() + n);
      }
      if (ftdi_read_data_set_chunksize(ftdi, inSize) < 0) return FT_IO_ERROR;
    }
    if (outSize != 0 && ftdi_write_data_set_chunksize(ftdi, outSize) < 0) return FT_IO_ERROR;
    return FT_OK;
  });
}

D2XX_EXPORT FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t eventChar, uint8_t eventEnable,
                                  uint8_t errorChar, uint8_t errorEnable) {
  return WithAdapter(handle, [=](Adapter& a) {
    if (ftdi_set_event_char(a.ftdi.get(), eventChar, eventEnable) < 0) return FT_IO_ERROR;
    return Result(ftdi_set_error_char(a.ftdi.get(), errorChar, errorEnable));
  });
}

D2XX_EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon,
                                        uint8_t xoff) {
  return WithAdapter(handle, [=](Adapter& a) {
    switch (flow) {
      case FT_FLOW_NONE:
        return Result(ftdi_setflowctrl(a.ftdi.get(), SIO_DISABLE_FLOW_CTRL));
      case FT_FLOW_RTS_CTS:
        return Result(ftdi_setflowctrl(a.ftdi.get(), SIO_RTS_CTS_HS));
      case FT_FLOW_DTR_DSR:
        return Result(ftdi_setflowctrl(a.ftdi.get(), SIO_DTR_DSR_HS));
      case FT_FLOW_XON_XOFF:
        return Result(ftdi_setflowctrl_xonxoff(a.ftdi.get(), xon, xoff));
      default:
        return FT_INVALID_PARAMETER;
    }
  });
}

D2XX_EXPORT FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode) {
  return WithAdapter(
      handle, [=](Adapter& a) { return Result(ftdi_set_bitmode(a.ftdi.get(), mask, mode)); });
}

D2XX_EXPORT FT_STATUS FT_GetBitMode(FT_HANDLE handle, uint8_t* pins) {
  return WithAdapter(handle, [=](Adapter& a) {
    if (!pins) return FT_INVALID_PARAMETER;
    return Result(ftdi_read_pins(a.ftdi.get(), pins));
  });
}

D2XX_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t toRead, uint32_t* returned) {
  return WithAdapter(handle, [=](Adapter& a) {
    if (!returned || (!buffer && toRead > 0)) return FT_INVALID_PARAMETER;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t got = Take(a, out, toRead);
    // The read timeout bounds the wait for the rest; 0 makes one attempt and returns.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(a.readTimeoutMs);
    while (got < toRead) {
      const int n = Pull(a);
      if (n < 0) {
        *returned = got;
        return FT_IO_ERROR;
      }
      got += Take(a, out + got, toRead - got);
      if (n == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    *returned = got;
    return FT_OK;
  });
}

D2XX_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t toWrite,
                               uint32_t* written) {
  return WithAdapter(handle, [=](Adapter& a) {
    if (!written || (!buffer && toWrite > 0)) return FT_INVALID_PARAMETER;
    *written = 0;
    const int n = ftdi_write_data(a.ftdi.get(), static_cast<const std::uint8_t*>(buffer),
                                  static_cast<int>(std::min<uint32_t>(toWrite, INT_MAX)));
    if (n < 0) return FT_IO_ERROR;
    *written = static_cast<uint32_t>(n);
    return FT_OK;
  });
}

D2XX_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t* rxBytes) {
  return WithAdapter(handle, [=](Adapter& a) {
    if (!rxBytes) return FT_INVALID_PARAMETER;
    if (Pull(a) < 0) return FT_IO_ERROR;
    *rxBytes = static_cast<uint32_t>(a.rx.size());
    return FT_OK;
  });
}
