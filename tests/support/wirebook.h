// The wire book: frames as they travel on the link, octet for octet, written out by hand next to
// what they mean. They are not made by the frame builder under test, so a fault that both ends of
// the codec would share (what the FCS covers, the length octets, the C/R bit) cannot pass the
// engine, simulator, capture and parser tests that expect them.
//
// How the octets were worked out, for whoever adds a page:
//   address  DLCI << 2 | C/R << 1 | EA. C/R is 1 on our commands and data and on the module's
//            responses, 0 on our responses and the module's commands and data.
//   control  SABM 0x2F, UA 0x63, DM 0x0F, DISC 0x43, UIH 0xEF, UI 0x03; P/F adds 0x10.
//   length   n << 1 | 1 up to 127; beyond, (n & 0x7F) << 1 then n >> 7.
//   FCS      CRC-8, x^8 + x^2 + x + 1 taken bit-reversed (0xE0), register first 0xFF, over the
//            address, control and length octets (and the information too, except in UIH
//            frames), sent as 0xFF minus the register.
//   messages on DLC 0 type octet (MSC 0xE0, Test 0x20, FCoff 0x60, FCon 0xA0, CLD 0xC0) | C/R << 1
//   |
//            EA, C/R 1 for a command; then a length octet; an MSC's DLCI octet DLCI << 2 | 0x03
//            and its V.24 octet EA 0x01, FC 0x02, RTC 0x04, RTR 0x08, DV 0x80.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support::wire {

using Bytes = std::vector<std::uint8_t>;

// Ours (the program is the initiator).
inline const Bytes kSabm0 = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};
inline const Bytes kSabm1 = {0xF9, 0x07, 0x3F, 0x01, 0xDE, 0xF9};
inline const Bytes kDisc0 = {0xF9, 0x03, 0x53, 0x01, 0xFD, 0xF9};
inline const Bytes kDisc1 = {0xF9, 0x07, 0x53, 0x01, 0x3F, 0xF9};
// MSC for DLC 1 with RTC and RTR: the lines we send once the DLC is open.
inline const Bytes kMscOurLinesDlc1 = {0xF9, 0x03, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x0D, 0xFB, 0xF9};
// Our answer to the module's MSC for DLC 1 with RTC, RTR and DV (kMscModuleGrantsDlc1).
inline const Bytes kMscAnswerGrantDlc1 = {0xF9, 0x03, 0xEF, 0x09, 0xE1,
                                          0x05, 0x07, 0x8D, 0xFB, 0xF9};
// "AT\r" on DLC 1.
inline const Bytes kUihAtDlc1 = {0xF9, 0x07, 0xEF, 0x07, 0x41, 0x54, 0x0D, 0xD3, 0xF9};
// The same in a UI frame: the FCS covers the information too.
inline const Bytes kUiAtDlc1 = {0xF9, 0x07, 0x03, 0x07, 0x41, 0x54, 0x0D, 0x44, 0xF9};
// Test command with the five octets "TestF".
inline const Bytes kTest = {0xF9, 0x03, 0xEF, 0x0F, 0x23, 0x0B, 0x54,
                            0x65, 0x73, 0x74, 0x46, 0x1F, 0xF9};
// Multiplexer close-down.
inline const Bytes kCld = {0xF9, 0x03, 0xEF, 0x05, 0xC3, 0x01, 0xF2, 0xF9};
// Our answers to the module's own SABM and DISC on DLC 1 (UA) and to one on an unused DLC 3 (DM).
inline const Bytes kUaAnswerDlc1 = {0xF9, 0x05, 0x73, 0x01, 0x74, 0xF9};
inline const Bytes kDmAnswerDlc3 = {0xF9, 0x0D, 0x1F, 0x01, 0xD0, 0xF9};
// 200 octets "x" on DLC 2: two length octets, and an FCS over the header alone.
inline Bytes UihTwoHundredXDlc2() {
  Bytes f = {0xF9, 0x0B, 0xEF, 0x90, 0x01};
  f.insert(f.end(), 200, 'x');
  f.insert(f.end(), {0xB5, 0xF9});
  return f;
}

// The module's.
inline const Bytes kUa0 = {0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9};
inline const Bytes kUa1 = {0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9};
inline const Bytes kDm2 = {0xF9, 0x0B, 0x1F, 0x01, 0x73, 0xF9};
// MSC for DLC 1 with RTC, RTR and DV: the module grants data.
inline const Bytes kMscModuleGrantsDlc1 = {0xF9, 0x01, 0xEF, 0x09, 0xE3,
                                           0x05, 0x07, 0x8D, 0x9A, 0xF9};
// The module's answer to kMscOurLinesDlc1.
inline const Bytes kMscModuleAnswerDlc1 = {0xF9, 0x01, 0xEF, 0x09, 0xE1,
                                           0x05, 0x07, 0x0D, 0x9A, 0xF9};
