/*
 * Routes every modal question through one place: on Qt's offscreen or minimal platform a dialog is
 * rejected and a message is only logged, so nothing waits for a click.
 */
#include "app/Modal.h"

#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "app/ProgramLog.h"

bool TModal::Headless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

int TModal::Run(QDialog& dialog) {
  if (Headless()) {
    programlog::Complain(dialog.windowTitle().toStdString() +
                         ": no display to show this dialog; taken as cancelled");
    return QDialog::Rejected;
  }
  return dialog.exec();
}

void TModal::Message(QWidget* parent, const QString& caption, const QString& text) {
  // Logged before the display check, so the text appears even when no box can.
  programlog::Complain(text.toStdString());
  if (Headless()) return;
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

bool TModal::TrayAvailable() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}
