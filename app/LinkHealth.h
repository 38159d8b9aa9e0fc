// TLinkHealth: the strip of the main window that tells how the physical link fares: whether a
// session runs and since when, the module type and frame size it runs with, frames per second
// each way, the frames the module spoilt (FCS and framing errors, counted and marked on the
// plot when they were seen), the last keep-alive's round trip and how the last session ended.
// It keeps the frames of the last hour whether or not it is shown; the tray's tooltip says the
// same in text.
#pragma once

#include <QGroupBox>
#include <QString>
#include <cstdint>

#include "app/History.h"
#include "src/tcmux.h"

class QHBoxLayout;
class QLabel;
class TRatePlot;

class TLinkHealth : public QGroupBox {
  Q_OBJECT
 public:
  explicit TLinkHealth(QWidget* parent);

  // Takes what the session counted so far (atMs: now, Unix time); failed tells a session whose
  // engine has ended while its ports are still held. Cheap: no lock the engine holds.
  void Follow(const TCmux::TStatistics& statistics, bool failed, std::int64_t atMs);
  // The link has no session object at all (a start that stopped early).
  void Forget();
  // Draws the plot up to the second last; false when nothing changed.
  bool Draw(std::int64_t last);
  // The facts of the labels, one a line.
  QString Text() const;
  // The text the operator reads for an exit code of the engine.
  static QString ExitText(int code);

  const TRateHistory& Frames() const { return frames_; }
  const TEventLog& Errors() const { return errors_; }

  QLabel* LabelLinkSession;
  QLabel* LabelLinkModule;
  QLabel* LabelLinkFrames;
  QLabel* LabelLinkErrors;
  QLabel* LabelLinkKeepAlive;
  QLabel* LabelLinkExit;
  // Frames each way over the last two minutes, with the errors' marks; made when first shown.
  TRatePlot* PlotLink = nullptr;

  static constexpr int kHeight = 150;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowFacts(const TCmux::TStatistics& statistics, bool failed, std::int64_t atMs);

  QHBoxLayout* row_;
  TRateHistory frames_;
  TEventLog errors_;
  TTotalFollower frames_in_;
  TTotalFollower frames_out_;
  TTotalFollower errors_seen_;
};
