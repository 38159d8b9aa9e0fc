// Answers the windows' dialogs and message boxes in the operator's place and keeps what they
// said.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <vector>

#include "app/Modal.h"

class ScriptedModal : public TModal {
 public:
  struct Shown {
    QString caption;
    QString text;
  };

  // What the operator does with a modal dialog; without an answer the dialog is cancelled.
  std::function<int(QDialog&)> answer;
  std::vector<QDialog*> dialogs;
  std::vector<Shown> messages;
  // Whether the desktop has a tray; the offscreen platform has none.
  bool tray = false;

  int Run(QDialog& dialog) override {
    dialogs.push_back(&dialog);
    return answer ? answer(dialog) : QDialog::Rejected;
  }
  void Message(QWidget*, const QString& caption, const QString& text) override {
    messages.push_back({caption, text});
  }
  bool TrayAvailable() override { return tray; }
};
