// What the window draws of the traffic and of the link, with everything real: the session on the
// simulated module, four virtual serial ports, and applications writing to them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineSeries>
#include <QScatterSeries>
#include <QSystemTrayIcon>
#include <QTest>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/History.h"
#include "app/LinkHealth.h"
#include "app/Main.h"
#include "app/PortHistoryView.h"
#include "app/RatePlot.h"
#include "app/StatusBar.h"
#include "app/Tcmuxport.h"
#include "tests/gui/form_with_module.h"

using namespace testing_support;

namespace {

// What a series shows over its span, all its points added (in the plot's unit).
double Sum(const QLineSeries* series) {
  double sum = 0;
  for (const QPointF& p : series->points()) sum += p.y();
  return sum;
}

// The seconds of a series with data.
int Busy(const QLineSeries* series) {
  int n = 0;
  for (const QPointF& p : series->points()) n += p.y() > 0;
  return n;
}

class Plots : public FormWithModule {
 protected:
  // Keeps data flowing through the port until the condition holds.
  bool Echo(PortClient& app, const std::function<bool()>& done) {
    return Until([&] {
      app.Send(std::string(200, 'x'));
      app.Drain(0);
      return done();
    });
  }
};

TEST_F(Plots, APortsPlotGrowsWithItsTrafficEachWay) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "echo"}));
  TRatePlot* plot = Panel(1).PlotRate;
  EXPECT_TRUE(plot->isVisible());
  PortClient app(Port(1));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(Running());
  // Seconds end one after another: each way, the seconds with data on the plot grow in number
  // while the data flows.
  int out = 0, in = 0;
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(Echo(app, [&] { return Busy(plot->SeriesOut) > out && Busy(plot->SeriesIn) > in; }))
        << second;
    out = Busy(plot->SeriesOut);
    in = Busy(plot->SeriesIn);
  }
  EXPECT_EQ(plot->SeriesOut->count(), 120);  // two minutes, one point a second
  // The other ports carried nothing.
  EXPECT_EQ(Sum(Panel(0).PlotRate->SeriesOut), 0);
  EXPECT_EQ(Panel(0).Traffic().LastActive(), -1);
}

// Minimised, the window draws nothing but keeps the history; back on screen it shows it all.
TEST_F(Plots, AMinimisedWindowDrawsNothingAndCatchesUpWhenShown) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "echo"}));
  TRatePlot* plot = Panel(0).PlotRate;
  PortClient app(Port(0));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(Running());
  form_->showMinimized();
  ASSERT_TRUE(Until([&] { return form_->isMinimized(); }));
  const QList<QPointF> drawn = plot->SeriesOut->points();
  const int busy = Busy(plot->SeriesOut);
  const std::int64_t from = QDateTime::currentSecsSinceEpoch();
  // Traffic in three seconds, none of them drawn.
  ASSERT_TRUE(Echo(app, [&] { return Panel(0).Traffic().LastActive() >= from + 2; }));
  EXPECT_EQ(plot->SeriesOut->points(), drawn);
  form_->showNormal();
  EXPECT_TRUE(Until([&] { return Busy(plot->SeriesOut) >= busy + 2; }));
}

