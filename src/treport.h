// The report log: TReport composes and filters the messages of one object, TReporter is the one
// process-wide writer that turns them into lines for standard output or a log file, the external
// log file and the monitor connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/console.h"

struct TConfig;
class TXML;

inline constexpr int kReportText = 1024;  // every line and message fits 1023 characters

// Renders bytes as one printable line: 0x20..0x7D except '%' as themselves, LF and CR as <LF> and
// <CR>, everything else as <XX>. Stops at the last piece that fits 1023 characters; returns the
// output length.
int EscapeBytes(const void* data, int length, char (&out)[kReportText]);

// Receives every log line, as written to the log files, CR LF included.
class TLineSink {
 public:
  virtual ~TLineSink() = default;
  virtual void Send(std::string_view line) = 0;
};

class TReporter {
 public:
  TReporter(const char* logFileName, std::uint32_t resultsEnabled);
  ~TReporter();
  TReporter(const TReporter&) = delete;
  TReporter& operator=(const TReporter&) = delete;

  // Brings the reporter back to how a new one starts. Other threads may be writing lines
  // meanwhile: each line reaches a sink whole, with the old settings or the new ones.
  void Restart(const char* logFileName, std::uint32_t resultsEnabled);
  // Writes output.xml (when results are collected), lets the monitor go and writes out what waits
  // for standard output (for a second at most, when nobody reads it).
  void Stop();

  int RaiseVerboseLevel(int verbose);
  int SetExternalLogFile(const char* name);
  int SetTestItem(const char* text);
  int StartMonitor(const char* address, const char* port, const char* clientName,
                   const char* clientPort);

  int AddError(std::string_view name, std::string_view text);
  int AddWarning(std::string_view name, std::string_view text);
  int AddLog(std::string_view name, std::string_view text);
  int AddInfo(std::string_view name, std::string_view text);
  int AddTx(std::string_view name, const void* data, int length);
  int AddRx(std::string_view name, const void* data, int length);

  int WriteLine(std::string_view name, std::string_view marker, std::string_view text);

  int ErrorCount() const { return error_count_; }
  int WarningCount() const { return warning_count_; }
  bool HasMonitor() const;
  // Installs the third sink; the reporter owns it for its life.
  void SetMonitor(std::unique_ptr<TLineSink> monitor);
  // Writes output.xml (when results are collected) and forgets the writer.
  void CloseResultFile();

 private:
  int AddEscaped(std::string_view name, std::string_view marker, const void* data, int length,
                 int incident);
  void RecordIncident(bool error, std::string_view message);
  // A log file that cannot be written holds nobody up: it is tried again at most once a second,
  // the lines meanwhile wait for it (up to kPendingMost), and once it takes them again a note
  // says that it failed. Under the lock of its sink.
  struct TLogFile {
    std::string pending;
    std::uint64_t dropped = 0;
    bool failing = false;
    std::uint32_t retry_at = 0;
  };
  static constexpr std::size_t kPendingMost = 256 * 1024;
  static constexpr std::uint32_t kRetryMs = 1000;
  bool AppendOrKeep(const char* path, TLogFile& file, std::string_view line);

  std::atomic<std::uint32_t> results_enabled_{0};
  std::atomic<int> error_count_{0};
  std::atomic<int> warning_count_{0};

  std::atomic<bool> output_failed_{false};
  std::atomic<int> time_stamp_level_{0};
  // Standard output never holds up a caller; the log files are written by the caller, every line.
  ConsoleWriter console_{output_failed_};

  // One lock per sink: a line reaches each sink whole, and a slow sink holds up only itself.
  std::mutex first_sink_;
  char log_file_name_[kReportText] = {};
  bool log_file_enabled_ = false;
  TLogFile log_file_;
  std::mutex external_sink_;
  char external_log_file_name_[kReportText] = {};
  TLogFile external_log_file_;
  std::mutex monitor_sink_;
  std::unique_ptr<TLineSink> monitor_;
  bool monitor_tried_ = false;
  std::mutex results_;
  std::unique_ptr<TXML> result_file_;
};

// The process-wide reporter: none before DevKitStart and after DevKitStop. There is one object
// for the life of the process, which DevKitStart restarts: a thread that took the pointer just
// before a restart or a stop still writes its line safely.
TReporter* GlobalReporter();

int DevKitStart(const char* logFileName, std::uint32_t resultsEnabled);
int DevKitStop();
void DevKitVersion(char* buffer, int size);

class TReport {
 public:
  explicit TReport(const TConfig& config);
  TReport(const TReport&) = delete;
  TReport& operator=(const TReport&) = delete;

  // Result 1 when there is no reporter (nothing written), else 0.
  int ReportError(int level, std::string_view operation, std::string_view text,
                  std::string_view text2 = {}, std::string_view text3 = {});
  int ReportWarning(int level, std::string_view operation, std::string_view text,
                    std::string_view text2 = {}, std::string_view text3 = {});
  int ReportLog(int level, std::string_view operation, std::string_view text,
                std::string_view text2 = {}, std::string_view text3 = {});
  int ReportInfo(int level, std::string_view operation, std::string_view text,
                 std::string_view text2 = {}, std::string_view text3 = {});
  int ReportTx(int level, const void* data, int length);
  int ReportRx(int level, const void* data, int length);

  const char* ReportName() const { return report_name_; }
  bool LogsAt(int level) const { return level <= DebugLevel; }

  std::int32_t DebugLevel;
  std::int32_t ReportVerboseLevel;

 protected:
  char report_name_[kReportText];

 private:
  enum class Kind { Error, Warning, Log, Info };
  int Compose(Kind kind, std::string_view operation, std::string_view text, std::string_view text2,
              std::string_view text3);
};

// The errors and warnings of an attempt that is made again and again (a session's start, asked
// for every second while an application waits for a module that is not there) are said once, and
// again only when they change: while an Attempt lives, its thread's error and warning lines that
// the previous failed attempt wrote as well are left out.
class TRepeatFilter {
 public:
  class Attempt {
   public:
    explicit Attempt(TRepeatFilter& filter);
    // Without Succeeded the attempt counts as failed: its lines are what the next one leaves out.
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    void Succeeded() { succeeded_ = true; }

   private:
    friend class TRepeatFilter;
    TRepeatFilter& filter_;
    Attempt* outer_;
    bool succeeded_ = false;
  };

  // Whether the thread's attempt, if one is running, has said this line already last time; notes
  // the line for the next attempt either way.
  static bool Repeated(std::string_view name, std::string_view message);

 private:
  std::vector<std::string> previous_;
  std::vector<std::string> current_;
};

class TLibrary : public TReport {
 public:
  using TReport::TReport;
};
