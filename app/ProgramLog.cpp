#include "app/ProgramLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <string>

#include "src/tconfig.h"
#include "src/treport.h"
#include "src/ttext.h"

namespace programlog {
namespace {

constexpr const char* kOp = "quillon";

TReport& Report() {
  // Made once the kit runs and kept: the reporter it writes through is the process's own.
  static TReport* const report = [] {
    TConfig config;
    SetText(config.Name, "quillon");
    config.Debug = 1;
    config.Verbose = 1;
    return new TReport(config);
  }();
  return *report;
}

// Standard error and standard output lead to the same place, and the log goes to standard output
// there: saying a line on both would say it twice.
bool ErrorsReachTheLog() {
  if (!GlobalReporter()) return false;
  struct stat out {
  }, err{};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

void SayOnStandardError(std::string_view text) {
  if (ErrorsReachTheLog()) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void QtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const std::string text = "Qt: " + message.toStdString();
  switch (type) {
    case QtCriticalMsg:
    case QtFatalMsg:
      Complain(text);
      break;
    default:
      if (GlobalReporter()) Report().ReportInfo(4, kOp, text);
      break;
  }
}

}  // namespace

void Info(std::string_view text) {
  if (GlobalReporter()) Report().ReportInfo(0, kOp, text);
}

void Warning(std::string_view text) {
  if (GlobalReporter()) Report().ReportWarning(0, kOp, text);
}

void Error(std::string_view text) {
  if (GlobalReporter()) Report().ReportError(0, kOp, text);
}

void Complain(std::string_view text) {
  SayOnStandardError(text);
  Warning(text);
}

void Fail(std::string_view text) {
  SayOnStandardError(text);
  Error(text);
}

void InstallQtMessages() {
  qInstallMessageHandler(&QtMessage);
}

}  // namespace programlog
