/*
 * Builds the Configure dialog with fixed geometry, fills it from the INI file and writes the
 * fields back on Apply. The module port list comes from platform::ListSerialPorts, the speeds from
 * a fixed list and the virtual ports from COM1 to COM25. Every combo is editable, so any typed
 * text is kept. Apply refuses matching virtual port names, then writes ChannelPh and Channel0 to
 * Channel3 one key at a time and accepts the dialog only when every write succeeded. Cancel
 * rejects it without touching the file.
 */
#include "app/Configurator.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <array>

#include "app/Modal.h"
#include "platform/profile.h"
#include "platform/serialports.h"

namespace {

constexpr const char* kNotUsed = "not used";

QFont PixelFont(const QFont& base, int pixels) {
  QFont f = base;
  f.setPixelSize(pixels);
  return f;
}

QLabel* NewLabel(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(QLatin1String(name));
  label->move(left, top);
  label->adjustSize();
  return label;
}

// The operator may pick an item or type any text, "not used" included.
QComboBox* NewCombo(QWidget* parent, const char* name, int left, int top, int width) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QLatin1String(name));
  combo->setEditable(true);
  // Typed text stays in the field and is never added to the list.
  combo->setInsertPolicy(QComboBox::NoInsert);
  // Completion would turn a typed "COM1" into "COM10" behind the operator's back.
  combo->setCompleter(nullptr);
  combo->setGeometry(left, top, width, combo->sizeHint().height());
  return combo;
}

// The list may be wider than the narrow field it drops from.
void FitPopup(QComboBox* combo) {
  QAbstractItemView* view = combo->view();
  // The list gets at least the field's width, or the widest item plus 24 pixels.
  view->setMinimumWidth(std::max(combo->width(), view->sizeHintForColumn(0) + 24));
}

QPushButton* NewButton(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QLatin1String(name));
  // Every button has the same fixed 75 by 25 size.
  button->setGeometry(left, top, 75, 25);
  // Enter in a text field must not apply the dialog behind the operator's back.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