TEST_F(Plots, AClickOnThePlotShowsTheHourWithTheLinesAndTheApplicationsVisits) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "echo"}));
  TCmuxPort& panel = Panel(2);
  {
    PortClient app(Port(2));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Running());
    ASSERT_TRUE(Until([&] { return panel.CheckBoxDTR->isChecked(); }));
    ASSERT_TRUE(Echo(app, [&] { return panel.Traffic().LastActive() > 0; }));
  }
  ASSERT_TRUE(Until([&] { return panel.LabelStatus->text() == "St: Idle"; }));
  QTest::mouseClick(panel.PlotRate->viewport(), Qt::LeftButton);
  ASSERT_NE(panel.FormHistory, nullptr);
  EXPECT_TRUE(panel.FormHistory->isVisible());
  EXPECT_EQ(panel.FormHistory->PlotHour->SeriesOut->count(), 3600);
  EXPECT_TRUE(Until([&] { return Sum(panel.FormHistory->PlotHour->SeriesIn) > 0; }));
  EXPECT_TRUE(Until([&] {
    return panel.FormHistory->SeriesOpened->count() == 1 &&
           panel.FormHistory->SeriesClosed->count() == 1;
  }));
  // DTR rose with the application and fell when it went: its strip steps up and down again.
  const QList<QPointF> dtr = panel.FormHistory->SeriesLines[TFormPortHistory::EVENT_DTR]->points();
  ASSERT_GE(dtr.size(), 4);
  std::vector<double> levels;
  for (const QPointF& p : dtr)
    if (levels.empty() || levels.back() != p.y()) levels.push_back(p.y());
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_LT(levels[0], levels[1]);
  EXPECT_EQ(levels[0], levels[2]);
  // In time order: opened before closed.
  EXPECT_LT(panel.FormHistory->SeriesOpened->at(0).x(), panel.FormHistory->SeriesClosed->at(0).x());
}

// A frame the module spoils is counted, marked on the link's plot and told in the tray.
TEST_F(Plots, ASpoiltFrameIsCountedMarkedAndToldInTheTray) {
  modal_.tray = true;
  ASSERT_NO_FATAL_FAILURE(
      StartModule({"--data", "echo", "--corrupt", "5", "--fault-dlc", "1"}, sim_));
  ASSERT_NO_FATAL_FAILURE(StartForm(Ini("", "", "DisableTrayIcon=0\n")));
  ASSERT_NE(form_->TrayWindow, nullptr);
  ASSERT_TRUE(Until([&] { return form_->isHidden(); }));  // gone to the tray
  TLinkHealth* link = form_->LinkHealth;
  EXPECT_EQ(link->LabelLinkSession->text(), "Session: none");
  PortClient app(Port(0));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(Running());
  EXPECT_TRUE(Until([&] { return link->LabelLinkModule->text().startsWith("Module: "); }));
  ASSERT_TRUE(Echo(app, [&] { return !link->Errors().Events().empty(); }));
  const QString errors = link->LabelLinkErrors->text();
  EXPECT_TRUE(errors.startsWith("Errors: FCS ")) << errors.toStdString();
  EXPECT_FALSE(errors.startsWith("Errors: FCS 0,")) << errors.toStdString();
  EXPECT_TRUE(form_->TrayWindow->toolTip().contains(errors))
      << form_->TrayWindow->toolTip().toStdString();
  EXPECT_TRUE(form_->TrayWindow->toolTip().contains("Session: running since"));
  // In the tray the window drew nothing; shown again, it draws the marks.
  EXPECT_EQ(link->PlotLink->SeriesMarks->count(), 0);
  form_->TrayWndProc(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(Until([&] { return link->PlotLink->SeriesMarks->count() > 0; }));
  EXPECT_GT(Sum(link->PlotLink->SeriesIn), 0);
}

// A path longer than its label loses its middle, both ends still read, and is whole in the
// tooltip.
TEST_F(Plots, ALongPathIsElidedInTheMiddleWithTheWholeInTheTooltip) {
  const std::string folder = "ports-of-the-module-in-the-second-rack-from-the-left";
  std::filesystem::create_directories(dir_.File(folder));
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "echo"}, sim_));
  ASSERT_NO_FATAL_FAILURE(StartForm(Ini("", "", "DisableTrayIcon=1\n", folder + "/COM")));
  QLabel* label = Panel(0).LabelPort;
  const QString whole = QString::fromStdString("Port: " + dir_.File(folder + "/COM1"));
  EXPECT_EQ(label->toolTip(), whole);
  EXPECT_NE(label->text(), whole);
  EXPECT_TRUE(label->text().startsWith("Port: ")) << label->text().toStdString();
  EXPECT_TRUE(label->text().endsWith("/COM1")) << label->text().toStdString();
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
  // The status bar's panel of the module's port, narrower still, does the same.
  const auto* panel = form_->StatusBar->findChild<QLabel*>("StatusBarPanel1");
  ASSERT_NE(panel, nullptr);
  const QString link = QString::fromStdString("Port: " + dir_.File("modem"));
  EXPECT_EQ(Status(1), link);
  EXPECT_EQ(panel->toolTip(), link);
  EXPECT_TRUE(panel->text().endsWith("/modem")) << panel->text().toStdString();
  EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->width());
}

