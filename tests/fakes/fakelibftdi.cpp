// A stand-in for libftdi1 under our D2XX library, for what no test here can see on a real
// adapter: one FTDI adapter "Quillon SPI" with one interface, on which the kernel's serial driver
// sits until it is detached. Opening detaches it, as libftdi does in every mode but
// DONT_DETACH_SIO_MODULE; closing gives it back only in AUTO_DETACH_REATACH_SIO_MODULE, where
// libusb re-attaches the driver when the interface is released. Every other call succeeds and
// moves nothing.
#include <ftdi.h>
#include <libusb.h>

#include <cstring>
#include <mutex>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mutex;
bool driver_attached = true;
int opened = 0;
char device_token;  // the one device's identity

libusb_device* Device() {
  return reinterpret_cast<libusb_device*>(&device_token);
}

void Copy(char* to, int size, const char* text) {
  if (!to || size <= 0) return;
  std::strncpy(to, text, static_cast<std::size_t>(size) - 1);
  to[size - 1] = '\0';
}

}  // namespace

// The control interface
FAKE_EXPORT void FakeUsb_Reset() {
  std::lock_guard lock(mutex);
  driver_attached = true;
  opened = 0;
}
FAKE_EXPORT int FakeUsb_DriverAttached() {
  std::lock_guard lock(mutex);
  return driver_attached ? 1 : 0;
}
FAKE_EXPORT int FakeUsb_Opened() {
  std::lock_guard lock(mutex);
  return opened;
}

// libftdi1 and libusb as the D2XX library calls them
FAKE_EXPORT ftdi_context* ftdi_new(void) {
  auto* ftdi = new ftdi_context();
  ftdi->module_detach_mode = AUTO_DETACH_SIO_MODULE;  // libftdi's default
  ftdi->usb_write_timeout = 5000;
  return ftdi;
}
FAKE_EXPORT void ftdi_free(ftdi_context* ftdi) {
  delete ftdi;
}
FAKE_EXPORT int ftdi_usb_find_all(ftdi_context*, ftdi_device_list** devlist, int, int) {
  *devlist = new ftdi_device_list{nullptr, Device()};
  return 1;
}
FAKE_EXPORT void ftdi_list_free(ftdi_device_list** devlist) {
  while (devlist && *devlist) {
    ftdi_device_list* next = (*devlist)->next;
    delete *devlist;
    *devlist = next;
  }
}
FAKE_EXPORT int ftdi_usb_get_strings(ftdi_context*, libusb_device*, char* manufacturer,
                                     int mnfLength, char* description, int descLength, char* serial,
                                     int serialLength) {
  Copy(manufacturer, mnfLength, "FTDI");
  Copy(description, descLength, "Quillon SPI");
  Copy(serial, serialLength, "QSPI0001");
  return 0;
}
FAKE_EXPORT int libusb_get_config_descriptor(libusb_device*, uint8_t,
                                             libusb_config_descriptor** config) {
  *config = new libusb_config_descriptor();
  (*config)->bNumInterfaces = 1;
  return 0;
}
FAKE_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  delete config;
}
FAKE_EXPORT int ftdi_set_interface(ftdi_context*, ftdi_interface) {
  return 0;
}
FAKE_EXPORT int ftdi_usb_open_dev(ftdi_context* ftdi, libusb_device* dev) {
  if (dev != Device()) return -1;
  std::lock_guard lock(mutex);
  if (ftdi->module_detach_mode != DONT_DETACH_SIO_MODULE) driver_attached = false;
  ++opened;
  return 0;
}
FAKE_EXPORT int ftdi_usb_close(ftdi_context* ftdi) {
  std::lock_guard lock(mutex);
  if (ftdi->module_detach_mode == AUTO_DETACH_REATACH_SIO_MODULE) driver_attached = true;
  --opened;
  return 0;
}
FAKE_EXPORT int ftdi_usb_reset(ftdi_context*) {
  return 0;
}
FAKE_EXPORT int ftdi_tciflush(ftdi_context*) {
  return 0;
}
FAKE_EXPORT int ftdi_tcoflush(ftdi_context*) {
  return 0;
}
FAKE_EXPORT int ftdi_tcioflush(ftdi_context*) {
  return 0;
}
FAKE_EXPORT int ftdi_set_latency_timer(ftdi_context*, unsigned char) {
  return 0;
}
FAKE_EXPORT int ftdi_read_data(ftdi_context*, unsigned char*, int) {
  return 0;
}
FAKE_EXPORT int ftdi_read_data_set_chunksize(ftdi_context*, unsigned int) {
  return 0;
}
FAKE_EXPORT int ftdi_write_data_set_chunksize(ftdi_context*, unsigned int) {
  return 0;
}
FAKE_EXPORT int ftdi_set_event_char(ftdi_context*, unsigned char, unsigned char) {
  return 0;
}
FAKE_EXPORT int ftdi_set_error_char(ftdi_context*, unsigned char, unsigned char) {
  return 0;
}
FAKE_EXPORT int ftdi_setflowctrl(ftdi_context*, int) {
  return 0;
}
FAKE_EXPORT int ftdi_setflowctrl_xonxoff(ftdi_context*, unsigned char, unsigned char) {
  return 0;
}
FAKE_EXPORT int ftdi_set_bitmode(ftdi_context*, unsigned char, unsigned char) {
  return 0;
}
FAKE_EXPORT int ftdi_read_pins(ftdi_context*, unsigned char* pins) {
  *pins = 0;
  return 0;
}
FAKE_EXPORT int ftdi_write_data(ftdi_context*, const unsigned char*, int size) {
  return size;
}
