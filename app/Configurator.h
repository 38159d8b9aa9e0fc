// TFormConfigure: the dialog in which the operator picks the module's serial port and speed and
// names the four virtual ports; Apply writes them to the INI file.
#pragma once

#include <QDialog>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class TModal;

class TFormConfigure : public QDialog {
  Q_OBJECT
 public:
  // Loads the texts from iniFileName; the module port list comes from the tty class in ttyRoot.
  TFormConfigure(QWidget* owner, std::string iniFileName, TModal& modal,
                 const std::string& ttyRoot = "/sys/class/tty");

  std::string IniFileName;

  QGroupBox* GroupBox1;
  QLabel* Label1;
  QComboBox* ModemPort;
  QLabel* Label2;
  QComboBox* ModemSpeed;
  QGroupBox* GroupBox2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QComboBox* ComboBoxV1;
  QComboBox* ComboBoxV2;
  QComboBox* ComboBoxV3;
  QComboBox* ComboBoxV4;
  QPushButton* ButtonApply;
  QPushButton* Button2;

 public slots:
  void ButtonApplyClick();
  void Button2Click();

 private:
  void FillModemPort(const std::string& ttyRoot);

  TModal& modal_;
};
