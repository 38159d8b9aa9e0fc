// How the windows ask the operator. Every modal dialog and message box goes through a TModal,
// so that a run without a display never waits for a click nobody can give, and tests answer in
// the operator's place. It also says whether the desktop has a tray to retreat to.
#pragma once

#include <QString>

class QDialog;
class QWidget;

class TModal {
 public:
  virtual ~TModal() = default;

  // Shows the dialog modally and gives its result (QDialog::Accepted or Rejected). Without a
  // display nobody can answer: the dialog counts as cancelled and stderr says so.
  virtual int Run(QDialog& dialog);
  // A message box with only OK. The text also goes to stderr, so a headless run says why it
  // stopped; without a display that is all that happens.
  virtual void Message(QWidget* parent, const QString& caption, const QString& text);
  // Whether the desktop shows tray icons.
  virtual bool TrayAvailable();

  // True on the offscreen and minimal platforms, where no window can be seen.
  static bool Headless();
};