// The window starts at the least size its layout needs; made larger, it gives the room to the
// panels and their plots.
TEST_F(Plots, TheWindowGrowsFromItsLeastSizeAndThePlotsTakeTheRoom) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "echo"}));
  const QSize least = form_->minimumSize();
  EXPECT_EQ(form_->size(), least);
  const int plotWidth = Panel(0).PlotRate->width();
  form_->resize(least + QSize(400, 200));
  EXPECT_TRUE(Until([&] { return Panel(0).PlotRate->width() >= plotWidth + 90; }));
  // The bars stay at the bottom, under the port group.
  EXPECT_EQ(form_->StatusBar->geometry().bottom(), form_->ClientHeight() - 1);
  EXPECT_GE(form_->LinkHealth->y(), form_->GroupBoxVirtual->geometry().bottom());
  // Narrower than the least the window does not go.
  form_->resize(least - QSize(100, 100));
  EXPECT_TRUE(Until([&] { return form_->size() == least; }));
}

// The hour is a ring of seconds: a second comes back into use an hour later, and what is older
// than the hour before the newest second is gone.
TEST(RateHistory, KeepsTheLastHourAndNoMore) {
  TRateHistory h;
  h.Add(1000, 5, 7);
  h.Add(1000, 1, 0);
  h.Add(1001, 0, 0);  // nothing moved: not even the version changes
  EXPECT_EQ(h.Version(), 2u);
  EXPECT_EQ(h.At(1000).Out, 6u);
  EXPECT_EQ(h.At(1000).In, 7u);
  EXPECT_EQ(h.LastActive(), 1000);
  h.Add(1000 + TRateHistory::kSeconds - 1, 1, 1);
  EXPECT_EQ(h.At(1000).Out, 6u);  // still within the hour
  h.Add(1000 + TRateHistory::kSeconds, 2, 2);
  EXPECT_EQ(h.At(1000).Out, 0u);  // its slot was taken
  EXPECT_EQ(h.At(1000 + TRateHistory::kSeconds).Out, 2u);
  h.Add(1000, 9, 9);  // too old for the ring now
  EXPECT_EQ(h.At(1000 + TRateHistory::kSeconds).Out, 2u);
  EXPECT_EQ(h.At(1000).Out, 0u);
}

TEST(EventLog, ForgetsTheOldestButNotTheLevelsTheyLeft) {
  TEventLog log;
  log.Add({0, TFormPortHistory::EVENT_DTR, 1});
  log.Add({1000, TFormPortHistory::EVENT_OPEN, 1});
  log.Add({TEventLog::kKeepMs + 500, TFormPortHistory::EVENT_CTS, 1});
  ASSERT_EQ(log.Events().size(), 2u);  // the first is older than the hour before the newest
  EXPECT_EQ(log.Start()[TFormPortHistory::EVENT_DTR], 1);
  EXPECT_EQ(log.Level(TFormPortHistory::EVENT_DTR), 1);
  EXPECT_EQ(log.Level(TFormPortHistory::EVENT_CTS), 1);
  for (std::size_t i = 0; i < TEventLog::kMostEvents + 10; ++i)
    log.Add({TEventLog::kKeepMs + 1000, TFormPortHistory::EVENT_RI, static_cast<int>(i % 2)});
  EXPECT_EQ(log.Events().size(), TEventLog::kMostEvents);
  EXPECT_EQ(log.Level(TFormPortHistory::EVENT_CTS), 1);
}

}  // namespace
