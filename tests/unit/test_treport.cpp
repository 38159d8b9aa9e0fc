#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "src/tconfig.h"
#include "src/treport.h"
#include "src/ttext.h"
#include "tests/support/kitlog.h"
#include "tests/support/tempdir.h"

using testing_support::ScopedCwd;
using testing_support::TempDir;
using testing_support::WaitUntil;

namespace {

TConfig Config(const char* name, int debug = 1, int verbose = 1) {
  TConfig c;
  SetText(c.Name, name);
  c.Debug = debug;
  c.Verbose = verbose;
  return c;
}

// The lines of a log file (CR LF) or of standard output (LF).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start - (end > start && text[end - 1] == '\r')));
  return lines;
}

class ReportLog : public ::testing::Test {
 protected:
  void SetUp() override { DevKitStart(log_.c_str(), 0); }
  void TearDown() override { DevKitStop(); }
  std::vector<std::string> Lines() const { return SplitLines(TempDir::ReadFile(log_)); }
  // Forgets what construction logged.
  void Clear() const { std::filesystem::remove(log_); }

  TempDir dir_;
  std::string log_ = dir_.File("log.txt");
};

TEST(ReportWithoutReporter, ReturnsOneAndWritesNothing) {
  DevKitStop();
  TReport r(Config("Chan"));
  EXPECT_EQ(r.ReportError(0, "TChannel::X", "boom"), 1);
  EXPECT_EQ(r.ReportTx(0, "ab", 2), 1);
}

TEST_F(ReportLog, LinesHaveTheNameColumnAndMarkers) {
  TReport quiet(Config("Ser"));
  TReport verbose(Config("A very long report name", 4, 2));
  Clear();
  quiet.ReportError(99, "TChannel::Read", "Rx ", "failed");
  quiet.ReportWarning(99, "TChannel::Read", "careful");
  quiet.ReportLog(1, "TChannel::Read", "log");
  quiet.ReportInfo(1, "TChannel::Read", "info");
  quiet.ReportTx(1, "AT\r", 3);
  quiet.ReportRx(1, "OK\r\n", 4);
  verbose.ReportInfo(4, "TChannel::Configure", "New Speed: ", "9600");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Ser              !-  Rx failed",
                         "Ser              ** WARNING:  careful",
                         "Ser              --  log",
                         "Ser              ++  info",
                         "Ser              -> AT<CR>",
                         "Ser              <- OK<CR><LF>",
                         "A very long repo ++ TChannel::Configure - New Speed: 9600",
                     }));
}

TEST_F(ReportLog, LevelsFilterAllButErrorsAndWarnings) {
  TReport r(Config("R", 4));
  Clear();
  EXPECT_EQ(r.ReportInfo(5, "Op", "hidden"), 0);
  EXPECT_EQ(r.ReportLog(5, "Op", "hidden"), 0);
  EXPECT_EQ(r.ReportTx(5, "x", 1), 0);
  TReport silent(Config("S", -1));
  silent.ReportError(42, "Op", "shown");
  silent.ReportWarning(42, "Op", "shown too");
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(GlobalReporter()->ErrorCount(), 1);
  EXPECT_EQ(GlobalReporter()->WarningCount(), 1);
}

// An attempt repeated every second says its failure once, then only what changed; a success
// ends the repetition, and a line from outside the attempts is never held back.
TEST_F(ReportLog, ARepeatedFailureIsSaidOncePerChange) {
  TReport r(Config("Ph"));
  TRepeatFilter filter;
  Clear();
  struct Attempt {
    std::vector<const char*> errors;
    bool succeeds;
    std::vector<std::string> written;
  } attempts[] = {
      {{"cannot open", "no channel"}, false, {"cannot open", "no channel"}},
      {{"cannot open", "no channel"}, false, {}},
      {{"cannot open", "no channel"}, false, {}},
      {{"no answer", "no channel"}, false, {"no answer"}},
      {{"cannot open", "no channel"}, false, {"cannot open"}},
      {{"cannot open"}, true, {}},
      {{"cannot open", "no channel"}, false, {"cannot open", "no channel"}},
  };
  std::size_t seen = 0;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(seen);
    {
      TRepeatFilter::Attempt attempt(filter);
      for (const char* e : a.errors) r.ReportError(4, "Op", e);
      if (a.succeeds) attempt.Succeeded();
    }
    r.ReportError(4, "Op", "outside");
    const std::vector<std::string> lines = Lines();
    std::vector<std::string> expected;
    for (const std::string& w : a.written) expected.push_back("Ph               !-  " + w);
    expected.push_back("Ph               !-  outside");
    ASSERT_GE(lines.size(), seen + expected.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
        expected);
    seen = lines.size();
  }
}

