// The main window with everything real: the session on the simulated module, four virtual
// serial ports in a scratch folder, and applications opening them with termios.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Main.h"
#include "app/StatusBar.h"
#include "app/Tcmuxport.h"
#include "tests/gui/scripted_modal.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"

class FormWithModule : public ::testing::Test {
 protected:
  ~FormWithModule() override {
    form_.reset();  // before the module goes
  }

  void StartModule(std::vector<std::string> options, testing_support::ModemSimProcess& sim) {
    std::vector<std::string> args{"--link", dir_.File("modem"), "--events", dir_.File("events")};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(sim.Start(testing_support::ModemSimBinary(), args)) << sim.Stderr();
  }
  // The four ports COM1 to COM4 (or those named by prefix + 1 to 4) on the module's link.
  std::string Ini(const std::string& physical = "", const std::string& ports = "",
                  const std::string& system = "DisableTrayIcon=1\n",
                  const std::string& prefix = "COM") const {
    std::string ini = "[System]\n" + system + "EnableBitrate=1\n[ChannelPh]\nChnlType=RS232\n" +
                      "ChnlPort=" + dir_.File("modem") + "\nCmuxDsrSensitivity=0\n" + physical;
    for (int i = 0; i < 4; ++i)
      ini += "[Channel" + std::to_string(i) + "]\nChnlType=VSERIAL\nChnlServerMode=1\nChnlPort=" +
             dir_.File(prefix + std::to_string(i + 1)) + "\n" + ports;
    return ini;
  }
  void Start(std::vector<std::string> simOptions, const std::string& physical = "",
             const std::string& ports = "") {
    ASSERT_NO_FATAL_FAILURE(StartModule(simOptions, sim_));
    ASSERT_NO_FATAL_FAILURE(StartForm(Ini(physical, ports)));
  }
  void StartForm(const std::string& ini) {
    dir_.Write("quillon.ini", ini);
    form_ = std::make_unique<TFormMain>(nullptr, &modal_, dir_.File("quillon.ini"));
    form_->show();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Panel(i).LabelStatus->text(), "St: Idle") << i;
  }
  std::string Port(int i) const { return dir_.File("COM" + std::to_string(i + 1)); }
  TCmuxPort& Panel(int i) { return *form_->PortForms[static_cast<std::size_t>(i)]; }
  QString Status(int panel) { return form_->StatusBar->PanelText(panel); }
  std::string Events() const { return dir_.Read("events"); }

  // Lets the window run until the condition holds.
  static bool Until(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QTest::qWait(10);
    }
    return true;
  }
  // An AT typed on the port, answered while the window runs.
  bool At(testing_support::PortClient& app) {
    std::string got;
    return app.Send("AT\r") && Until([&] {
             app.ReadSome(0);
             got += app.Drain(0);
             return got.find("OK\r\n") != std::string::npos;
           });
  }
  bool Running() {
    return Until([&] { return form_->InitState == 2; });
  }
  bool Stopped() {
    return Until([&] { return form_->InitState == 0; });
  }

  testing_support::TempDir dir_;
  ScriptedModal modal_;
  testing_support::ModemSimProcess sim_;
  std::unique_ptr<TFormMain> form_;
};