TFormConfigure::TFormConfigure(QWidget* owner, std::string iniFileName, TModal& modal,
                               const std::string& ttyRoot)
    : QDialog(owner), IniFileName(std::move(iniFileName)), modal_(modal) {
  setObjectName(QStringLiteral("FormConfigure"));
  setWindowTitle(QStringLiteral("Configure"));
  setFont(PixelFont(font(), 11));
  setFixedSize(365, 292);

  GroupBox1 = new QGroupBox(QStringLiteral("Module Serial Port"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setFont(PixelFont(font(), 13));
  GroupBox1->setGeometry(8, 8, 241, 105);
  Label1 = NewLabel(GroupBox1, "Label1", "Module Main Port", 16, 32);
  ModemPort = NewCombo(GroupBox1, "ModemPort", 136, 28, 89);
  Label2 = NewLabel(GroupBox1, "Label2", "BaudRate", 16, 72);
  ModemSpeed = NewCombo(GroupBox1, "ModemSpeed", 136, 68, 89);
  ModemSpeed->addItems({"4800", "9600", "19200", "38400", "57600", "115200", "230400", "460800"});

  GroupBox2 = new QGroupBox(QStringLiteral("Virtual Serial Ports"), this);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  GroupBox2->setFont(PixelFont(font(), 13));
  GroupBox2->setGeometry(8, 120, 241, 161);
  Label3 = NewLabel(GroupBox2, "Label3", "Virtual Port #1", 16, 24);
  Label4 = NewLabel(GroupBox2, "Label4", "Virtual Port #2", 16, 58);
  Label5 = NewLabel(GroupBox2, "Label5", "Virtual Port #3", 16, 93);
  Label6 = NewLabel(GroupBox2, "Label6", "Virtual Port #4", 16, 128);
  ComboBoxV1 = NewCombo(GroupBox2, "ComboBoxV1", 132, 20, 89);
  ComboBoxV2 = NewCombo(GroupBox2, "ComboBoxV2", 132, 54, 89);
  ComboBoxV3 = NewCombo(GroupBox2, "ComboBoxV3", 132, 89, 89);
  ComboBoxV4 = NewCombo(GroupBox2, "ComboBoxV4", 132, 124, 89);

  ButtonApply = NewButton(this, "ButtonApply", "&Apply", 272, 16);
  Button2 = NewButton(this, "Button2", "&Cancel", 272, 48);
  connect(ButtonApply, &QPushButton::clicked, this, &TFormConfigure::ButtonApplyClick);
  connect(Button2, &QPushButton::clicked, this, &TFormConfigure::Button2Click);

  // The list must be filled before the saved text is set: clear() would also wipe the edit text.
  FillModemPort(ttyRoot);

  const platform::ProfileFile ini = platform::ProfileFile::Load(IniFileName);
  auto read = [&](const char* section, const char* fallback) {
    return QString::fromStdString(ini.GetString(section, "ChnlPort", fallback));
  };
  // When a key is missing, the defaults are COM1 for the module and "not used" for the virtual
  // ports.
  ModemPort->setEditText(read("ChannelPh", "COM1"));
  ModemSpeed->setEditText(
      QString::fromStdString(ini.GetString("ChannelPh", "ChnlSpeed", "115200")));
  const std::array<QComboBox*, 4> virtuals{ComboBoxV1, ComboBoxV2, ComboBoxV3, ComboBoxV4};
  for (int i = 0; i < 4; ++i) {
    virtuals[i]->clear();
    for (int k = 1; k <= 25; ++k) virtuals[i]->addItem(QStringLiteral("COM%1").arg(k));
    // Sections Channel0 to Channel3 fill boxes V1 to V4.
    virtuals[i]->setEditText(read(("Channel" + std::to_string(i)).c_str(), kNotUsed));
  }
  for (QComboBox* c : {ModemPort, ModemSpeed, ComboBoxV1, ComboBoxV2, ComboBoxV3, ComboBoxV4})
    FitPopup(c);
}

void TFormConfigure::FillModemPort(const std::string& ttyRoot) {
  ModemPort->clear();
  for (const std::string& name : platform::ListSerialPorts(ttyRoot))
    ModemPort->addItem(QString::fromStdString(name));
}

void TFormConfigure::ButtonApplyClick() {
  const QString v[4] = {ComboBoxV1->currentText(), ComboBoxV2->currentText(),
                        ComboBoxV3->currentText(), ComboBoxV4->currentText()};
  const QString notUsed = QLatin1String(kNotUsed);
  // Only ports 2 to 4 may share "not used"; port 1 is the one that must always be offered.
  struct Check {
    int a, b;
    bool allowNotUsed;
  };
  // Each of the six pairs among four ports is compared once. Two "not used" among ports 2 to 4
  // pass, but port 1 "not used" with port 2 "not used" reports "VCOM #1 is equal to VCOM #2".
  static constexpr Check checks[] = {{0, 1, false}, {0, 2, false}, {0, 3, false},
                                     {1, 2, true},  {1, 3, true},  {2, 3, true}};
  for (const Check& c : checks) {
    // The comparison is exact and case-sensitive, so "COM1" and "com1" count as different.
    if (v[c.a] != v[c.b] || (c.allowNotUsed && v[c.a] == notUsed)) continue;
    modal_.Message(this, QStringLiteral("Error"),
                   QStringLiteral("VCOM #%1 is equal to VCOM #%2").arg(c.a + 1).arg(c.b + 1));
    return;
  }

  struct Key {
    std::string section;
    const char* key;
    std::string value;
  };
  // Apply always writes type RS232 and fixed DSR and DTR settings for the module, whatever the
  // file held before.
  std::vector<Key> keys = {
      {"ChannelPh", "ChnlType", "RS232"},
      {"ChannelPh", "ChnlPort", ModemPort->currentText().toStdString()},
      {"ChannelPh", "ChnlSpeed", ModemSpeed->currentText().toStdString()},
      {"ChannelPh", "CmuxDsrSensitivity", "1"},
      {"ChannelPh", "CmuxIgnoreDtr", "0"},
  };
  // Each virtual section is written as VSERIAL in server mode, even when its port is "not used".
  for (int i = 0; i < 4; ++i) {
    const std::string section = "Channel" + std::to_string(i);
    keys.push_back({section, "ChnlType", "VSERIAL"});
    keys.push_back({section, "ChnlPort", v[i].toStdString()});
    keys.push_back({section, "ChnlServerMode", "1"});
  }
  // A failed write stops the loop, and keys written before it stay in the file.
  for (const Key& k : keys) {
    // A file that cannot be written must not look applied: the caller would start from it.
    if (!platform::ProfileWriteString(IniFileName, k.section, k.key, k.value)) {
      modal_.Message(this, QStringLiteral("Error"),
                     QStringLiteral("Can not write %1").arg(QString::fromStdString(IniFileName)));
      return;
    }
  }
  // The dialog is accepted only after every key was written.
  accept();
}

void TFormConfigure::Button2Click() {
  reject();
}
