// The operator's commands with everything real: the PS menu and the mailslot reaching the
// simulated module, the close refused while an application holds a port, and Setup > Configure
// rebuilding the session and the ports.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QTimer>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/mailslot.h"
#include "platform/mailslot.h"
#include "src/tcmux.h"
#include "tests/gui/form_with_module.h"
#include "tests/support/notifysocket.h"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

int Entries(const char* folder) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

class Commands : public FormWithModule {
 protected:
  // The power-saving modes the module was asked for, in order.
  std::vector<int> PowerSaving() const {
    std::vector<int> modes;
    std::istringstream in(Events());
    const std::string mark = "power saving mode ";
    for (std::string line; std::getline(in, line);)
      if (const std::size_t at = line.find(mark); at != std::string::npos)
        modes.push_back(std::stoi(line.substr(at + mark.size())));
    return modes;
  }
  // As the mailslot client sends it.
  static int Send(const std::string& text) {
    return platform::SendMailslotMessage(QCoreApplication::applicationName().toStdString(), text);
  }
  QString Received() const { return form_->StatusBarMailslot->SimpleText(); }
};

TEST_F(Commands, PsItemsFollowTheSessionAndEachReachesTheModule) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}));
  EXPECT_FALSE(form_->PS->isEnabled());
  EXPECT_TRUE(form_->ModemType1->isEnabled());
  EXPECT_TRUE(form_->FrameSize1->isEnabled());
  {
    PortClient app(Port(0));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Running());
    EXPECT_TRUE(form_->PS->isEnabled());
    EXPECT_FALSE(form_->ModemType1->isEnabled());
    EXPECT_FALSE(form_->FrameSize1->isEnabled());
    const struct {
      QAction* item;
      int mode;
    } items[] = {{form_->GoPS0, 0},
                 {form_->GoPS5, 5},
                 {form_->GoPS7, 7},
                 {form_->GoPS9, 9},
                 {form_->ExitPS, 1}};  // wakes the module
    std::vector<int> asked;
    for (const auto& i : items) {
      i.item->trigger();
      asked.push_back(i.mode);
      ASSERT_TRUE(Until([&] { return PowerSaving() == asked; })) << Events();
    }
    EXPECT_TRUE(At(app));
  }
  ASSERT_TRUE(Stopped());
  EXPECT_FALSE(form_->PS->isEnabled());
  EXPECT_TRUE(form_->ModemType1->isEnabled());
  EXPECT_TRUE(form_->FrameSize1->isEnabled());
}

TEST_F(Commands, TheMailslotTakesOneMessagePerCycle) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}));
  PortClient app(Port(0));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(Running());
  ASSERT_EQ(Send("CFUN9"), 0);
  ASSERT_TRUE(Until([&] { return PowerSaving() == std::vector<int>{9}; })) << Events();
  EXPECT_TRUE(Received().startsWith("[")) << Received().toStdString();
  EXPECT_TRUE(Received().endsWith("] CFUN9")) << Received().toStdString();
  EXPECT_FALSE(form_->StatusBarMailslot->isVisible());

  // Sent at once, taken one by one: the messages taken by hand from here.
  for (const std::string& text :
       {std::string("cfun9"), std::string(), std::string("CFUN9\0x", 7), std::string("%s\x01<")})
    ASSERT_EQ(Send(text), 0);
  form_->ReadMailSlot();
  EXPECT_TRUE(Received().endsWith("] Bad command: cfun9")) << Received().toStdString();
  const QString bad = Received();
  form_->ReadMailSlot();  // the empty one is taken and not carried out
  EXPECT_EQ(Received(), bad);
  form_->ReadMailSlot();  // the text ends at its NUL
  EXPECT_TRUE(Received().endsWith("] CFUN9")) << Received().toStdString();
  form_->ReadMailSlot();
  EXPECT_TRUE(Received().endsWith(QString::fromLatin1("] Bad command: %s\x01<")));
  ASSERT_TRUE(Until([&] { return PowerSaving() == std::vector<int>{9, 9}; })) << Events();
  EXPECT_TRUE(At(app));
}

TEST_F(Commands, TheMailslotIsNamedByTheFile) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}, sim_));
  const std::string title = QCoreApplication::applicationName().toStdString();
  const struct {
    const char* system;
    std::string name;
  } cases[] = {{"", title}, {"MailslotName=\n", title}, {"MailslotName=modem2\n", "modem2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    form_.reset();
    ASSERT_NO_FATAL_FAILURE(StartForm(Ini("", "", std::string("DisableTrayIcon=1\n") + c.system)));
    for (const std::string& other : {title, std::string("modem2")}) {
      if (other != c.name) {
        EXPECT_NE(platform::SendMailslotMessage(other, "ping"), 0) << other;
      }
    }
    ASSERT_EQ(platform::SendMailslotMessage(c.name, "ping"), 0);
    form_->ReadMailSlot();
    EXPECT_TRUE(Received().endsWith("] Bad command: ping")) << Received().toStdString();
  }
}

TEST_F(Commands, TheCloseIsRefusedWhileAnApplicationHoldsAPort) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}));
  {
    PortClient app(Port(1));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Until([&] { return Panel(1).Opened.load(); }));
    EXPECT_FALSE(form_->close());
    ASSERT_EQ(modal_.messages.size(), 1u);
    EXPECT_EQ(modal_.messages[0].text, "Virtual Port Still Opened!!! Close Before Exit");
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(At(app));  // everything goes on
  }
  ASSERT_TRUE(Until([&] { return Panel(1).LabelStatus->text() == "St: Idle"; }));
  EXPECT_TRUE(form_->close());
  EXPECT_EQ(modal_.messages.size(), 1u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(form_->PortForms[static_cast<std::size_t>(i)], nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Port(i)))) << Port(i);
  }
  // The last application's close had ended the multiplexer and restored the module.
  const std::string events = Events();
  const std::size_t end = events.find("mux end");
  ASSERT_NE(end, std::string::npos) << events;
  EXPECT_NE(events.find("at< AT#CMUXMODE=0", end), std::string::npos) << events;
}

