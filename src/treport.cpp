#include "src/treport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "platform/clock.h"
#include "src/tconfig.h"
#include "src/tmonitor.h"
#include "src/ttext.h"
#include "src/txml.h"

namespace {

constexpr const char* kKitVersion = "2.0.35";

std::atomic<bool> kit_running{false};

thread_local TRepeatFilter::Attempt* running_attempt = nullptr;

TReporter& ProcessReporter() {
  // Never destroyed: a detached or late thread may still log while the process exits.
  static TReporter* const reporter = new TReporter("", 0);
  return *reporter;
}

// Appends text to buf (which holds len characters) without passing 1023 characters.
void Append(char (&buf)[kReportText], int& len, std::string_view text) {
  int room = kReportText - 1 - len;
  int n = static_cast<int>(text.size()) < room ? static_cast<int>(text.size()) : room;
  if (n > 0) std::memcpy(buf + len, text.data(), static_cast<std::size_t>(n));
  len += n;
  buf[len] = '\0';
}

// 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Each line opens, writes and closes the file, so another program may read or move it freely.
bool AppendFile(const char* path, std::string_view data) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) == 0;
  return (::close(fd) == 0) && ok;
}

}  // namespace

int EscapeBytes(const void* data, int length, char (&out)[kReportText]) {
  const auto* p = static_cast<const unsigned char*>(data);
  int len = 0;
  out[0] = '\0';
  for (int i = 0; i < length; ++i) {
    char piece[8];
    int n = 1;
    unsigned char c = p[i];
    if (c >= 0x20 && c <= 0x7D && c != '%')
      piece[0] = static_cast<char>(c);
    else
      n = ShowByte(c, piece);
    if (len + n > kReportText - 1) break;
    std::memcpy(out + len, piece, static_cast<std::size_t>(n));
    len += n;
  }
  out[len] = '\0';
  return len;
}

// ---------------------------------------------------------------------------------------------
// TReporter

TReporter::TReporter(const char* logFileName, std::uint32_t resultsEnabled) {
  Restart(logFileName, resultsEnabled);
}

TReporter::~TReporter() = default;

void TReporter::Restart(const char* logFileName, std::uint32_t resultsEnabled) {
  std::unique_ptr<TLineSink> old_monitor;
  std::unique_ptr<TXML> old_results;
  bool to_console = false;
  {
    std::lock_guard lock(first_sink_);
    SetText(log_file_name_, logFileName ? logFileName : "");
    log_file_enabled_ = log_file_name_[0] != '\0';
    log_file_ = TLogFile{};
    to_console = !log_file_enabled_;
  }
  if (to_console) console_.Start();
  {
    std::lock_guard lock(external_sink_);
    external_log_file_name_[0] = '\0';
    external_log_file_ = TLogFile{};
  }
  {
    std::lock_guard lock(monitor_sink_);
    old_monitor = std::move(monitor_);
    monitor_tried_ = false;  // a restarted reporter chooses its monitor again
  }
  {
    std::lock_guard lock(results_);
    old_results = std::move(result_file_);
    results_enabled_ = resultsEnabled;
    if (resultsEnabled) result_file_ = std::make_unique<TXML>("output.xml");
  }
  error_count_ = 0;
  warning_count_ = 0;
  output_failed_ = false;
  time_stamp_level_ = 0;
  // The old result file is written and the old monitor closed here, outside the sinks' locks.
}

void TReporter::Stop() {
  std::unique_ptr<TLineSink> old_monitor;
  {
    std::lock_guard lock(results_);
    results_enabled_ = 0;  // a late line must not start another result file
  }
  CloseResultFile();
  {
    std::lock_guard lock(monitor_sink_);
    old_monitor = std::move(monitor_);
  }
  // Lines that waited for a failing log file get one last chance.
  {
    std::lock_guard lock(first_sink_);
    if (log_file_enabled_ && log_file_.failing) {
      log_file_.retry_at = platform::TickCount();
      AppendOrKeep(log_file_name_, log_file_, {});
    }
  }
  {
    std::lock_guard lock(external_sink_);
    if (external_log_file_name_[0] != '\0' && external_log_file_.failing) {
      external_log_file_.retry_at = platform::TickCount();
      AppendOrKeep(external_log_file_name_, external_log_file_, {});
    }
  }
  console_.Stop(std::chrono::seconds(1));
}

