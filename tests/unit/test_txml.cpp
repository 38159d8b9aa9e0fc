#include <expat.h>
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "src/tconfig.h"
#include "src/treport.h"
#include "src/ttext.h"
#include "src/txml.h"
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
}

TEST(TXML, TheCutNeverSplitsAnEscape) {
  // The escaped text stops at the last whole piece within 1023 characters.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(1000, '&'),
       [] {
         std::string s;
         for (int i = 0; i < 204; ++i) s += "&amp;";
         return s;
       }()},
      {std::string(1019, 'x') + "\"y", std::string(1019, 'x')},
      {std::string(1017, 'x') + "'y", std::string(1017, 'x') + "&apos;"},
      {std::string(1020, 'x') + "<", std::string(1020, 'x')},
  };
  for (const auto& c : cases) {
    char text[kXmlText];
    SetText(text, c.in);
    EscapeXml(text);
    EXPECT_EQ(std::string(text), c.out);
  }
}

// What an XML parser reads from the file: false when it is not well formed.
struct Parsed {
  std::string test_item;
  std::vector<std::string> messages;
  std::string error;
};

Parsed Parse(const std::string& xml) {
  struct State {
    Parsed result;
    std::string text;
    bool in_message = false;
  } state;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(data);
        if (std::string(name) == "ResultElement")
          for (int i = 0; attributes[i]; i += 2)
            if (std::string(attributes[i]) == "TestItem") s->result.test_item = attributes[i + 1];
        s->in_message = std::string(name) == "Message";
        s->text.clear();
      },
      [](void* data, const XML_Char* name) {
        auto* s = static_cast<State*>(data);
        if (std::string(name) == "Message") s->result.messages.push_back(s->text);
        s->in_message = false;
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* s = static_cast<State*>(data);
    if (s->in_message) s->text.append(text, static_cast<std::size_t>(length));
  });
  if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_ERROR)
    state.result.error = XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return state.result;
}

TEST(TXML, FileIsWellFormedWhateverTheTexts) {
  // Each row: the text given, and what a parser reads back from the file.
  struct {
    std::string text;
    std::string read;
  } cases[] = {
      {"He said \"x<y & z>w\", it's", "He said \"x<y & z>w\", it's"},
      {"&amp; stays text", "&amp; stays text"},
      {std::string(1019, 'x') + "&<", std::string(1019, 'x')},
      {std::string(400, '"'), std::string(170, '"')},
      // Bytes XML cannot carry are shown as the log shows them.
      {"bell\x07 esc\x1b del\x7f high\xff tab\t end\r\n",
       "bell<07> esc<1B> del<7F> high<FF> tab<09> end<CR><LF>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    TempDir dir;
    {
      TXML xml(dir.File("output.xml").c_str());
      xml.SetTestItem(c.text.c_str());
      xml.AddError(c.text.c_str());
      xml.AddWarning(c.text.c_str());
    }
    const Parsed parsed = Parse(dir.Read("output.xml"));
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.test_item, c.read);
    EXPECT_EQ(parsed.messages, (std::vector<std::string>{c.read, c.read}));
  }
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