// "\r\nOK\r\n" on DLC 1.
inline const Bytes kUihOkDlc1 = {0xF9, 0x05, 0xEF, 0x0D, 0x0D, 0x0A,
                                 0x4F, 0x4B, 0x0D, 0x0A, 0x5F, 0xF9};
inline const Bytes kTestAnswer = {0xF9, 0x01, 0xEF, 0x0F, 0x21, 0x0B, 0x54,
                                  0x65, 0x73, 0x74, 0x46, 0x7E, 0xF9};
inline const Bytes kCldAnswer = {0xF9, 0x01, 0xEF, 0x05, 0xC1, 0x01, 0x93, 0xF9};
inline const Bytes kFcoff = {0xF9, 0x01, 0xEF, 0x05, 0x63, 0x01, 0x93, 0xF9};
inline const Bytes kFcon = {0xF9, 0x01, 0xEF, 0x05, 0xA3, 0x01, 0x93, 0xF9};
// The module's own SABM and DISC of DLC 1.
inline const Bytes kModuleSabm1 = {0xF9, 0x05, 0x3F, 0x01, 0xBF, 0xF9};
inline const Bytes kModuleDisc1 = {0xF9, 0x05, 0x53, 0x01, 0x5E, 0xF9};

// A page of the book: the frame, and what it means in the terms of the codec.
struct Page {
  const char* name;
  const Bytes& octets;
  int dlc;
  std::uint8_t control;  // with P/F
  bool cr;
  std::string info;
};

inline const std::vector<Page>& Book() {
  static const std::vector<Page> book = {
      {"SABM 0", kSabm0, 0, 0x3F, true, ""},
      {"SABM 1", kSabm1, 1, 0x3F, true, ""},
      {"DISC 0", kDisc0, 0, 0x53, true, ""},
      {"DISC 1", kDisc1, 1, 0x53, true, ""},
      {"our MSC 1", kMscOurLinesDlc1, 0, 0xEF, true, "\xE3\x05\x07\x0D"},
      {"our MSC answer 1", kMscAnswerGrantDlc1, 0, 0xEF, true, "\xE1\x05\x07\x8D"},
      {"UIH AT 1", kUihAtDlc1, 1, 0xEF, true, "AT\r"},
      {"UI AT 1", kUiAtDlc1, 1, 0x03, true, "AT\r"},
      {"Test", kTest, 0, 0xEF, true, "\x23\x0BTestF"},
      {"CLD", kCld, 0, 0xEF, true, "\xC3\x01"},
      {"our UA 1", kUaAnswerDlc1, 1, 0x73, false, ""},
      {"our DM 3", kDmAnswerDlc3, 3, 0x1F, false, ""},
      {"UA 0", kUa0, 0, 0x73, true, ""},
      {"UA 1", kUa1, 1, 0x73, true, ""},
      {"DM 2", kDm2, 2, 0x1F, true, ""},
      {"module MSC 1", kMscModuleGrantsDlc1, 0, 0xEF, false, "\xE3\x05\x07\x8D"},
      {"module MSC answer 1", kMscModuleAnswerDlc1, 0, 0xEF, false, "\xE1\x05\x07\x0D"},
      {"UIH OK 1", kUihOkDlc1, 1, 0xEF, false, "\r\nOK\r\n"},
      {"Test answer", kTestAnswer, 0, 0xEF, false, "\x21\x0BTestF"},
      {"CLD answer", kCldAnswer, 0, 0xEF, false, "\xC1\x01"},
      {"FCoff", kFcoff, 0, 0xEF, false, "\x63\x01"},
      {"FCon", kFcon, 0, 0xEF, false, "\xA3\x01"},
      {"module SABM 1", kModuleSabm1, 1, 0x3F, false, ""},
      {"module DISC 1", kModuleDisc1, 1, 0x53, false, ""},
  };
  return book;
}

// Named exchanges a scripted peer is primed with: what one side sends, and the answer it gets.
struct Exchange {
  const Bytes& ask;
  const Bytes& answer;
};
inline const Exchange kOpenControl{kSabm0, kUa0};
inline const Exchange kOpenDlc1{kSabm1, kUa1};
inline const Exchange kOurLinesDlc1{kMscOurLinesDlc1, kMscModuleAnswerDlc1};
inline const Exchange kModuleGrantsDlc1{kMscModuleGrantsDlc1, kMscAnswerGrantDlc1};
inline const Exchange kCloseDlc1{kDisc1, kUa1};
inline const Exchange kCloseControl{kDisc0, kUa0};
inline const Exchange kCloseDown{kCld, kCldAnswer};
inline const Exchange kKeepAlive{kTest, kTestAnswer};

}  // namespace testing_support::wire