// Setup > Configure and the end of the program wait for the session to close (here the module
// takes over a second to restore its settings): the window goes on meanwhile and says why.
TEST_F(Commands, TheWindowGoesOnWhileTheSessionCloses) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at", "--delay", "AT#CMUXMODE=0=1200"}));
  const std::string ini = dir_.Read("quillon.ini");
  modal_.answer = [&](QDialog&) { return int(QDialog::Accepted); };
  for (bool end : {false, true}) {
    SCOPED_TRACE(end ? "the end" : "Configure");
    PortClient app(Port(0));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Running());
    ASSERT_TRUE(At(app));
    bool ran = false;
    QString shown;
    QTimer::singleShot(50, form_.get(), [&] {
      ran = true;
      shown = form_->StatusBarMessages->SimpleText();
    });
    if (end)
      form_->Shutdown();  // as a signal ends it, with the port open
    else
      form_->Configure1->trigger();
    EXPECT_TRUE(ran);
    EXPECT_EQ(shown.toStdString(), end ? "Closing" : "Wait For Virtual Port Reconfiguration");
    const std::string events = Events();
    const std::size_t at = events.rfind("mux end");
    ASSERT_NE(at, std::string::npos) << events;
    EXPECT_NE(events.find("at< AT#CMUXMODE=0", at), std::string::npos) << events;
  }
}

// Under systemd, Setup > Configure says it reloads, then that it is ready again and how it is once
// the new ports exist.
TEST_F(Commands, SystemdHearsTheReconfiguration) {
  NotifySocket systemd(dir_.File("notify"));
  ASSERT_TRUE(systemd.Ok());
  ::setenv("NOTIFY_SOCKET", systemd.Path().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("NOTIFY_SOCKET"); }
  } unset;
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}));
  ASSERT_TRUE(systemd.Until("READY=1")) << systemd.All();
  ASSERT_TRUE(systemd.Until("STATUS=No session, 0 of 4 ports open")) << systemd.All();
  modal_.answer = [&](QDialog&) { return int(QDialog::Accepted); };
  form_->Configure1->trigger();
  ASSERT_TRUE(systemd.Until("READY=1", 2)) << systemd.All();
  EXPECT_TRUE(systemd.Until("STATUS=No session, 0 of 4 ports open", 2)) << systemd.All();
  const std::string all = systemd.All();
  const std::size_t reloading = all.find("RELOADING=1");
  ASSERT_NE(reloading, std::string::npos) << all;
  EXPECT_GT(reloading, all.find("READY=1")) << all;
  EXPECT_LT(reloading, all.rfind("READY=1")) << all;
}

TEST_F(Commands, ConfigureRebuildsTheSessionAndThePortsAndLeavesNothingOfTheOld) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}, "CmuxMaxFrameSize=256\n"));
  // Cancelled, the dialog changes nothing.
  const TCmux* session = form_->Cmux.get();
  const TCmuxPort* first = form_->PortForms[0].get();
  form_->Configure1->trigger();
  ASSERT_EQ(modal_.dialogs.size(), 1u);
  EXPECT_EQ(form_->Cmux.get(), session);
  EXPECT_EQ(form_->PortForms[0].get(), first);

  // Once a session has come and gone, whatever starts lazily in this process is there.
  {
    PortClient app(Port(0));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Running());
  }
  ASSERT_TRUE(Stopped());
  const int threads = Entries("/proc/self/task");
  const int descriptors = Entries("/proc/self/fd");

  // Applied: another frame size in the file and four ports elsewhere.
  modal_.answer = [&](QDialog&) {
    dir_.Write("quillon.ini", Ini("CmuxMaxFrameSize=64\n", "", "DisableTrayIcon=1\n", "NEW"));
    return int(QDialog::Accepted);
  };
  {
    PortClient app(Port(0));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Running());
    ASSERT_TRUE(At(app));
    form_->Configure1->trigger();
    ASSERT_EQ(modal_.dialogs.size(), 2u);
    // The old session closed down and gave the module its settings back.
    const std::string events = Events();
    const std::size_t end = events.find("mux end");
    ASSERT_NE(end, std::string::npos) << events;
    EXPECT_NE(events.find("at< AT#CMUXMODE=0", end), std::string::npos) << events;
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(Port(i)))) << Port(i);
      EXPECT_TRUE(fs::exists(dir_.File("NEW" + std::to_string(i + 1)))) << i;
      EXPECT_TRUE(Until([&] { return Panel(i).LabelStatus->text() == "St: Idle"; })) << i;
    }
    EXPECT_EQ(form_->StatusBarMessages->height(), 0);
    ASSERT_TRUE(form_->MailSlot && form_->MailSlot->Valid());
  }
  ASSERT_TRUE(Stopped());
  EXPECT_TRUE(Until([&] {
    return Entries("/proc/self/task") == threads && Entries("/proc/self/fd") == descriptors;
  })) << Entries("/proc/self/task")
      << " threads, " << threads << " before; " << Entries("/proc/self/fd") << " descriptors, "
      << descriptors << " before";

  // The next open goes through a new port, with the size the Frame Size menu still shows.
  PortClient app(dir_.File("NEW1"));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(Running());
  EXPECT_TRUE(At(app));
  EXPECT_EQ(form_->Cmux->GetCmuxFrameSize(), 256);
  EXPECT_TRUE(form_->N2561->isChecked());
  EXPECT_EQ(Status(4), "Frame: 256");
}

}  // namespace
