// The test result file: errors and warnings of one run collected as incidents and written as a
// small XML document when the writer is destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

inline constexpr int kXmlText = 1024;

struct TIncident {
  char Severity[kXmlText];
  char Message[kXmlText];
  char TimeStamp[kXmlText];
};

// Incidents in insertion order.
class TCustomList {
 public:
  void Add(std::unique_ptr<TIncident> incident) { items_.push_back(std::move(incident)); }
  // None when index is negative or not below the count.
  TIncident* Get(int index) const;
  // Result 1 when the list is empty, else 0.
  int Delete(int index);
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  std::list<std::unique_ptr<TIncident>> items_;
};

class TXML {
 public:
  explicit TXML(const char* fileName);
  ~TXML();  // writes the file
  TXML(const TXML&) = delete;
  TXML& operator=(const TXML&) = delete;

  int AddError(const char* message);
  int AddWarning(const char* message);
  int SetTestItem(const char* text);

  int ErrorCount() const { return error_count_; }
  int WarningCount() const { return warning_count_; }

 private:
  int Add(const char* severity, const char* message);
  void Write();

  std::int32_t error_count_ = 0;
  std::int32_t warning_count_ = 0;
  char file_name_[kXmlText];
  char start_[kXmlText];
  char end_[kXmlText];
  char test_item_[kXmlText];
  std::unique_ptr<TCustomList> incidents_;
};

// XML escaping in a 1024-byte text: & < > ' " as entities, bytes outside printable ASCII as the
// log shows them; cut to 1023 characters at the end of a whole piece.
void EscapeXml(char (&text)[kXmlText]);
