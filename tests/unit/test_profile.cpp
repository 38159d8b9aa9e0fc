#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// An editor's UTF-8 byte-order mark before the first section does not hide it, and a write keeps
// the mark where it was.
TEST(ProfileRead, AByteOrderMarkIsNoPartOfTheFirstLine) {
  TempDir dir;
  dir.Write("q.ini", "\xEF\xBB\xBF[ChannelPh]\r\nChnlPort=COM3\r\n");
  EXPECT_EQ(platform::ProfileReadString(dir.File("q.ini"), "ChannelPh", "ChnlPort", ""), "COM3");
  ASSERT_TRUE(platform::ProfileWriteString(dir.File("q.ini"), "ChannelPh", "ChnlSpeed", "9600"));
  EXPECT_EQ(dir.Read("q.ini"), "\xEF\xBB\xBF[ChannelPh]\r\nChnlPort=COM3\r\nChnlSpeed=9600\r\n");
}

TEST(ProfileRead, SectionsAndTheirKeysAsReadingSeesThem) {
  const ProfileFile f = ProfileFile::Parse(kSample);
  EXPECT_EQ(f.Sections(), (std::vector<std::string>{"System", "ChannelPh", "channelph"}));
  EXPECT_TRUE(f.HasSection("CHANNELPH"));
  EXPECT_FALSE(f.HasSection("Channel1"));
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(f.Entries("system"), (Entries{{"Top", "120"}}));
  // The first section of the name only, the comment and the line without '=' left out.
  const Entries ph = f.Entries("ChannelPh");
  ASSERT_EQ(ph.size(), 8u);
  EXPECT_EQ(ph[0], (std::pair<std::string, std::string>{"ChnlPort", "COM3"}));
  EXPECT_EQ(ph[5], (std::pair<std::string, std::string>{"Debug", "-12abc"}));
  EXPECT_TRUE(f.Entries("Missing").empty());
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

// A link planted where the old writer put its temporary file leads nowhere: what it points at
// stays as it was, and the configuration stays a file of its own.
TEST(ProfileWrite, APlantedLinkBesideTheFileIsNotFollowed) {
  TempDir dir;
  const std::string ini = dir.File("quillon.ini");
  dir.Write("quillon.ini", "[System]\nTop=1\n");
  dir.Write("victim", "precious\n");
  ASSERT_EQ(symlink(dir.File("victim").c_str(), (ini + ".tmp").c_str()), 0);
  ASSERT_TRUE(platform::ProfileWriteString(ini, "System", "Left", "300"));
  EXPECT_EQ(dir.Read("victim"), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(ini));
  EXPECT_EQ(dir.Read("quillon.ini"), "[System]\nTop=1\nLeft=300\n");
  EXPECT_TRUE(std::filesystem::is_symlink(ini + ".tmp"));
}

// A configuration that is a link (to a shared file, say) is written where the link leads, through
// a chain of links too, and stays linked; nothing is left beside any of them.
TEST(ProfileWrite, ALinkedFileIsWrittenThroughAndStaysLinked) {
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link name, what it points at
    bool exists;
  } cases[] = {
      {"relative link", {{"quillon.ini", "conf/real.ini"}}, true},
      {"absolute link", {{"quillon.ini", "@/conf/real.ini"}}, true},
      {"chain of links", {{"quillon.ini", "middle.ini"}, {"middle.ini", "conf/real.ini"}}, true},
      {"link to a file not there yet", {{"quillon.ini", "conf/real.ini"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directory(dir.File("conf"));
    if (c.exists) dir.Write("conf/real.ini", "; shared\n[System]\nTop=1\n");
    for (const auto& [name, to] : c.links) {
      const std::string target = to[0] == '@' ? dir.Path() + to.substr(1) : to;
      ASSERT_EQ(symlink(target.c_str(), dir.File(name).c_str()), 0);
    }
    ASSERT_TRUE(platform::ProfileWriteString(dir.File("quillon.ini"), "System", "Left", "300"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("quillon.ini")));
    EXPECT_EQ(dir.Read("conf/real.ini"),
              c.exists ? "; shared\n[System]\nTop=1\nLeft=300\n" : "[System]\nLeft=300\n");
    EXPECT_EQ(platform::ProfileReadInt(dir.File("quillon.ini"), "System", "Left", 0), 300);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path() + "/conf"))
      ++entries;
    EXPECT_EQ(entries, 1);
  }
}

// A line end in a section, key or value would end the key's line and start one of the caller's
// choosing; a key or section that reads back as something else (a section header, a comment,
// another name) would change what other keys read. Such a write is refused and the file stays as
// it was.
TEST(ProfileWrite, TextThatWouldNotReadBackAsItsOwnLineIsRefused) {
  struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"System", "Top", "1\n[ChannelPh]\nChnlIPSerialDll=/tmp/evil.so"},
      {"System", "Top", "1\rChnlType=TCP"},
      {"System", "Top\nChnlType", "TCP"},
      {"System]\n[ChannelPh", "ChnlType", "TCP"},
      {"System", "[ChannelPh]", "x"},
      {"System", ";Top", "2"},
      {"System", "Top=2;Left", "3"},
      {"System", " Top", "2"},
      {" ChannelPh ", "ChnlType", "TCP"},
      {"Channel]Ph", "ChnlType", "TCP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "/" + c.value);
    TempDir dir;
    const std::string path = dir.File("quillon.ini");
    dir.Write("quillon.ini", "[System]\nTop=1\n[ChannelPh]\nChnlType=RS232\n");
    EXPECT_FALSE(platform::ProfileWriteString(path, c.section, c.key, c.value));
    EXPECT_EQ(dir.Read("quillon.ini"), "[System]\nTop=1\n[ChannelPh]\nChnlType=RS232\n");
  }
}

// An administrator's file (root:quillon 0640, say) keeps its owner, group and mode when the
// program writes the window's place into it.
TEST(ProfileWrite, KeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  TempDir dir;
  const std::string path = dir.File("quillon.ini");
  dir.Write("quillon.ini", "[System]\nTop=1\n");
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(platform::ProfileWriteString(path, "System", "Left", "300"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Read("quillon.ini"), "[System]\nTop=1\nLeft=300\n");
}

}  // namespace
