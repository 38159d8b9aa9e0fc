/*
 * The "Link" group box shows six fixed-width labels describing the engine's statistics, plus a
 * frame-rate plot that is built when the box is first shown. Follow takes each statistics sample,
 * turns the running frame and error totals into increments through TTotalFollower, stores them in
 * a TRateHistory and a TEventLog, and refreshes the labels. Forget restarts the followers for
 * counters that start over and shows the empty state. Text joins the full label texts from the
 * tooltips.
 */
#include "app/LinkHealth.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <numeric>

#include "app/Elide.h"
#include "app/RatePlot.h"
#include "src/tconfig.h"

namespace {

constexpr int kLabelWidth = 300;

// What each exit code of the engine means, in the operator's words.
struct ExitMeaning {
  int code;
  const char* text;
};
// Codes not listed here are shown as "an error" by ExitText.
constexpr ExitMeaning kExits[] = {
    {-100, "closed down in order"},
    {-1, "a frame could not be sent"},
    {-2, "the module dropped DSR"},
    {-3, "a DLC was in a bad state"},
    {-4, "the module's frames could not be taken"},
    {-5, "a frame found no room on the link"},
    {-6, "the keep-alive could not be sent"},
    {-7, "a DLC's close could not be sent"},
    {-8, "the close-down could not be sent"},
    {-9, "a data frame could not be built"},
    {-10, "flow control failed"},
    {-11, "the link is gone"},
    {-12, "the module closed the multiplexer"},
};

QString Clock(std::int64_t unixMs) {
  return QDateTime::fromMSecsSinceEpoch(unixMs).time().toString(QStringLiteral("HH:mm:ss"));
}

QString Duration(std::int64_t ms) {
  // 3,725,000 ms is 62 minutes, shown as "1 h 02 min"; anything below 60,000 ms is "under a
  // minute".
  const std::int64_t minutes = ms / 60000;
  if (minutes < 1) return QStringLiteral("under a minute");
  if (minutes < 60) return QStringLiteral("%1 min").arg(minutes);
  return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

std::uint64_t Sum(const std::array<std::uint64_t, 64>& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

QLabel* NewLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setFixedWidth(kLabelWidth);
  return label;
}

}  // namespace

TLinkHealth::TLinkHealth(QWidget* parent) : QGroupBox(QStringLiteral("Link"), parent) {
  setObjectName(QStringLiteral("GroupBoxLink"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 2, 8, 4);
  auto* facts = new QGridLayout;
  facts->setVerticalSpacing(2);
  LabelLinkSession = NewLabel(this, "LabelLinkSession");
  LabelLinkModule = NewLabel(this, "LabelLinkModule");
  LabelLinkFrames = NewLabel(this, "LabelLinkFrames");
  LabelLinkErrors = NewLabel(this, "LabelLinkErrors");
  LabelLinkKeepAlive = NewLabel(this, "LabelLinkKeepAlive");
  LabelLinkExit = NewLabel(this, "LabelLinkExit");
  facts->addWidget(LabelLinkSession, 0, 0);
  facts->addWidget(LabelLinkModule, 0, 1);
  facts->addWidget(LabelLinkFrames, 1, 0);
  facts->addWidget(LabelLinkErrors, 1, 1);
  facts->addWidget(LabelLinkKeepAlive, 2, 0);
  facts->addWidget(LabelLinkExit, 2, 1);
  row->addLayout(facts);
  row_ = row;
  // The height is fixed at kHeight whatever the layout asks.
  resize(width(), kHeight);
  // Starts the followers from 0 and fills the labels with the no-session texts.
  Forget();
}

// The plot is made when the strip is first shown: a window that nobody shows (a run without a
// display) never builds one.
void TLinkHealth::showEvent(QShowEvent* event) {
  QGroupBox::showEvent(event);
  // The plot is built only once; later shows keep it.
  if (PlotLink) return;
  PlotLink = new TRatePlot(this, QStringLiteral("PlotLink"), QStringLiteral("out"),
                           QStringLiteral("in"), QStringLiteral("frames/s"), 120, true);
  PlotLink->setToolTip(QStringLiteral("Frames each way; red marks: frames the module spoilt"));
  row_->addWidget(PlotLink, 1);
}

void TLinkHealth::Forget() {
  frames_in_.Restart();
  frames_out_.Restart();
  errors_seen_.Restart();
  TCmux::TStatistics none;
  ShowFacts(none, false, 0);
}

void TLinkHealth::Follow(const TCmux::TStatistics& statistics, bool failed, std::int64_t atMs) {
  // Each total is the sum over all 64 entries, and only the rise since the previous sample is
  // kept.
  const std::uint64_t in = frames_in_.Take(Sum(statistics.FramesIn));
  const std::uint64_t out = frames_out_.Take(Sum(statistics.FramesOut));
  // Counts go to the second of atMs; a sample with no new frames adds nothing.
  frames_.Add(atMs / 1000, out, in);
  // FCS and framing errors are summed, and an event is logged only when that sum rose; its kind,
  // kLevels, lies outside the levels, so Forget never takes it as a start state.
  if (const std::uint64_t spoilt =
          errors_seen_.Take(statistics.FcsErrors + statistics.FramingErrors))
    errors_.Add({atMs, TEventLog::kLevels, static_cast<std::int64_t>(spoilt)});
  ShowFacts(statistics, failed, atMs);
}

void TLinkHealth::ShowFacts(const TCmux::TStatistics& s, bool failed, std::int64_t atMs) {
  QString session = QStringLiteral("Session: none");
  QString module = QStringLiteral("Module: -");
  // A running session is shown only with a known start time; otherwise it reads as none, or as
  // ended when failed is set.
  if (s.Running && s.SessionStartedAtMs >= 0) {
    session = QStringLiteral("Session: running since %1 (%2)")
                  .arg(Clock(s.SessionStartedAtMs), Duration(atMs - s.SessionStartedAtMs));
    module = QStringLiteral("Module: %1, frame %2")
                 .arg(QLatin1String(ModemTypeName(s.ModemType)))
                 .arg(s.FrameSize);
  } else if (failed) {
    session = QStringLiteral("Session: ended, its ports still held");
  }
  ShowElided(LabelLinkSession, session);
  ShowElided(LabelLinkModule, module);
  // Shows the previous second, since the current one may still get counts from later samples.
  const TRateHistory::TCounts last = frames_.At(atMs / 1000 - 1);
  ShowElided(LabelLinkFrames, QStringLiteral("Frames/s: in %1, out %2").arg(last.In).arg(last.Out));
  ShowElided(LabelLinkErrors,
             QStringLiteral("Errors: FCS %1, framing %2").arg(s.FcsErrors).arg(s.FramingErrors));
  ShowElided(LabelLinkKeepAlive,
             s.KeepAliveRttUs < 0
                 ? QStringLiteral("Keep-alive: none yet")
                 : QStringLiteral("Keep-alive: %1 ms")
                       .arg(static_cast<double>(s.KeepAliveRttUs) / 1000.0, 0, 'f', 2));
  ShowElided(LabelLinkExit, s.LastExitAtMs < 0
                                ? QStringLiteral("Last exit: none")
                                : QStringLiteral("Last exit: [%1] at %2, %3")
                                      .arg(s.LastExit)
                                      .arg(Clock(s.LastExitAtMs), ExitText(s.LastExit)));
}

bool TLinkHealth::Draw(std::int64_t last) {
  // Returns false until the plot exists.
  return PlotLink && PlotLink->Draw(frames_, last, &errors_);
}

QString TLinkHealth::Text() const {
  QStringList lines;
  for (const QLabel* label : {LabelLinkSession, LabelLinkModule, LabelLinkFrames, LabelLinkErrors,
                              LabelLinkKeepAlive, LabelLinkExit})
    lines << label->toolTip();
  return lines.join(QLatin1Char('\n'));
}

QString TLinkHealth::ExitText(int code) {
  for (const ExitMeaning& e : kExits)
    if (e.code == code) return QLatin1String(e.text);
  return QStringLiteral("an error");
}