TEST_F(ReportLog, EscapingKeepsEveryLineOnOneLine) {
  TReport r(Config("E"));
  r.ReportLog(0, "Op", "100% a\r\nb~}\x01\xff");
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"E                --  100<25> a<CR><LF>b<7E>}<01><FF>"});
}

TEST_F(ReportLog, EmptyTextAndEmptyDumps) {
  GlobalReporter()->AddLog("N", "");
  TReport r(Config("N"));
  EXPECT_EQ(r.ReportTx(1, "x", 0), 0);
  EXPECT_EQ(GlobalReporter()->AddTx("N", "x", -1), 1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"N                --"});
}

TEST_F(ReportLog, LongMessagesAreCutToOneLineOf1023) {
  GlobalReporter()->RaiseVerboseLevel(1);
  TReport r(Config("Cut"));
  r.ReportLog(0, "Op", std::string(2000, 'x'));
  r.ReportLog(0, "Op", std::string(2000, '%'));  // cut at a piece boundary
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_LE(l.size() + 2, 1023u);
  EXPECT_TRUE(lines[1].ends_with("<25>"));
}

TEST_F(ReportLog, TimeStampOnlyOnceAVerboseLevelWasRaised) {
  TReport r(Config("T"));
  r.ReportLog(0, "Op", "plain");
  GlobalReporter()->RaiseVerboseLevel(0);
  r.ReportLog(0, "Op", "still plain");
  GlobalReporter()->RaiseVerboseLevel(1);
  r.ReportLog(0, "Op", "stamped");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "T                --  still plain");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[[ \d]\d:\d\d:\d\d\] T {16}--  stamped)")));
}

