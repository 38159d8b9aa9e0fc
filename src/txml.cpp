/*
 * Collects a test run's errors and warnings as incidents and writes them as an XML result file
 * when the TXML object is destroyed. The constructor records the file name, the start time and a
 * default test item. AddError and AddWarning bump their counter and append an incident stamped
 * with the time of day. The destructor stamps the end time and calls Write, which emits the
 * header, counts and times, then drains the list, passing the test item and each message through
 * EscapeXml. All text lives in fixed 1024-byte buffers filled by SetText.
 */
#include "src/txml.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "src/ttext.h"

namespace {

// Fills out with zero-padded local time as DD/MM/YYYY - hh:mm:ss.
void FormatNow(char (&out)[kXmlText]) {
  platform::LocalDate d = platform::LocalNow();
  std::snprintf(out, sizeof out, "%02d/%02d/%04d - %02d:%02d:%02d", d.day, d.month, d.year, d.hour,
                d.minute, d.second);
}

// The entity for a character XML gives a meaning, else none.
const char* EntityOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\'':
      return "&apos;";
    case '"':
      return "&quot;";
    default:
      return nullptr;
  }
}

}  // namespace

TIncident* TCustomList::Get(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  // std::list has no random access, so std::next walks index nodes; Write only asks for index 0,
  // which needs no walk.
  return std::next(items_.begin(), index)->get();
}

int TCustomList::Delete(int index) {
  // An empty list gives 1 before the index is checked; a bad index on a non-empty list gives 0 and
  // erases nothing.
  if (items_.empty()) return 1;
  if (index < 0 || index >= Count()) return 0;
  items_.erase(std::next(items_.begin(), index));
  return 0;
}

void EscapeXml(char (&text)[kXmlText]) {
  // One pass, each piece whole or not at all, so that the 1023-character cut never leaves half
  // an entity. Bytes that XML cannot carry (controls, and whatever is not plain ASCII, which the
  // file's UTF-8 may not allow) appear as the log shows them, escaped in turn.
  char out[kXmlText];
  std::size_t len = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    char shown[8];
    // ShowByte writes the byte's shown form into shown and returns its length; that form then
    // passes through EntityOf like any other text.
    const std::string_view plain =
        c < 0x20 || c > 0x7E ? std::string_view(shown, ShowByte(c, shown)) : std::string_view(p, 1);
    std::string piece;
    for (char ch : plain) {
      if (const char* entity = EntityOf(ch))
        piece += entity;
      else
        piece += ch;
    }
    // With len 1020, "&amp;" (5 bytes) would reach 1025 > 1023, so the loop stops and the entity
    // is dropped whole; index 1023 stays free for the terminator.
    if (len + piece.size() > kXmlText - 1) break;
    std::memcpy(out + len, piece.data(), piece.size());
    len += piece.size();
  }
  out[len] = '\0';
  std::memcpy(text, out, len + 1);
}

TXML::TXML(const char* fileName) : incidents_(std::make_unique<TCustomList>()) {
  SetText(file_name_, fileName ? fileName : "");
  FormatNow(start_);
  end_[0] = '\0';
  SetText(test_item_, "Corvane test");
}

TXML::~TXML() {
  FormatNow(end_);
  Write();
  error_count_ = 0;
  warning_count_ = 0;
}

int TXML::Add(const char* severity, const char* message) {
  auto incident = std::make_unique<TIncident>();
  SetText(incident->Severity, severity);
  SetText(incident->Message, message ? message : "");
  platform::TimeOfDay t = platform::LocalTimeOfDay();
  // %2d pads the hour with a space, not a zero, e.g. " 9:05:02".
  std::snprintf(incident->TimeStamp, sizeof incident->TimeStamp, "%2d:%02d:%02d", t.hour, t.minute,
                t.second);
  incidents_->Add(std::move(incident));
  return 0;
}

int TXML::AddError(const char* message) {
  // Once Write has released the list, adds return 1 and the counters stay unchanged.
  if (!incidents_) return 1;
  ++error_count_;
  return Add("Error", message);
}

int TXML::AddWarning(const char* message) {
  if (!incidents_) return 1;
  ++warning_count_;
  return Add("Warning", message);
}

int TXML::SetTestItem(const char* text) {
  SetText(test_item_, text ? text : "");
  return 0;
}

void TXML::Write() {
  FILE* f = std::fopen(file_name_, "w");
  if (f) {
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    char test_item[kXmlText];
    // Escaping a copy keeps test_item_ raw, so a second Write would not turn "&amp;" into
    // "&amp;amp;".
    SetText(test_item, test_item_);
    EscapeXml(test_item);
    std::fprintf(f, "<ResultElement TestItem=\"%s\">\n", test_item);
    std::fprintf(f, "\t<ErrorCount>%d</ErrorCount>\n", error_count_);
    std::fprintf(f, "\t<WarningCount>%d</WarningCount>\n", warning_count_);
    std::fprintf(f, "\t<Start>%s</Start>\n", start_);
    std::fprintf(f, "\t<End>%s</End>\n", end_);
  }
  // Incidents leave the list as they are written; an unwritable file just discards them.
  while (incidents_ && incidents_->Count() > 0) {
    TIncident* incident = incidents_->Get(0);
    if (f) {
      char message[kXmlText];
      SetText(message, incident->Message);
      EscapeXml(message);
      std::fprintf(f, "\t<Incident>\n");
      std::fprintf(f, "\t\t<Timestamp>%s</Timestamp>\n", incident->TimeStamp);
      std::fprintf(f, "\t\t<Severity>%s</Severity>\n", incident->Severity);
      std::fprintf(f, "\t\t<Message>%s</Message>\n", message);
      std::fprintf(f, "\t</Incident>\n");
    }
    incidents_->Delete(0);
  }
  // Releasing the list makes later AddError and AddWarning calls return 1 instead of collecting
  // incidents that would never be written.
  incidents_.reset();
  if (f) {
    std::fprintf(f, "</ResultElement>\n");
    std::fclose(f);
  }
}
