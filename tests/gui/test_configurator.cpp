/*
 * Drives the configuration dialog with real widget events in a scratch directory, then checks what
 * it shows and what it writes to its ini file. The fixture builds the dialog over a path inside
 * one TempDir. A second TempDir stands in for the tty class directory, and a ScriptedModal records
 * message boxes instead of showing them. Each test calls Open before touching any widget. Text
 * goes in through Type, so the combo's line edit gets key events as an operator's would, and Apply
 * or Cancel is clicked with the mouse, so validation, the error message and the file write all run
 * as in use.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/Configurator.h"
#include "tests/gui/scripted_modal.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

// Collects the entries in list order, so a whole list, and its length, can be compared in one
// EXPECT_EQ.
QStringList Items(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// What the operator does: select the field's text and type over it.
void Type(QComboBox* combo, const QString& text) {
  // lineEdit() exists only on editable combos; the virtual port boxes are checked as editable
  // below. Focus comes first so the keys reach the edit, and select-all plus Delete empties the
  // field, so the typed text replaces the old text instead of being added to it.
  QLineEdit* edit = combo->lineEdit();
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

class Configurator : public ::testing::Test {
 protected:
  // Each call builds a new dialog, and assigning the unique_ptr destroys the previous one, so a
  // loop can reopen per row. ASSERT_TRUE in a void helper returns only from the helper, not from
  // the test.
  void Open() {
    dialog = std::make_unique<TFormConfigure>(nullptr, ini, modal, tty.Path());
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  }
  // names[i] goes into ComboBoxV(i+1), so index 0 is the "VCOM #1" of the error messages and
  // Channel0 in the file.
  void TypeVirtualPorts(const std::array<const char*, 4>& names) {
    QComboBox* combos[] = {dialog->ComboBoxV1, dialog->ComboBoxV2, dialog->ComboBoxV3,
                           dialog->ComboBoxV4};
    for (int i = 0; i < 4; ++i) Type(combos[i], QString::fromLatin1(names[i]));
  }

  TempDir dir;
  TempDir tty;  // an empty tty class: no serial ports
  // Computed when the fixture is built, but Open reads it only when called, so a test may point it
  // elsewhere first.
  std::string ini = dir.File("quillon.ini");
  ScriptedModal modal;
  std::unique_ptr<TFormConfigure> dialog;
};

// Each fake tty entry needs a "device" link, which gives two listed ports. The file does not
// exist, so every field shows its default.
TEST_F(Configurator, MissingFileShowsTheDefaultsAndEveryComponent) {
  fs::create_directories(tty.File("ttyUSB0"));
  fs::create_symlink("../../devices/usb", tty.File("ttyUSB0/device"));
  fs::create_directories(tty.File("ttyS1"));
  fs::create_symlink("../../devices/serial8250", tty.File("ttyS1/device"));
  Open();
  EXPECT_EQ(dialog->objectName(), "FormConfigure");
  EXPECT_EQ(dialog->windowTitle(), "Configure");
  // The ports come out sorted by name, whatever the order they were made in. The shown text "COM1"
  // is a default that no listed item carries.
  EXPECT_EQ(Items(dialog->ModemPort), QStringList({"ttyS1", "ttyUSB0"}));
  EXPECT_EQ(dialog->ModemPort->currentText(), "COM1");
  EXPECT_EQ(Items(dialog->ModemSpeed),
            QStringList({"4800", "9600", "19200", "38400", "57600", "115200", "230400", "460800"}));
  EXPECT_EQ(dialog->ModemSpeed->currentText(), "115200");
  for (QComboBox* c :
       {dialog->ComboBoxV1, dialog->ComboBoxV2, dialog->ComboBoxV3, dialog->ComboBoxV4}) {
    // Only the ends of the 25 entries are checked, COM1 and COM25. The text "not used" is not one
    // of the items.
    ASSERT_EQ(c->count(), 25);
    EXPECT_EQ(c->itemText(0), "COM1");
    EXPECT_EQ(c->itemText(24), "COM25");
    EXPECT_EQ(c->currentText(), "not used");
    EXPECT_TRUE(c->isEditable());
  }
  const std::pair<const char*, const char*> captions[] = {{"GroupBox1", "Module Serial Port"},
                                                          {"Label1", "Module Main Port"},
                                                          {"Label2", "BaudRate"},
                                                          {"GroupBox2", "Virtual Serial Ports"},
                                                          {"Label3", "Virtual Port #1"},
                                                          {"Label6", "Virtual Port #4"},
                                                          {"ButtonApply", "&Apply"},
                                                          {"Button2", "&Cancel"}};
  for (const auto& [name, caption] : captions) {
    QWidget* w = dialog->findChild<QWidget*>(name);
    ASSERT_NE(w, nullptr) << name;
    // A group box keeps its caption in the "title" property, while labels and buttons use "text";
    // the ampersand marks the mnemonic letter.
    EXPECT_EQ(w->property(w->inherits("QGroupBox") ? "title" : "text").toString(), caption);
  }
  // Opening and reading never create the file; only an accepted Apply writes it.
  EXPECT_FALSE(fs::exists(ini));
}

TEST_F(Configurator, ShowsTheTextsOfAnExistingFile) {
  // Shown texts need not be list items: 921600 is above the highest listed speed, and ttyACM0 is
  // not a listed port. [Channel2] feeds the third box, and the missing [Channel0] leaves the first
  // at "not used".
  dir.Write("quillon.ini",
            "[ChannelPh]\nChnlPort=ttyACM0\nChnlSpeed=921600\n[Channel2]\nChnlPort=COM7\n");
  Open();
  EXPECT_EQ(dialog->ModemPort->currentText(), "ttyACM0");
  EXPECT_EQ(dialog->ModemSpeed->currentText(), "921600");
  EXPECT_EQ(dialog->ComboBoxV1->currentText(), "not used");
  EXPECT_EQ(dialog->ComboBoxV3->currentText(), "COM7");
}

// One typed quadruple per row. message is the only error text expected, or nullptr when Apply must
// accept.
struct ApplyCase {
  std::array<const char*, 4> ports;
  const char* message;  // nullptr: accepted
};

TEST_F(Configurator, ApplyRefusesTheSameVirtualPortTwice) {
  // Each refused row reports exactly one pair, and it is the first clash in the order 1-2, 1-3,
  // 1-4, 2-3, 2-4, 3-4. A repeated "not used" is refused when it repeats VCOM #1's text, but the
  // rows accept it in slots 2 and 3.
  const ApplyCase cases[] = {
      {{"not used", "not used", "not used", "not used"}, "VCOM #1 is equal to VCOM #2"},
      {{"COM10", "not used", "not used", "COM11"}, nullptr},
      {{"COM10", "COM11", "COM11", "COM12"}, "VCOM #2 is equal to VCOM #3"},
      {{"COM1", "COM2", "COM1", "COM3"}, "VCOM #1 is equal to VCOM #3"},
      {{"COM1", "COM2", "COM3", "COM1"}, "VCOM #1 is equal to VCOM #4"},
      {{"COM1", "COM2", "COM3", "COM2"}, "VCOM #2 is equal to VCOM #4"},
      {{"COM1", "COM2", "COM3", "COM3"}, "VCOM #3 is equal to VCOM #4"},
      {{"not used", "COM2", "not used", "COM3"}, "VCOM #1 is equal to VCOM #3"},
      {{"COM1", "com1", "not used", "not used"}, nullptr},  // compared exactly
  };
  for (const ApplyCase& c : cases) {
    // Tags any failure with the four typed texts, so the failing row can be told apart.
    SCOPED_TRACE(std::string(c.ports[0]) + "," + c.ports[1] + "," + c.ports[2] + "," + c.ports[3]);
    // The fixture lives through every row. An accepted row leaves the file behind, and an earlier
    // refusal leaves a message, either of which would break the next row's checks.
    fs::remove(ini);
    modal.messages.clear();
    Open();
    TypeVirtualPorts(c.ports);
    QTest::mouseClick(dialog->ButtonApply, Qt::LeftButton);
    if (c.message) {
      ASSERT_EQ(modal.messages.size(), 1u);
      EXPECT_EQ(modal.messages[0].caption, "Error");
      EXPECT_EQ(modal.messages[0].text, c.message);
      EXPECT_TRUE(dialog->isVisible());
      // A refusal only reports the error: the dialog stays open for correction and writes nothing.
      EXPECT_NE(dialog->result(), QDialog::Accepted);
      EXPECT_FALSE(fs::exists(ini));
    } else {
      EXPECT_TRUE(modal.messages.empty());
      EXPECT_FALSE(dialog->isVisible());
      EXPECT_EQ(dialog->result(), QDialog::Accepted);
      EXPECT_TRUE(fs::exists(ini));
    }
  }
}

// Five keys under [ChannelPh] plus three under each of four channels give 17. "not used" is
// written literally, and Channel0 to Channel3 take V1 to V4.
TEST_F(Configurator, ApplyWritesTheSeventeenKeysInOrder) {
  Open();
  Type(dialog->ModemPort, "ttyUSB1");
  Type(dialog->ModemSpeed, "230400");
  TypeVirtualPorts({"COM10", "not used", "not used", "COM11"});
  QTest::mouseClick(dialog->ButtonApply, Qt::LeftButton);
  ASSERT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dir.Read("quillon.ini"),
            "[ChannelPh]\nChnlType=RS232\nChnlPort=ttyUSB1\nChnlSpeed=230400\n"
            "CmuxDsrSensitivity=1\nCmuxIgnoreDtr=0\n"
            "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM10\nChnlServerMode=1\n"
            "[Channel1]\nChnlType=VSERIAL\nChnlPort=not used\nChnlServerMode=1\n"
            "[Channel2]\nChnlType=VSERIAL\nChnlPort=not used\nChnlServerMode=1\n"
            "[Channel3]\nChnlType=VSERIAL\nChnlPort=COM11\nChnlServerMode=1\n");
}

// Keys the dialog does not own keep their section and place. ChnlType is overwritten where it
// stands, and the missing ChnlSpeed is added after the section's last key.
TEST_F(Configurator, ApplyKeepsEveryOtherKeyOfTheFile) {
  dir.Write("quillon.ini",
            "[System]\nTop=10\n[ChannelPh]\nChnlType=IMCSPI\nDebug=3\nChnlPort=COM2\n");
  Open();
  TypeVirtualPorts({"COM5", "COM6", "COM7", "COM8"});
  QTest::mouseClick(dialog->ButtonApply, Qt::LeftButton);
  ASSERT_EQ(dialog->result(), QDialog::Accepted);
  const std::string text = dir.Read("quillon.ini");
  // rfind from position 0 can only match at the start, so comparing its result with 0 is a
  // starts-with test.
  EXPECT_EQ(text.rfind("[System]\nTop=10\n[ChannelPh]\nChnlType=RS232\nDebug=3\nChnlPort=COM2\n"
                       "ChnlSpeed=115200\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("[Channel3]\nChnlType=VSERIAL\nChnlPort=COM8\nChnlServerMode=1\n"),
            std::string::npos);
}

TEST_F(Configurator, CancelWritesNothingAndKeepsTheTypedTexts) {
  // CRLF endings make the byte-for-byte comparison catch any rewrite, even one that keeps the same
  // keys.
  const std::string before = "[ChannelPh]\r\nChnlPort=COM4\r\n";
  dir.Write("quillon.ini", before);
  Open();
  TypeVirtualPorts({"COM10", "COM11", "COM12", "COM13"});
  QTest::mouseClick(dialog->Button2, Qt::LeftButton);
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dir.Read("quillon.ini"), before);
  // Cancel hides the dialog without destroying it, so showing it again brings back the texts typed
  // before.
  dialog->show();
  EXPECT_EQ(dialog->ComboBoxV4->currentText(), "COM13");
}

TEST_F(Configurator, AFileThatCannotBeWrittenIsNotApplied) {
  // A path into a folder that does not exist makes the write fail. It is set before Open, which
  // reads it.
  ini = dir.File("no-such-folder/quillon.ini");
  Open();
  TypeVirtualPorts({"COM10", "not used", "not used", "not used"});
  QTest::mouseClick(dialog->ButtonApply, Qt::LeftButton);
  ASSERT_EQ(modal.messages.size(), 1u);
  EXPECT_EQ(modal.messages[0].caption, "Error");
  EXPECT_TRUE(modal.messages[0].text.startsWith("Can not write "));
  EXPECT_NE(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(dialog->isVisible());
}

}  // namespace
