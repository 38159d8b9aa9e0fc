#include "src/txml.h"

#include <gtest/gtest.h>

#include <regex>

#include "src/tconfig.h"
#include "src/treport.h"
#include "src/ttext.h"
#include "tests/support/tempdir.h"

using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

// Start and End carry the local time; replace them so that the rest can be compared exactly.
std::string Normalised(std::string xml) {
  xml = std::regex_replace(xml, std::regex(R"(\d\d/\d\d/\d{4} - \d\d:\d\d:\d\d)"), "DATE");
  return std::regex_replace(xml, std::regex(R"(<Timestamp>[ \d]\d:\d\d:\d\d<)"), "<Timestamp>T<");
}

TEST(TXML, RunWithoutIncidents) {
  TempDir dir;
  { TXML xml(dir.File("output.xml").c_str()); }
  EXPECT_EQ(Normalised(dir.Read("output.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ResultElement TestItem=\"Corvane test\">\n"
            "\t<ErrorCount>0</ErrorCount>\n"
            "\t<WarningCount>0</WarningCount>\n"
            "\t<Start>DATE</Start>\n"
            "\t<End>DATE</End>\n"
            "</ResultElement>\n");
}

TEST(TXML, EscapesEachMessage) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<b & c>d", "a&lt;b &amp; c&gt;d"},
      {"it's \"quoted\"", "it&apos;s &quot;quoted&quot;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    char text[kXmlText];
    SetText(text, c.in);
    EscapeXml(text);
    EXPECT_STREQ(text, c.out);
  }
  char full[kXmlText];
  SetText(full, std::string(1000, '&'));
  EscapeXml(full);
  EXPECT_EQ(std::string(full).size(), 1023u);
}

TEST(TCustomList, KeepsInsertionOrder) {
  TCustomList list;
  EXPECT_EQ(list.Delete(0), 1);
  for (const char* m : {"one", "two"}) {
    auto i = std::make_unique<TIncident>();
    SetText(i->Message, m);
    list.Add(std::move(i));
  }
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(list.Get(2), nullptr);
  EXPECT_STREQ(list.Get(1)->Message, "two");
  EXPECT_EQ(list.Delete(0), 0);
  EXPECT_STREQ(list.Get(0)->Message, "two");
  EXPECT_EQ(list.Count(), 1);
}

TEST(ResultsMode, ReporterWritesIncidentsAtKitStop) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  DevKitStart(dir.File("log.txt").c_str(), 1);
  TConfig c;
  SetText(c.Name, "Dev");
  TReport r(c);
  r.ReportWarning(0, "Op", "first <w>");
  r.ReportWarning(0, "Op", "second");
  r.ReportError(0, "Op", "it's bad & 100%");
  r.ReportWarning(0, "Op", "third");
  r.ReportLog(0, "Op", "not an incident");
  DevKitStop();
  const std::string xml = Normalised(dir.Read("output.xml"));
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ResultElement TestItem=\"Corvane test\">\n"
      "\t<ErrorCount>1</ErrorCount>\n"
      "\t<WarningCount>3</WarningCount>\n"
      "\t<Start>DATE</Start>\n"
      "\t<End>DATE</End>\n"
      "\t<Incident>\n\t\t<Timestamp>T</Timestamp>\n\t\t<Severity>Warning</Severity>\n"
      "\t\t<Message>first &lt;w&gt;</Message>\n\t</Incident>\n"
      "\t<Incident>\n\t\t<Timestamp>T</Timestamp>\n\t\t<Severity>Warning</Severity>\n"
      "\t\t<Message>second</Message>\n\t</Incident>\n"
      "\t<Incident>\n\t\t<Timestamp>T</Timestamp>\n\t\t<Severity>Error</Severity>\n"
      "\t\t<Message>it&apos;s bad &amp; 100&lt;25&gt;</Message>\n\t</Incident>\n"
      "\t<Incident>\n\t\t<Timestamp>T</Timestamp>\n\t\t<Severity>Warning</Severity>\n"
      "\t\t<Message>third</Message>\n\t</Incident>\n"
      "</ResultElement>\n";
  EXPECT_EQ(xml, expected);
}

TEST(ResultsMode, UnwritableFileLosesOnlyTheResults) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  std::filesystem::create_directory(dir.File("output.xml"));  // a folder where the file should go
  DevKitStart(dir.File("log.txt").c_str(), 1);
  TConfig c;
  SetText(c.Name, "Dev");
  TReport r(c);
  r.ReportError(0, "Op", "kept in the log");
  DevKitStop();
  EXPECT_EQ(dir.Read("log.txt"), "Dev              !-  kept in the log\r\n");
}

}  // namespace
