/*
 * Lays out a row of sunken labels inside a frame as panels of set widths, or shows one label over
 * the whole bar in simple mode. The vectors panels_, texts_ and widths_ run in parallel by index.
 * Each change of width, panel or mode, and each resize, calls Arrange, which sets every label's
 * geometry and visibility again.
 */
#include "app/StatusBar.h"

#include <QLabel>
#include <QPalette>
#include <algorithm>

#include "app/Elide.h"

TStatusBar::TStatusBar(QWidget* parent, const QString& name, std::vector<int> widths)
    : QFrame(parent), simple_(NewLabel()) {
  setObjectName(name);
  setAutoFillBackground(true);
  simple_->setObjectName(name + QLatin1String("Simple"));
  simple_->hide();
  for (int w : widths) AddPanel(w);
}

QLabel* TStatusBar::NewLabel() {
  auto* label = new QLabel(this);
  label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  label->setContentsMargins(3, 0, 3, 0);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QString TStatusBar::PanelText(int index) const {
  // An index out of range, negative included, gives an empty string; the other accessors use the
  // same guard.
  if (index < 0 || index >= PanelCount()) return {};
  return texts_[index];
}

void TStatusBar::SetPanelText(int index, const QString& text) {
  if (index < 0 || index >= PanelCount()) return;
  texts_[index] = text;
  ShowElided(panels_[index], text);
}

int TStatusBar::PanelWidth(int index) const {
  if (index < 0 || index >= PanelCount()) return 0;
  return widths_[index];
}

void TStatusBar::SetPanelWidth(int index, int width) {
  if (index < 0 || index >= PanelCount()) return;
  // A negative width is stored as 0, which Arrange then hides.
  widths_[index] = width < 0 ? 0 : width;
  Arrange();
}

void TStatusBar::AddPanel(int width) {
  QLabel* label = NewLabel();
  // The count is read before push_back, so panels are numbered from 0: a bar named "Bar" gets
  // "BarPanel0", then "BarPanel1".
  label->setObjectName(objectName() + QLatin1String("Panel") + QString::number(PanelCount()));
  panels_.push_back(label);
  texts_.emplace_back();
  widths_.push_back(width < 0 ? 0 : width);
  Arrange();
}

int TStatusBar::PanelsWidth() const {
  int total = 0;
  for (int w : widths_) total += w;
  return total;
}

void TStatusBar::SetSimplePanel(bool simple) {
  simple_panel_ = simple;
  Arrange();
}

QString TStatusBar::SimpleText() const {
  return simple_->text();
}

void TStatusBar::SetSimpleText(const QString& text) {
  simple_->setText(text);
}

void TStatusBar::SetColor(const QColor& color) {
  QPalette p = palette();
  p.setColor(QPalette::Window, color);
  setPalette(p);
}

QColor TStatusBar::Color() const {
  return palette().color(QPalette::Window);
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  Arrange();
}

void TStatusBar::Arrange() {
  simple_->setVisible(simple_panel_);
  simple_->setGeometry(0, 0, width(), height());
  int x = 0;
  for (std::size_t i = 0; i < panels_.size(); ++i) {
    // Panels sit side by side; the last one reaches to the bar's right edge.
    int w = widths_[i];
    // Example: a bar 300 wide with widths {100, 50, 80} puts the last panel at x=150 and makes it
    // max(80, 150) = 150 wide.
    if (i + 1 == panels_.size()) w = std::max(w, width() - x);
    panels_[i]->setGeometry(x, 0, w, height());
    // In simple mode the panels are still placed, only hidden, so leaving simple mode needs
    // nothing more.
    panels_[i]->setVisible(!simple_panel_ && w > 0);
    // A text longer than its panel is cut in the middle, whole in the tooltip.
    ShowElided(panels_[i], texts_[i]);
    x += widths_[i];
  }
}
