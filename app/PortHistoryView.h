// TFormPortHistory: the last hour of one port, opened by a click on the port's plot: the bytes
// per second each way, and under it, on the same time axis, the module's lines (DSR, CTS, DCD,
// RI) and the application's (DTR, RTS) as a strip, with the moments the application opened and
// closed the port.
#pragma once

#include <QDialog>
#include <cstdint>

class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QScatterSeries;
class TEventLog;
class TRatePlot;
class TRateHistory;

class TFormPortHistory : public QDialog {
  Q_OBJECT
 public:
  // What a port's event log holds: the six lines (their value 0 or 1) in the order of the
  // panel's display items, then the application's open and close.
  enum TKind {
    EVENT_DSR = 0,
    EVENT_CTS = 1,
    EVENT_DCD = 2,
    EVENT_RI = 3,
    EVENT_DTR = 4,
    EVENT_RTS = 5,
    EVENT_OPEN = 6,
    EVENT_CLOSE = 7,
  };
  static constexpr std::int64_t kSpanSeconds = 3600;

  TFormPortHistory(QWidget* parent, int index);

  // Shows the hour up to and including the second last (Unix time); false when nothing changed.
  bool Draw(const TRateHistory& rates, const TEventLog& events, std::int64_t last);

  TRatePlot* PlotHour;
  QChartView* StripLines;
  // One step line per modem line, in the order of TKind.
  QLineSeries* SeriesLines[6];
  QScatterSeries* SeriesOpened;
  QScatterSeries* SeriesClosed;

 private:
  QDateTimeAxis* axis_time_;
  std::int64_t drawn_last_ = -1;
  std::uint64_t drawn_version_ = 0;
};