int TReporter::RaiseVerboseLevel(int verbose) {
  int current = time_stamp_level_.load();
  while (verbose > current && !time_stamp_level_.compare_exchange_weak(current, verbose)) {
  }
  return 0;
}

int TReporter::SetExternalLogFile(const char* name) {
  std::lock_guard lock(external_sink_);
  if (external_log_file_name_[0] != '\0') return 1;
  SetText(external_log_file_name_, name ? name : "");
  return 0;
}

int TReporter::SetTestItem(const char* text) {
  std::lock_guard lock(results_);
  if (!result_file_) return 1;
  return result_file_->SetTestItem(text);
}

int TReporter::StartMonitor(const char* address, const char* port, const char* clientName,
                            const char* clientPort) {
  {
    std::lock_guard lock(monitor_sink_);
    if (monitor_) return 0;
    // One attempt per reporter: a monitor that was down at start stays unused.
    if (monitor_tried_) return 1;
    monitor_tried_ = true;
  }
  // Made outside the sink's lock: the channel writes log lines of its own while it is built.
  std::unique_ptr<TLineSink> monitor = ConnectMonitor(address, port, clientName, clientPort);
  std::lock_guard lock(monitor_sink_);
  if (monitor && !monitor_) monitor_ = std::move(monitor);
  return monitor_ ? 0 : 1;
}

bool TReporter::HasMonitor() const {
  std::lock_guard lock(const_cast<std::mutex&>(monitor_sink_));
  return monitor_ != nullptr;
}

void TReporter::SetMonitor(std::unique_ptr<TLineSink> monitor) {
  std::lock_guard lock(monitor_sink_);
  monitor_ = std::move(monitor);
}

void TReporter::CloseResultFile() {
  std::lock_guard lock(results_);
  result_file_.reset();
}