TEST_F(ReportLog, FirstExternalLogFileWins) {
  TConfig a = Config("A");
  SetText(a.ExternalLogFileName, dir_.File("ext1.txt"));
  TConfig b = Config("B");
  SetText(b.ExternalLogFileName, dir_.File("ext2.txt"));
  TReport ra(a), rb(b);
  rb.ReportError(0, "Op", "to both files");
  EXPECT_EQ(dir_.Read("ext1.txt"), "B                !-  to both files\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("ext2.txt")));
}

struct Capture : TLineSink {
  std::vector<std::string>* lines;
  void Send(std::string_view line) override { lines->emplace_back(line); }
};

TEST_F(ReportLog, AFailingLogFileHoldsNobodyUpAndLosesNoLine) {
  // The log file's folder is missing: the lines wait for it, the file is tried again at most once
  // a second, and once the folder is there the lines arrive in order, followed by one note; the
  // monitor sees every line as it comes, and no note.
  DevKitStop();
  const std::string late = dir_.File("late");
  const std::string log = late + "/log.txt";
  DevKitStart(log.c_str(), 0);
  std::vector<std::string> monitored;
  auto sink = std::make_unique<Capture>();
  sink->lines = &monitored;
  GlobalReporter()->SetMonitor(std::move(sink));
  TReport r(Config("Slow"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) r.ReportError(0, "Op", "line " + std::to_string(i));
  std::filesystem::create_directory(late);
  r.ReportError(0, "Op", "now");
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
    EXPECT_FALSE(std::filesystem::exists(log));  // not tried again yet
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r.ReportError(0, "Op", "later");
  std::string expected;
  for (int i = 0; i < 20; ++i)
    expected += "Slow             !-  line " + std::to_string(i) + "\r\n";
  expected += "Slow             !-  now\r\nSlow             !-  later\r\n";
  EXPECT_EQ(TempDir::ReadFile(log),
            expected + "There was an exception in write on " + log + "\r\n");
  EXPECT_EQ(monitored.size(), 22u);
  EXPECT_EQ(monitored.back(), "Slow             !-  later\r\n");
}

TEST_F(ReportLog, ConcurrentWritersNeverInterleave) {
  TConfig c = Config("X");
  SetText(c.ExternalLogFileName, dir_.File("ext.txt"));
  TReport r(c);
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&r, t] {
      for (int i = 0; i < kLines; ++i)
        r.ReportLog(0, "Op",
                    "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(200, char('a' + t)));
    });
  for (auto& th : threads) th.join();
  for (const auto& file : {log_, dir_.File("ext.txt")}) {
    auto lines = SplitLines(TempDir::ReadFile(file));
    ASSERT_EQ(lines.size(), std::size_t(kThreads * kLines));
    for (const auto& l : lines)
      ASSERT_TRUE(std::regex_match(l, std::regex(R"(X {16}--  thread (\d) line \d+ ([a-d]){200})")))
          << l;
  }
}

// Standard output gets the line ends of this system, the external log file keeps CR LF.
TEST(ReportStdout, LinesGoToStandardOutputWithoutALogFile) {
  TempDir dir;
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int fd = open(dir.File("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDOUT_FILENO);
  DevKitStart("", 0);
  TConfig config = Config("Out");
  SetText(config.ExternalLogFileName, dir.File("ext.txt"));
  TReport r(config);
  r.ReportInfo(0, "Op", "to stdout");
  DevKitStop();
  dup2(saved, STDOUT_FILENO);
  close(fd);
  close(saved);
  EXPECT_EQ(dir.Read("out.txt"), "Out              ++  to stdout\n");
  EXPECT_EQ(dir.Read("ext.txt"), "Out              ++  to stdout\r\n");
}

// Standard output replaced for one test, as the program finds it when started from a pipe or
// without one; SIGPIPE ignored as the program ignores it.
class ScopedStdout {
 public:
  explicit ScopedStdout(int fd) : saved_(dup(STDOUT_FILENO)) {
    fflush(stdout);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~ScopedStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
  }

 private:
  int saved_;
  struct sigaction old_pipe_ {};
};

int PipeWithoutReader() {
  int p[2];
  if (pipe(p) != 0) return -1;
  close(p[0]);
  return p[1];
}

TEST(ReportStdout, AConsoleThatIsGoneIsNoFailure) {
  // A reader that went away (EPIPE) and an output that cannot be written (EBADF) both mean there
  // is no console: the lines still reach the other sinks, and nothing notes a failed printf.
  struct {
    const char* what;
    int (*open)();
  } cases[] = {
      {"reader gone", PipeWithoutReader},
      {"read-only", [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    {
      ScopedStdout out(c.open());
      DevKitStart("", 0);
      TConfig config = Config("Out");
      SetText(config.ExternalLogFileName, dir.File("ext.txt"));
      TReport r(config);
      r.ReportInfo(0, "Op", "one");
      r.ReportError(0, "Op", "two");
      DevKitStop();
    }
    EXPECT_EQ(dir.Read("ext.txt"), "Out              ++  one\r\nOut              !-  two\r\n");
  }
}

// Reads a pipe to its end on a thread of its own, from when it is started.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  void Start() {
    thread_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Once the write end is closed everywhere.
  std::string All() {
    if (thread_.joinable()) thread_.join();
    return Text();
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// How many lines each count of "Lines dropped ..." notes says were dropped, all together.
long DroppedCounted(const std::vector<std::string>& lines) {
  const std::string note = "Lines dropped while standard output was not read: ";
  long dropped = 0;
  for (const auto& l : lines)
    if (l.starts_with(note)) dropped += std::stol(l.substr(note.size()));
  return dropped;
}

TEST(ReportStdout, AnOutputNobodyReadsHoldsUpNoLoggerAndTheFileKeepsEveryLine) {
  // A pager scrolled back, or a pipe whose reader is busy: the output is alive but takes nothing.
  // Four threads log far more than the pipe and the queue hold. Nothing is asserted while standard
  // output is the pipe: a failure message would wait on it too.
  TempDir dir;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  PipeReader reader(p[0]);
  constexpr int kThreads = 4, kLines = 2000;
  std::atomic<int> finished{0};
  bool returned = false, noted = false;
  {
    ScopedStdout out(p[1]);
    DevKitStart("", 0);
    TConfig config = Config("Busy", 1, 0);
    SetText(config.ExternalLogFileName, dir.File("ext.txt"));
    TReport r(config);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          r.ReportLog(0, "Op",
                      "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                          std::string(200, char('a' + t)));
        ++finished;
      });
    returned = WaitUntil([&] { return finished == kThreads; }, std::chrono::seconds(60));
    // The output flows again: what waited comes out, then the note of what did not fit.
    reader.Start();
    noted = WaitUntil(
        [&] {
          const std::string text = reader.Text();
          return finished == kThreads && text.ends_with("\n") &&
                 DroppedCounted(SplitLines(text)) > 0;
        },
        std::chrono::seconds(60));
    for (auto& th : threads) th.join();
    DevKitStop();
  }
  EXPECT_TRUE(returned) << "the loggers waited for a reader";
  EXPECT_TRUE(noted) << reader.Text().size() << " bytes read";

  const std::regex line(R"(Busy {13}--  thread (\d) line (\d+) ([a-d]){200})");
  auto check_order = [&](const std::vector<std::string>& lines) {
    std::vector<int> next(kThreads, 0);
    long count = 0;
    for (const auto& l : lines) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_GE(i, next[t]) << l;  // in the order written
      next[t] = i + 1;
      ++count;
    }
    return count;
  };
  const auto file = SplitLines(dir.Read("ext.txt"));
  EXPECT_EQ(check_order(file), kThreads * kLines);
  EXPECT_EQ(DroppedCounted(file), 0);

  const auto shown = SplitLines(reader.All());
  const long dropped = DroppedCounted(shown);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(check_order(shown) + dropped, kThreads * kLines);
  for (const auto& l : shown)
    EXPECT_TRUE(std::regex_match(l, line) || l.starts_with("Lines dropped")) << l;
}

TEST(ReportStdout, TheKitStopsWhileNobodyReadsItsOutput) {
  // What waits for an output that stays full is given up after a while: the stop ends, and so
  // does the program that calls it.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  PipeReader reader(p[0]);
  std::atomic<bool> stopped{false};
  bool returned = false;
  {
    ScopedStdout out(p[1]);
    DevKitStart("", 0);
    std::thread stop([&] {
      TReport r(Config("Busy", 1, 0));
      for (int i = 0; i < 2000; ++i) r.ReportLog(0, "Op", std::string(500, 'x'));
      DevKitStop();
      stopped = true;
    });
    returned = WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(60));
    reader.Start();  // lets a stop that waits for the pipe end, so that the test does
    stop.join();
  }
  EXPECT_TRUE(returned);
  EXPECT_FALSE(reader.All().empty());
}

TEST(DevKit, RestartWhileAnotherThreadLogs) {
  // A reconfiguration restarts the kit while the old session's worker is still logging: every
  // restart takes over at once, and no line is lost in half or written into freed memory.
  TempDir dir;
  ScopedCwd cwd(dir.Path());  // output.xml of the restarts with results on
  auto log = [&](int i) { return dir.File("log" + std::to_string(i) + ".txt"); };
  DevKitStart(log(0).c_str(), 0);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    TReport r(Config("Worker"));
    while (!stop) {
      r.ReportLog(0, "Op", "a line of the old session");
      r.ReportWarning(0, "Op", "and a warning");
    }
  });
  const int kRestarts = 30;
  for (int i = 1; i <= kRestarts; ++i) {
    if (i % 10 == 0) DevKitStop();  // and a moment without any reporter
    DevKitStart(log(i).c_str(), i % 2);
    ASSERT_TRUE(WaitUntil([&] { return TempDir::ReadFile(log(i)).size() > 200; })) << i;
  }
  stop = true;
  worker.join();
  DevKitStart(log(kRestarts + 1).c_str(), 0);
  EXPECT_EQ(GlobalReporter()->ErrorCount(), 0);
  EXPECT_EQ(GlobalReporter()->WarningCount(), 0);
  DevKitStop();
  const std::regex whole(
      R"(Worker {11}(--  a line of the old session|\*\* WARNING:  and a warning))");
  for (int i = 0; i <= kRestarts; ++i) {
    const std::string text = TempDir::ReadFile(log(i));
    ASSERT_TRUE(text.empty() || text.ends_with("\r\n")) << i;
    for (const auto& l : SplitLines(text))
      ASSERT_TRUE(std::regex_match(l, whole)) << i << ": " << l;
  }
}

TEST(DevKit, VersionIsCutToTheBuffer) {
  char buf[32];
  DevKitVersion(buf, sizeof buf);
  EXPECT_STREQ(buf, "2.0.35");
  char small[4];
  DevKitVersion(small, sizeof small);
  EXPECT_STREQ(small, "2.0");
}

}  // namespace
