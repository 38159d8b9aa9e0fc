// TRatePlot: two counts per second over a span that ends now, drawn from a TRateHistory with
// Qt Charts, each way a line, with marks at the moments of an event log (the link's spoilt
// frames). It draws only when it is asked for a later second or the history has grown, and
// emits Clicked when the operator clicks it.
#pragma once

#include <QChartView>
#include <QString>
#include <cstdint>

class QChart;
class QDateTimeAxis;
class QLineSeries;
class QScatterSeries;
class QValueAxis;
class TEventLog;
class TRateHistory;

// A chart without animation, margins or rounded corners: the window's plots are small.
QChart* NewBareChart();

class TRatePlot : public QChartView {
  Q_OBJECT
 public:
  // outName and inName name the two ways in the legend, unit what is counted per second ("B/s");
  // a compact plot (a port panel's) has fewer ticks and smaller text.
  TRatePlot(QWidget* parent, const QString& name, const QString& outName, const QString& inName,
            const QString& unit, std::int64_t spanSeconds, bool compact);

  // Shows the seconds up to and including last (Unix time), and the moments of marks among them.
  // False when nothing would change since the last drawing.
  bool Draw(const TRateHistory& history, std::int64_t last, const TEventLog* marks = nullptr);
  // The next Draw draws whatever it is asked.
  void Invalidate() { drawn_last_ = -1; }
  std::int64_t Span() const { return span_; }

  QLineSeries* SeriesOut;
  QLineSeries* SeriesIn;
  QScatterSeries* SeriesMarks;

 signals:
  void Clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QDateTimeAxis* axis_time_;
  QValueAxis* axis_rate_;
  QString out_name_;
  QString in_name_;
  QString unit_;
  std::int64_t span_;
  std::int64_t drawn_last_ = -1;
  std::uint64_t drawn_version_ = 0;
  std::uint64_t drawn_marks_ = 0;
  bool pressed_ = false;
};
