/*
 * Draws two per-second counts as lines over a fixed span with Qt Charts. Draw reads each second of
 * the span from the history twice. The first pass finds the largest count, which picks the unit
 * prefix and the axis height, and the second builds the points. Events of an optional log become
 * marks at their second. Drawing is skipped while the last second and both versions stay the same,
 * and a left press released inside the view emits Clicked.
 */
#include "app/RatePlot.h"

#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGraphicsLayout>
#include <QLegendMarker>
#include <QLineSeries>
#include <QList>
#include <QMouseEvent>
#include <QPointF>
#include <QScatterSeries>
#include <QValueAxis>
#include <algorithm>

#include "app/History.h"

namespace {

// Large rates read better with a prefix: "12.5 kB/s" rather than "12500 B/s".
struct Scale {
  double divisor;
  const char* prefix;
};
// Chosen from the span's largest count: 9999 stays in units, 25000 becomes 25 with k, and 25000000
// becomes 25 with M, so a prefixed axis never tops out below 10.
Scale ScaleFor(std::uint64_t most) {
  if (most >= 10'000'000) return {1e6, "M"};
  if (most >= 10'000) return {1e3, "k"};
  return {1, ""};
}

}  // namespace

QChart* NewBareChart() {
  auto* chart = new QChart;
  // Moves would redraw for a while after every change: a plot only jumps to the new state.
  chart->setAnimationOptions(QChart::NoAnimation);
  chart->setBackgroundRoundness(0);
  chart->setMargins(QMargins(0, 0, 0, 0));
  chart->layout()->setContentsMargins(0, 0, 0, 0);
  return chart;
}

TRatePlot::TRatePlot(QWidget* parent, const QString& name, const QString& outName,
                     const QString& inName, const QString& unit, std::int64_t spanSeconds,
                     bool compact)
    : QChartView(parent),
      SeriesOut(new QLineSeries),
      SeriesIn(new QLineSeries),
      SeriesMarks(new QScatterSeries),
      axis_time_(new QDateTimeAxis),
      axis_rate_(new QValueAxis),
      out_name_(outName),
      in_name_(inName),
      unit_(unit),
      span_(spanSeconds) {
  setObjectName(name);
  setRenderHint(QPainter::Antialiasing);
  setFrameShape(QFrame::NoFrame);
  QChart* chart = NewBareChart();
  QFont small = font();
  small.setPixelSize(compact ? 9 : 11);
  chart->legend()->setFont(small);
  chart->legend()->setAlignment(Qt::AlignBottom);
  SeriesMarks->setName(QStringLiteral("errors"));
  SeriesMarks->setMarkerSize(compact ? 6 : 8);
  SeriesMarks->setColor(Qt::red);
  SeriesMarks->setBorderColor(Qt::red);
  // Added in this order, so the legend lists out, in, then errors.
  for (QAbstractSeries* s :
       std::initializer_list<QAbstractSeries*>{SeriesOut, SeriesIn, SeriesMarks})
    chart->addSeries(s);
  // Spans longer than ten minutes label minutes only.
  axis_time_->setFormat(span_ > 600 ? QStringLiteral("hh:mm") : QStringLiteral("hh:mm:ss"));
  axis_time_->setTickCount(compact ? 2 : 7);
  axis_rate_->setTickCount(compact ? 3 : 5);
  axis_rate_->setMinorTickCount(0);
  for (QAbstractAxis* axis : std::initializer_list<QAbstractAxis*>{axis_time_, axis_rate_})
    axis->setLabelsFont(small);
  chart->addAxis(axis_time_, Qt::AlignBottom);
  chart->addAxis(axis_rate_, Qt::AlignLeft);
  for (QAbstractSeries* s : chart->series()) {
    s->attachAxis(axis_time_);
    s->attachAxis(axis_rate_);
  }
  // The marks say what they are only where there are any.
  chart->legend()->markers(SeriesMarks).first()->setVisible(false);
  setChart(chart);
}

bool TRatePlot::Draw(const TRateHistory& history, std::int64_t last, const TEventLog* marks) {
  const std::uint64_t marksVersion = marks ? marks->Version() : 0;
  // Nothing to redraw while the last second and the history's and log's versions all match;
  // without a log its version counts as 0.
  if (last == drawn_last_ && history.Version() == drawn_version_ && marksVersion == drawn_marks_)
    return false;
  drawn_last_ = last;
  drawn_version_ = history.Version();
  drawn_marks_ = marksVersion;

  // With a span of 60 and last 1000, seconds 941 to 1000 give 60 points.
  const std::int64_t first = last - span_ + 1;
  std::uint64_t most = 0;
  for (std::int64_t s = first; s <= last; ++s) {
    const TRateHistory::TCounts c = history.At(s);
    most = std::max({most, c.Out, c.In});
  }
  const Scale scale = ScaleFor(most);
  QList<QPointF> out, in;
  out.reserve(static_cast<qsizetype>(span_));
  in.reserve(static_cast<qsizetype>(span_));
  for (std::int64_t s = first; s <= last; ++s) {
    const TRateHistory::TCounts c = history.At(s);
    // The time axis takes milliseconds since the epoch.
    const double x = static_cast<double>(s) * 1000.0;
    out.append(QPointF(x, static_cast<double>(c.Out) / scale.divisor));
    in.append(QPointF(x, static_cast<double>(c.In) / scale.divisor));
  }
  QList<QPointF> shown;
  if (marks) {
    for (const TEventLog::TEvent& e : marks->Events()) {
      // An event sits at its whole second, on the higher of the two rates there; events outside
      // the span are skipped.
      const std::int64_t s = e.AtMs / 1000;
      if (s < first || s > last) continue;
      const TRateHistory::TCounts c = history.At(s);
      shown.append(QPointF(static_cast<double>(s) * 1000.0,
                           static_cast<double>(std::max(c.Out, c.In)) / scale.divisor));
    }
  }
  // The prefix reaches the legend, as in Tx kB/s.
  const QString unit = QLatin1String(scale.prefix) + unit_;
  SeriesOut->setName(out_name_ + QLatin1Char(' ') + unit);
  SeriesIn->setName(in_name_ + QLatin1Char(' ') + unit);
  SeriesOut->replace(out);
  SeriesIn->replace(in);
  SeriesMarks->replace(shown);
  chart()->legend()->markers(SeriesMarks).first()->setVisible(!shown.isEmpty());
  axis_time_->setRange(QDateTime::fromSecsSinceEpoch(first), QDateTime::fromSecsSinceEpoch(last));
  const double top = static_cast<double>(most) / scale.divisor;
  // A floor of 1 keeps an idle span from a zero-height axis.
  axis_rate_->setRange(0, std::max(top, 1.0));
  axis_rate_->applyNiceNumbers();
  // The format is picked after nice numbers have moved the maximum, so a top below 10 shows one
  // decimal.
  axis_rate_->setLabelFormat(axis_rate_->max() < 10 ? QStringLiteral("%.1f")
                                                    : QStringLiteral("%.0f"));
  return true;
}

void TRatePlot::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QChartView::mousePressEvent(event);
}

// A click needs a left press and a left release inside the view; dragging out before the release
// gives none, and each release clears the press.
void TRatePlot::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->pos());
  pressed_ = false;
  QChartView::mouseReleaseEvent(event);
  if (click) emit Clicked();
}
