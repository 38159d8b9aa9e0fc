/*
 * Builds a port's hour window: a full-size rate plot above a strip chart covering the same
 * seconds. Draw first hands the rates to the plot. Then, when the second or the event log's
 * version has moved, it replays the whole log. Line events before the window only set the starting
 * levels, those inside add steps, and open and close events inside become marks on the top row.
 */
#include "app/PortHistoryView.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QList>
#include <QPointF>
#include <QScatterSeries>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "app/History.h"
#include "app/RatePlot.h"

namespace {

constexpr const char* kLineNames[] = {"DSR", "CTS", "DCD", "RI", "DTR", "RTS"};
// Rows from the top: the application's open and close, then the lines in the panel's order.
constexpr int kRows = 7;
// Kind 0 (DSR) gets row 5, spanning 5 to 6, and kind 5 (RTS) gets row 0; the open and close marks
// take row 6.
double RowBase(int kind) {
  return kRows - 2 - kind;
}
// A line at 0 is drawn 0.15 above its row's base and at 1 0.75 above, so neighbouring rows never
// touch: 5.15 and 5.75, then 6.15.
constexpr double kOff = 0.15;
constexpr double kOn = 0.75;
constexpr double kMarksRow = kRows - 0.5;

}  // namespace

TFormPortHistory::TFormPortHistory(QWidget* parent, int index) : QDialog(parent) {
  setObjectName(QStringLiteral("FormPortHistory%1").arg(index));
  setWindowTitle(QStringLiteral("Port %1: the last hour").arg(index));
  setSizeGripEnabled(true);
  resize(900, 520);
  auto* column = new QVBoxLayout(this);
  PlotHour = new TRatePlot(this, QStringLiteral("PlotHour"), QStringLiteral("Tx"),
                           QStringLiteral("Rx"), QStringLiteral("B/s"), kSpanSeconds, false);
  PlotHour->setMinimumHeight(200);
  column->addWidget(PlotHour, 3);

  QChart* chart = NewBareChart();
  chart->legend()->setVisible(false);
  axis_time_ = new QDateTimeAxis;
  axis_time_->setFormat(QStringLiteral("hh:mm"));
  axis_time_->setTickCount(7);
  auto* rows = new QCategoryAxis;
  rows->setRange(0, kRows);
  rows->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
  rows->setGridLineVisible(false);
  // A category axis wants its end values rising, so the labels go from RTS (ending at 1) up to DSR
  // (ending at 6), each centred on its row.
  for (int kind = EVENT_RTS; kind >= EVENT_DSR; --kind)
    rows->append(QLatin1String(kLineNames[kind]), RowBase(kind) + 1);
  rows->append(QStringLiteral("open"), kRows);
  chart->addAxis(axis_time_, Qt::AlignBottom);
  chart->addAxis(rows, Qt::AlignLeft);
  for (int kind = EVENT_DSR; kind <= EVENT_RTS; ++kind) {
    SeriesLines[kind] = new QLineSeries;
    SeriesLines[kind]->setName(QLatin1String(kLineNames[kind]));
  }
  SeriesOpened = new QScatterSeries;
  SeriesOpened->setName(QStringLiteral("opened"));
  SeriesOpened->setColor(QColor(0, 150, 0));
  SeriesClosed = new QScatterSeries;
  SeriesClosed->setName(QStringLiteral("closed"));
  SeriesClosed->setColor(Qt::darkGray);
  for (QScatterSeries* s : {SeriesOpened, SeriesClosed}) s->setMarkerSize(9);
  for (QLineSeries* s : SeriesLines) chart->addSeries(s);
  chart->addSeries(SeriesOpened);
  chart->addSeries(SeriesClosed);
  for (QAbstractSeries* s : chart->series()) {
    s->attachAxis(axis_time_);
    s->attachAxis(rows);
  }
  StripLines = new QChartView(chart, this);
  StripLines->setObjectName(QStringLiteral("StripLines"));
  StripLines->setRenderHint(QPainter::Antialiasing);
  StripLines->setMinimumHeight(160);
  column->addWidget(StripLines, 2);
}

bool TFormPortHistory::Draw(const TRateHistory& rates, const TEventLog& events, std::int64_t last) {
  const bool plotted = PlotHour->Draw(rates, last);
  // The rates redraw by their own check; the strip is rebuilt only when the second or the log has
  // moved on.
  if (last == drawn_last_ && events.Version() == drawn_version_) return plotted;
  drawn_last_ = last;
  drawn_version_ = events.Version();

  // With last 7200 the strip starts at 3601000 ms: seconds 3601 to 7200, the same hour as the rate
  // plot.
  const std::int64_t firstMs = (last - kSpanSeconds + 1) * 1000;
  // The moments of the second under way are shown where they are, a little beyond the rates.
  const std::int64_t lastMs =
      events.Events().empty() ? last * 1000 : std::max(last * 1000, events.Events().back().AtMs);
  std::array<std::int64_t, TEventLog::kLevels> level = events.Start();
  std::array<QList<QPointF>, TEventLog::kLevels> steps;
  QList<QPointF> opened, closed;
  auto y = [](int kind, std::int64_t value) { return RowBase(kind) + (value ? kOn : kOff); };
  bool begun = false;
  // Puts each line's level at the window's start as its first point, once: before the first step
  // inside the window, or at the end when there is none.
  auto begin = [&] {
    if (begun) return;
    begun = true;
    for (int k = 0; k < TEventLog::kLevels; ++k)
      steps[static_cast<std::size_t>(k)].append(
          QPointF(static_cast<double>(firstMs), y(k, level[static_cast<std::size_t>(k)])));
  };
  for (const TEventLog::TEvent& e : events.Events()) {
    if (e.AtMs >= firstMs) begin();
    const double x = static_cast<double>(e.AtMs);
    if (e.Kind >= EVENT_DSR && e.Kind <= EVENT_RTS) {
      auto& now = level[static_cast<std::size_t>(e.Kind)];
      // A change is two points at the same moment, old level then new, which draws a vertical
      // step; a repeated value adds nothing but still sets the level.
      if (e.AtMs >= firstMs && now != e.Value) {
        steps[static_cast<std::size_t>(e.Kind)].append(QPointF(x, y(e.Kind, now)));
        steps[static_cast<std::size_t>(e.Kind)].append(QPointF(x, y(e.Kind, e.Value)));
      }
      now = e.Value;
    } else if (e.AtMs >= firstMs && (e.Kind == EVENT_OPEN || e.Kind == EVENT_CLOSE)) {
      (e.Kind == EVENT_OPEN ? opened : closed).append(QPointF(x, kMarksRow));
    }
  }
  begin();
  for (int k = 0; k < TEventLog::kLevels; ++k) {
    auto& points = steps[static_cast<std::size_t>(k)];
    // Each line runs on at its last level to the strip's right edge.
    points.append(QPointF(static_cast<double>(lastMs), y(k, level[static_cast<std::size_t>(k)])));
    SeriesLines[k]->replace(points);
  }
  SeriesOpened->replace(opened);
  SeriesClosed->replace(closed);
  axis_time_->setRange(QDateTime::fromMSecsSinceEpoch(firstMs),
                       QDateTime::fromMSecsSinceEpoch(lastMs));
  return true;
}
