// The D2XX calls the SPI device makes, with C linkage and plain C types. Our library over libftdi1
// and the simulated adapter of the tests both export exactly these; FTDI's own libftd2xx.so offers
// the same names. The device loads one of them at run time and resolves the names below.
#pragma once

#include <stdint.h>

typedef void* FT_HANDLE;
typedef uint32_t FT_STATUS;

#ifdef __cplusplus
extern "C" {
#endif

FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, uint32_t inSize, uint32_t outSize);
FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                      uint8_t errorEnable);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff);
FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode);
FT_STATUS FT_GetBitMode(FT_HANDLE handle, uint8_t* pins);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t toRead, uint32_t* returned);
FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t toWrite, uint32_t* written);
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t* rxBytes);

#ifdef __cplusplus
}

// Statuses; the device prints them as numbers, so they keep D2XX's values.
inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;

// FT_OpenEx: what arg is.
inline constexpr uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr uint32_t FT_OPEN_BY_DESCRIPTION = 2;

inline constexpr uint32_t FT_PURGE_RX = 1;
inline constexpr uint32_t FT_PURGE_TX = 2;

inline constexpr uint8_t FT_BITMODE_RESET = 0x00;
inline constexpr uint8_t FT_BITMODE_MPSSE = 0x02;

inline constexpr uint16_t FT_FLOW_NONE = 0x0000;
inline constexpr uint16_t FT_FLOW_RTS_CTS = 0x0100;
inline constexpr uint16_t FT_FLOW_DTR_DSR = 0x0200;
inline constexpr uint16_t FT_FLOW_XON_XOFF = 0x0400;

// The names the device resolves, in its order.
inline constexpr const char* kD2xxEntryPoints[] = {
    "FT_GetBitMode",
    "FT_Write",
    "FT_OpenEx",
    "FT_ResetDevice",
    "FT_GetQueueStatus",
    "FT_Read",
    "FT_SetUSBParameters",
    "FT_SetChars",
    "FT_SetTimeouts",
    "FT_SetLatencyTimer",
    "FT_SetFlowControl",
    "FT_SetBitMode",
    "FT_Close",
    "FT_Purge",
};

// "ftd2xx.dll" in the configuration: FTDI's own library on the loader's path first, then ours
// beside the executable (named so that it never shadows FTDI's).
inline constexpr const char* kFtdiD2xxLibrary = "libftd2xx.so";
inline constexpr const char* kOwnD2xxLibrary = "libqd2xx.so";
#endif