void TReporter::RecordIncident(bool error, std::string_view message) {
  if (!message.empty() && message.front() == ' ') message.remove_prefix(1);
  bool failed = false;
  {
    std::lock_guard lock(results_);
    if (results_enabled_ == 0) return;  // stopped meanwhile
    try {
      if (!result_file_) result_file_ = std::make_unique<TXML>("output.xml");
      std::string text(message);
      if (error)
        result_file_->AddError(text.c_str());
      else
        result_file_->AddWarning(text.c_str());
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  }
  if (failed) {
    WriteLine("Reporter", "** WARNING:",
              error ? "Can not add Error Incident in output.xml"
                    : "Can not add Warning Incident in output.xml");
  }
}

int TReporter::AddEscaped(std::string_view name, std::string_view marker, const void* data,
                          int length, int incident) {
  char escaped[kReportText];
  int n = EscapeBytes(data, length, escaped);
  std::string_view text(escaped, static_cast<std::size_t>(n));
  if (incident != 0 && results_enabled_ != 0) RecordIncident(incident > 0, text);
  return WriteLine(name, marker, text);
}

int TReporter::AddError(std::string_view name, std::string_view text) {
  ++error_count_;
  return AddEscaped(name, "!-", text.data(), static_cast<int>(text.size()), 1);
}

int TReporter::AddWarning(std::string_view name, std::string_view text) {
  ++warning_count_;
  return AddEscaped(name, "** WARNING:", text.data(), static_cast<int>(text.size()), -1);
}

int TReporter::AddLog(std::string_view name, std::string_view text) {
  return AddEscaped(name, "--", text.data(), static_cast<int>(text.size()), 0);
}

int TReporter::AddInfo(std::string_view name, std::string_view text) {
  return AddEscaped(name, "++", text.data(), static_cast<int>(text.size()), 0);
}

int TReporter::AddTx(std::string_view name, const void* data, int length) {
  if (length < 0) return 1;
  if (length == 0) return 0;
  return AddEscaped(name, "->", data, length, 0);
}

int TReporter::AddRx(std::string_view name, const void* data, int length) {
  if (length < 0) return 1;
  if (length == 0) return 0;
  return AddEscaped(name, "<-", data, length, 0);
}

bool TReporter::AppendOrKeep(const char* path, TLogFile& file, std::string_view line) {
  const std::uint32_t now = platform::TickCount();
  auto keep = [&file, line] {
    if (file.pending.size() + line.size() <= kPendingMost)
      file.pending.append(line);
    else
      ++file.dropped;
    return false;
  };
  if (file.failing && static_cast<std::int32_t>(now - file.retry_at) < 0) return keep();
  std::string all = file.pending;
  all.append(line);
  if (file.failing) {
    all += std::string("There was an exception in write on ") + path + "\r\n";
    if (file.dropped > 0)
      all += std::to_string(file.dropped) + " lines dropped while " + path +
             " could not be written\r\n";
  }
  if (AppendFile(path, all)) {
    file = TLogFile{};
    return true;
  }
  file.failing = true;
  file.retry_at = now + kRetryMs;
  return keep();
}

int TReporter::WriteLine(std::string_view name, std::string_view marker, std::string_view text) {
  char stamp[32] = "";
  int stamp_len = 0;
  if (time_stamp_level_ != 0) {
    platform::TimeOfDay t = platform::LocalTimeOfDay();
    stamp_len = std::snprintf(stamp, sizeof stamp, "[%2d:%02d:%02d] ", t.hour, t.minute, t.second);
  }
  if (name.size() > 16) name = name.substr(0, 16);
  const int fixed = stamp_len + static_cast<int>(name.size() + marker.size()) + 22;
  if (!text.empty() && static_cast<int>(text.size()) + fixed > kReportText - 1)
    text = text.substr(0, static_cast<std::size_t>(std::max(0, kReportText - 1 - fixed)));

  char line[kReportText];
  int len = 0;
  line[0] = '\0';
  Append(line, len, std::string_view(stamp, static_cast<std::size_t>(stamp_len)));
  Append(line, len, name);
  for (std::size_t i = name.size(); i < 16; ++i) Append(line, len, " ");
  Append(line, len, " ");
  Append(line, len, marker);
  if (!text.empty()) {
    Append(line, len, " ");
    Append(line, len, text);
  }
  if (len > kReportText - 3) len = kReportText - 3;
  line[len++] = '\r';
  line[len++] = '\n';
  line[len] = '\0';
  const std::string_view whole(line, static_cast<std::size_t>(len));

  // First sink: the log file, or standard output when there is none.
  {
    std::lock_guard lock(first_sink_);
    if (log_file_enabled_) {
      AppendOrKeep(log_file_name_, log_file_, whole);
    } else {
      // A terminal or a pipe gets the line ends of this system; the files keep CR LF.
      char lf[kReportText];
      const std::size_t n = whole.size() - 1;
      std::memcpy(lf, line, n - 1);
      lf[n - 1] = '\n';
      console_.Put({lf, n});
    }
  }

  // Second sink: the external log file named by the first configuration that names one.
  {
    std::lock_guard lock(external_sink_);
    if (external_log_file_name_[0] != '\0' &&
        AppendOrKeep(external_log_file_name_, external_log_file_, whole)) {
      if (output_failed_.exchange(false))
        AppendFile(external_log_file_name_, "There was an exception in printf\r\n");
    }
  }

  // Third sink: the monitor connection.
  {
    std::lock_guard lock(monitor_sink_);
    if (monitor_) monitor_->Send(whole);
  }
  return 0;
}

TReporter* GlobalReporter() {
  return kit_running.load(std::memory_order_acquire) ? &ProcessReporter() : nullptr;
}

int DevKitStart(const char* logFileName, std::uint32_t resultsEnabled) {
  ProcessReporter().Restart(logFileName, resultsEnabled);
  kit_running.store(true, std::memory_order_release);
  return 0;  // the 1 ms timer resolution of other systems is what Linux sleeps give anyway
}

int DevKitStop() {
  if (kit_running.exchange(false, std::memory_order_acq_rel)) ProcessReporter().Stop();
  return 0;
}

void DevKitVersion(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  CopyText(buffer, static_cast<std::size_t>(size), kKitVersion);
}

// ---------------------------------------------------------------------------------------------
// TReport

TReport::TReport(const TConfig& config)
    : DebugLevel(config.Debug), ReportVerboseLevel(config.Verbose) {
  SetText(report_name_, config.Name);
  const char* op = "TReport::TReport";
  ReportInfo(4, op, "WorkingPath: ", config.WorkingPath);
  ReportInfo(4, op, "ServerPath: ", config.ServerPath);
  ReportInfo(4, op, "DeviceName: ", report_name_);
  ReportInfo(4, op, "DebugLevel: ", std::to_string(DebugLevel));
  ReportInfo(4, op, "ReportVerboseLevel: ", std::to_string(ReportVerboseLevel));

  TReporter* reporter = GlobalReporter();
  if (reporter && config.ExternalLogFileName[0] != '\0') {
    ReportInfo(4, op, "ExternalLogFileName: ", config.ExternalLogFileName);
    reporter->SetExternalLogFile(config.ExternalLogFileName);
  }
  if (reporter && config.MonitorServerAddress[0] != '\0' && config.MonitorServerPort[0] != '\0') {
    ReportInfo(4, op, "MonitorServerAddress: ", config.MonitorServerAddress);
    ReportInfo(4, op, "MonitorServerPort: ", config.MonitorServerPort);
    ReportInfo(4, op, "MonitorClientName: ", config.MonitorClientName);
    ReportInfo(4, op, "MonitorClientPort: ", config.MonitorClientPort);
    reporter->StartMonitor(config.MonitorServerAddress, config.MonitorServerPort,
                           config.MonitorClientName, config.MonitorClientPort);
  }
  if (reporter && config.TestItem[0] != '\0') reporter->SetTestItem(config.TestItem);
  ReportInfo(4, op, "ExternalLogFileName: ", config.ExternalLogFileName);
}

int TReport::Compose(Kind kind, std::string_view operation, std::string_view text,
                     std::string_view text2, std::string_view text3) {
  TReporter* reporter = GlobalReporter();
  if (!reporter) return 1;
  // Composed on the caller's stack: objects are used from more than one thread.
  char message[kReportText];
  int len = 0;
  message[0] = '\0';
  if (ReportVerboseLevel < 2) {
    Append(message, len, " ");
  } else {
    Append(message, len, operation);
    Append(message, len, " - ");
  }
  Append(message, len, text);
  Append(message, len, text2);
  Append(message, len, text3);
  std::string_view m(message, static_cast<std::size_t>(len));
  if ((kind == Kind::Error || kind == Kind::Warning) && TRepeatFilter::Repeated(report_name_, m))
    return 0;
  switch (kind) {
    case Kind::Error:
      reporter->AddError(report_name_, m);
      break;
    case Kind::Warning:
      reporter->AddWarning(report_name_, m);
      break;
    case Kind::Log:
      reporter->AddLog(report_name_, m);
      break;
    case Kind::Info:
      reporter->AddInfo(report_name_, m);
      break;
  }
  return 0;
}

int TReport::ReportError(int, std::string_view op, std::string_view t, std::string_view t2,
                         std::string_view t3) {
  return Compose(Kind::Error, op, t, t2, t3);
}

int TReport::ReportWarning(int, std::string_view op, std::string_view t, std::string_view t2,
                           std::string_view t3) {
  return Compose(Kind::Warning, op, t, t2, t3);
}

int TReport::ReportLog(int level, std::string_view op, std::string_view t, std::string_view t2,
                       std::string_view t3) {
  if (level > DebugLevel) return GlobalReporter() ? 0 : 1;
  return Compose(Kind::Log, op, t, t2, t3);
}

int TReport::ReportInfo(int level, std::string_view op, std::string_view t, std::string_view t2,
                        std::string_view t3) {
  if (level > DebugLevel) return GlobalReporter() ? 0 : 1;
  return Compose(Kind::Info, op, t, t2, t3);
}

int TReport::ReportTx(int level, const void* data, int length) {
  TReporter* reporter = GlobalReporter();
  if (!reporter) return 1;
  if (level > DebugLevel) return 0;
  return reporter->AddTx(report_name_, data, length);
}

int TReport::ReportRx(int level, const void* data, int length) {
  TReporter* reporter = GlobalReporter();
  if (!reporter) return 1;
  if (level > DebugLevel) return 0;
  return reporter->AddRx(report_name_, data, length);
}

// ---------------------------------------------------------------------------------------------
// TRepeatFilter

TRepeatFilter::Attempt::Attempt(TRepeatFilter& filter) : filter_(filter), outer_(running_attempt) {
  filter_.current_.clear();
  running_attempt = this;
}

TRepeatFilter::Attempt::~Attempt() {
  running_attempt = outer_;
  // A success is a change: the next failure is said again.
  if (succeeded_)
    filter_.previous_.clear();
  else
    filter_.previous_ = std::move(filter_.current_);
  filter_.current_.clear();
}

bool TRepeatFilter::Repeated(std::string_view name, std::string_view message) {
  Attempt* attempt = running_attempt;
  if (!attempt) return false;
  std::string line(name);
  line += '\0';
  line += message;
  TRepeatFilter& f = attempt->filter_;
  const bool said = std::find(f.previous_.begin(), f.previous_.end(), line) != f.previous_.end();
  f.current_.push_back(std::move(line));
  return said;
}
