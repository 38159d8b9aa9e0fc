/*
 * Tests TConfigCheck, which reads a configuration file from a path and lists its problems, each
 * with a text and a Fatal flag, alongside Usable, PortTaken and the FrameSize clamp. Each test
 * writes a file into a fresh TempDir and builds a check on that path. The last tests read the
 * reference page, the example file and the run script through QUILLON_SOURCE_DIR. They require
 * that these name every key read and pass the check with no problems.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "app/ConfigCheck.h"
#include "src/tconfig.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;

namespace {

// A file with no problems: the module's port and one virtual port. Cases append sections to it so
// that one fault is tested at a time.
const std::string kGood =
    "[System]\nDisableTrayIcon=1\n"
    "[ChannelPh]\nChnlType=RS232\nChnlPort=/dev/ttyUSB2\nChnlSpeed=115200\n"
    "CmuxMaxFrameSize=1516\nCmuxModemType=AUTODETECT\n"
    "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\nChnlServerMode=1\n";

// Renders every problem on its own line for failure messages.
std::string Texts(const TConfigCheck& check) {
  std::string all;
  for (const auto& p : check.Problems()) all += (p.Fatal ? "fatal: " : "warning: ") + p.Text + "\n";
  return all;
}

// Each fault of a file alone: whether the program can still run on it, and the line that names
// it, the place and the value, and says what is done about it.
TEST(ConfigCheck, EachProblemIsNamedWithWhatIsDoneAboutIt) {
  struct {
    const char* what;
    std::string file;  // "-" for no file at all
    bool usable;
    std::string line;
  } cases[] = {
      {"no file", "-", false, "@ does not exist: there is no configuration to run"},
      {"an empty file", "", false, "@ is empty: there is no configuration to run"},
      {"no module's port", "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n", false,
       "no section [ChannelPh] in @: the module's port is not configured, no session can start"},
      {"a port without a name", "[ChannelPh]\nChnlType=RS232\n", false,
       "no ChnlPort in [ChannelPh]: the module's port is not named, no session can start"},
      {"a speed that is none", "[ChannelPh]\nChnlPort=ttyS1\nChnlSpeed=11520x\n", false,
       "ChnlSpeed 11520x in [ChannelPh] is not a speed: the module's port cannot be set to it, no "
       "session can start"},
      {"a module's link of a type not taken", "[ChannelPh]\nChnlType=TCP\nChnlPort=4001\n", false,
       "ChnlType TCP in [ChannelPh] is no link quillon takes to the module (RS232, MOXA5610 or "
       "IMCSPI): no session can start"},
      {"a misspelt virtual port", kGood + "[Channel1]\nChnlType=VSERAIL\nChnlPort=COM2\n", true,
       "ChnlType VSERAIL in [Channel1] is not a channel type: taken as RS232"},
      {"a frame size too large", "[ChannelPh]\nChnlPort=ttyS1\nCmuxMaxFrameSize=4000\n", true,
       "CmuxMaxFrameSize 4000 in [ChannelPh] is out of range (7 to 1516): taken as 128"},
      {"a frame size too small", "[ChannelPh]\nChnlPort=ttyS1\nCmuxMaxFrameSize=6\n", true,
       "CmuxMaxFrameSize 6 in [ChannelPh] is out of range (7 to 1516): taken as 128"},
      {"a frame size that is no number", "[ChannelPh]\nChnlPort=ttyS1\nCmuxMaxFrameSize=big\n",
       true, "CmuxMaxFrameSize big in [ChannelPh] is not a number: taken as 128"},
      {"a modem type in another case", "[ChannelPh]\nChnlPort=ttyS1\nCmuxModemType=hspa\n", true,
       "CmuxModemType hspa in [ChannelPh] is not a modem type: taken as AUTODETECT"},
      {"a modem type that is none", "[ChannelPh]\nChnlPort=ttyS1\nCmuxModemType=RA770\n", true,
       "CmuxModemType RA770 in [ChannelPh] is not a modem type: taken as AUTODETECT"},
      {"two virtual ports on one path", kGood + "[Channel2]\nChnlType=VSERIAL\nChnlPort=./COM1\n",
       true,
       "ChnlPort ./COM1 in [Channel2] is the port of [Channel0] too: [Channel2] is not made, "
       "[Channel0] keeps it"},
      {"a misspelt key", kGood + "[Channel1]\nChnlType=VSERIAL\nChnlPrt=COM2\n", true,
       "ChnlPrt=COM2 in [Channel1] is not a key quillon reads: ignored (ChnlPort?)"},
      {"a key of the window cut short",
       "[System]\nDisableTray=1\n" + kGood.substr(kGood.find("[ChannelPh]")), true,
       "DisableTray=1 in [System] is not a key quillon reads: ignored (DisableTrayIcon?)"},
      {"a section twice", kGood + "[channel0]\nChnlPort=COM9\n", true,
       "section [channel0] appears twice in @: only the first is read"},
      {"a key like none", kGood + "[Channel1]\nChnlType=VSERIAL\nChnlPort=COM2\nXyzzy=1\n", true,
       "Xyzzy=1 in [Channel1] is not a key quillon reads: ignored"},
      {"a section nobody reads", kGood + "[Channel4]\nChnlPort=COM5\n", true,
       "section [Channel4] of @ is not one quillon reads: ignored"},
      {"a key twice", "[ChannelPh]\nChnlPort=ttyS1\nChnlPort=ttyS2\n", true,
       "ChnlPort=ttyS2 in [ChannelPh] comes after another ChnlPort: ignored, the first is read"},
      {"a virtual port's speed",
       kGood + "[Channel1]\nChnlType=VSERIAL\nChnlPort=COM2\n"
               "ChnlSpeed=fast\n",
       true,
       "ChnlSpeed fast in [Channel1] is not a speed: ignored, a virtual port runs at the speed its "
       "application sets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("quillon.ini");
    // For "-" nothing is written, so the check gets a path with no file behind it.
    if (c.file != "-") dir.Write("quillon.ini", c.file);
    const TConfigCheck check(path);
    // Fatal faults make the file unusable, while the others name the value taken instead.
    EXPECT_EQ(check.Usable(), c.usable) << Texts(check);
    std::string line = c.line;
    // '@' stands for the file's full path and is replaced before comparing.
    if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, path);
    bool found = false;
    // Only presence is checked, so other problems may be listed alongside.
    for (const auto& p : check.Problems()) found = found || p.Text == line;
    EXPECT_TRUE(found) << line << "\nin:\n" << Texts(check);
  }
}

// Every key the loader reads is known to the check, the trace's bound and the UDP peer's idle
// time among them.
TEST(ConfigCheck, AGoodFileHasNothingToSay) {
  TempDir dir;
  // Starts with a UTF-8 byte order mark, which must not raise a problem; Channel1 has no ChnlType
  // and a port name containing a space.
  dir.Write("quillon.ini",
            "\xEF\xBB\xBF" + kGood +
                "[Channel1]\nChnlPort=not used\n[Channel2]\nChnlType=VSERIAL\n"
                "ChnlPort=/run/quillon/m1/COM3\nChnlUdpPeerIdle=0\nCmuxDebugMaxMiB=16\n");
  const TConfigCheck check(dir.File("quillon.ini"));
  EXPECT_TRUE(check.Problems().empty()) << Texts(check);
  // No port of channels 0 to 3 repeats an earlier one.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(check.PortTaken(i)) << i;
}

// The second of two sections naming one link is the one not made, however the path is written.
TEST(ConfigCheck, TheFirstOfTwoPortsOnOnePathKeepsIt) {
  TempDir dir;
  // Channel1 names COM1 by its full path in the directory and Channel3 goes through sub/.., so
  // relative ports are resolved in the file's directory. Channels 0 and 2 keep theirs, and only
  // the later section is marked taken.
  dir.Write("quillon.ini",
            "[ChannelPh]\nChnlPort=ttyS1\n"
            "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n"
            "[Channel1]\nChnlType=VSERIAL\nChnlPort=" +
                dir.File("COM1") +
                "\n"
                "[Channel2]\nChnlType=VSERIAL\nChnlPort=COM3\n"
                "[Channel3]\nChnlType=VSERIAL\nChnlPort=sub/../COM3\n");
  const TConfigCheck check(dir.File("quillon.ini"));
  EXPECT_FALSE(check.PortTaken(0));
  EXPECT_TRUE(check.PortTaken(1));
  EXPECT_FALSE(check.PortTaken(2));
  EXPECT_TRUE(check.PortTaken(3));
  // A repeated port is not fatal.
  EXPECT_TRUE(check.Usable());
}

TEST(ConfigCheck, FrameSizesOutsideTheEnginesRangeStandForTheDefault) {
  // 7 and 1516 are kept as the bounds of the range; anything outside, negatives included, becomes
  // 128.
  const std::pair<int, int> cases[] = {{6, 128}, {7, 7}, {1516, 1516}, {1517, 128}, {-5, 128}};
  for (auto [configured, taken] : cases) EXPECT_EQ(TConfigCheck::FrameSize(configured), taken);
}

std::string Source(const std::string& path) {
  return TempDir::ReadFile(std::string(QUILLON_SOURCE_DIR) + "/" + path);
}

// The reference names every key that is read, and its samples have nothing wrong in them.
TEST(ConfigCheck, TheReferenceNamesEveryKey) {
  const std::string page = Source("docs/configuration.md");
  ASSERT_FALSE(page.empty());
  // Joins the three key tables; each key must appear in backticks on the page.
  std::vector<const char*> keys(std::begin(ChannelKeyNames), std::end(ChannelKeyNames));
  keys.insert(keys.end(), std::begin(MonitorKeyNames), std::end(MonitorKeyNames));
  keys.insert(keys.end(), std::begin(WindowKeyNames), std::end(WindowKeyNames));
  for (const char* key : keys)
    EXPECT_NE(page.find("`" + std::string(key) + "`"), std::string::npos) << key;
}

TEST(ConfigCheck, TheSamplesHaveNothingWrong) {
  const std::string page = Source("docs/configuration.md");
  std::vector<std::string> samples{Source("docs/examples/quillon.ini")};
  // Each ```ini block on the page is a sample, and 7 is the length of that marker with its
  // newline. With the example file this gives three samples, so a block added or lost fails the
  // size check.
  for (std::size_t at = page.find("```ini\n"); at != std::string::npos;
       at = page.find("```ini\n", at + 1)) {
    const std::size_t from = at + 7;
    samples.push_back(page.substr(from, page.find("```", from) - from));
  }
  ASSERT_EQ(samples.size(), 3u);
  for (const std::string& sample : samples) {
    SCOPED_TRACE(sample.substr(0, 60));
    TempDir dir;
    dir.Write("quillon.ini", sample);
    const TConfigCheck check(dir.File("quillon.ini"));
    EXPECT_TRUE(check.Problems().empty()) << Texts(check);
  }
}

// The reference's first example is the file make run writes.
TEST(ConfigCheck, TheFirstExampleIsWhatMakeRunWrites) {
  const std::string page = Source("docs/configuration.md");
  const std::size_t from = page.find("```ini\n") + 7;
  const std::string example = page.substr(from, page.find("```", from) - from);
  const std::string script = Source("scripts/run");
  const std::size_t start = script.find("cat <<INI\n") + 10;
  // Takes the heredoc body between "cat <<INI\n" (10 characters) and the closing INI line, keeping
  // its last newline, and puts PATH where the script has $link (5 characters).
  std::string written = script.substr(start, script.find("\nINI\n", start) + 1 - start);
  written.replace(written.find("$link"), 5, "PATH");
  // Rebuilds the four virtual port sections the script writes with printf, COM numbers from 1; the
  // assertion below confirms that the printf format is still the one rebuilt here.
  for (int i = 0; i < 4; ++i)
    written += "[Channel" + std::to_string(i) + "]\nChnlType=VSERIAL\nChnlPort=COM" +
               std::to_string(i + 1) + "\nChnlServerMode=1\n";
  ASSERT_NE(
      script.find("printf '[Channel%d]\\nChnlType=VSERIAL\\nChnlPort=COM%d\\nChnlServerMode=1\\n'"),
      std::string::npos);
  EXPECT_EQ(example, written);
}

}  // namespace
