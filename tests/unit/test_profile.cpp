#include <gtest/gtest.h>

#include "platform/profile.h"
#include "tests/support/tempdir.h"

using platform::ProfileFile;
using testing_support::TempDir;

namespace {

const char* kSample =
    "; settings\n"
    "[System]\n"
    "Top=120\n"
    "\n"
    "[ChannelPh]\n"
    "  ChnlPort =  COM3  \n"
    "ChnlSpeed=\"115200\"\n"
    "Quoted=' spaced '\n"
    "Half=\"open\n"
    "no equals sign here\n"
    ";ChnlFlow=S\n"
    "chnlport=COM9\n"
    "Debug=-12abc\n"
    "Huge=99999999999999\n"
    "Word=abc\n"
    "[channelph]\n"
    "Later=1\n";

TEST(ProfileRead, FollowsWindowsRules) {
  const ProfileFile f = ProfileFile::Parse(kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"System", "Top", "120"},
      {"CHANNELPH", "CHNLPORT", "COM3"},     // case-insensitive, blanks trimmed, first wins
      {"ChannelPh", "ChnlSpeed", "115200"},  // one pair of quotes removed
      {"ChannelPh", "Quoted", " spaced "},   // the blanks inside the quotes stay
      {"ChannelPh", "Half", "\"open"},       // unmatched quote kept
      {"ChannelPh", "ChnlFlow", "<none>"},   // comment
      {"ChannelPh", "no equals sign here", "<none>"},
      {"ChannelPh", "Later", "<none>"},  // only the first matching section counts
      {"Missing", "Top", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(f.GetString(c.section, c.key, "<none>"), c.expected);
  }
}

TEST(ProfileRead, IntegersTakeTheLeadingNumber) {
  const ProfileFile f = ProfileFile::Parse(kSample);
  EXPECT_EQ(f.GetInt("System", "Top", 5), 120);
  EXPECT_EQ(f.GetInt("ChannelPh", "Debug", 5), -12);
  EXPECT_EQ(f.GetInt("ChannelPh", "Huge", 5), 2147483647);
  EXPECT_EQ(f.GetInt("ChannelPh", "Word", 5), 5);
  EXPECT_EQ(f.GetInt("ChannelPh", "Absent", 7), 7);
}

TEST(ProfileRead, LongValuesAreCutToTheBuffer) {
  const ProfileFile f = ProfileFile::Parse("[A]\nK=" + std::string(2000, 'x') + "\n");
  EXPECT_EQ(f.GetString("A", "K", "", 1023).size(), 1022u);
}

TEST(ProfileRead, MissingFileGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(platform::ProfileReadString(dir.File("none.ini"), "A", "B", "dflt"), "dflt");
  EXPECT_EQ(platform::ProfileReadInt(dir.File("none.ini"), "A", "B", 42), 42);
}

TEST(ProfileWrite, ReplacesInPlaceAndKeepsEverythingElse) {
  TempDir dir;
  const std::string path = dir.File("q.ini");
  dir.Write("q.ini",
            "; top comment\r\n"
            "[System]\r\n"
            "Top=1\r\n"
            "[ChannelPh]\r\n"
            "; port of the module\r\n"
            "chnlport = COM1\r\n"
            "ChnlSpeed=9600\r\n"
            "\r\n"
            "[Channel0]\r\n"
            "ChnlPort=COM10\r\n");
  ASSERT_TRUE(platform::ProfileWriteString(path, "channelph", "ChnlPort", "COM7"));
  ASSERT_TRUE(platform::ProfileWriteString(path, "ChannelPh", "CmuxDebug", "2"));
  ASSERT_TRUE(platform::ProfileWriteString(path, "Channel3", "ChnlType", "VSERIAL"));
  EXPECT_EQ(dir.Read("q.ini"),
            "; top comment\r\n"
            "[System]\r\n"
            "Top=1\r\n"
            "[ChannelPh]\r\n"
            "; port of the module\r\n"
            "ChnlPort=COM7\r\n"
            "ChnlSpeed=9600\r\n"
            "CmuxDebug=2\r\n"
            "\r\n"
            "[Channel0]\r\n"
            "ChnlPort=COM10\r\n"
            "[Channel3]\r\n"
            "ChnlType=VSERIAL\r\n");
}

TEST(ProfileWrite, CreatesTheFileAndSection) {
  TempDir dir;
  const std::string path = dir.File("new.ini");
  ASSERT_TRUE(platform::ProfileWriteString(path, "System", "Left", "300"));
  EXPECT_EQ(dir.Read("new.ini"), "[System]\nLeft=300\n");
  EXPECT_EQ(platform::ProfileReadInt(path, "system", "left", 0), 300);
}

TEST(ProfileWrite, UnwritablePlaceFailsAndWritesNothing) {
  TempDir dir;
  EXPECT_FALSE(platform::ProfileWriteString(dir.File("no/such/dir.ini"), "A", "B", "C"));
}

}  // namespace
