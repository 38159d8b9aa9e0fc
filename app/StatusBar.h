// A status bar as the forms know it: a row of panels of fixed widths, the last one reaching to
// the right edge, or one simple text that covers the whole bar. A panel's text that does not fit
// loses its middle and is shown whole in the panel's tooltip. Widths are kept exactly as set
// (a panel of width 0 is not seen), so the window's numbers hold whatever the style prefers.
#pragma once

#include <QFrame>
#include <QString>
#include <vector>

class QLabel;

class TStatusBar : public QFrame {
  Q_OBJECT
 public:
  explicit TStatusBar(QWidget* parent, const QString& name, std::vector<int> widths = {});

  int PanelCount() const { return static_cast<int>(panels_.size()); }
  QString PanelText(int index) const;
  void SetPanelText(int index, const QString& text);
  int PanelWidth(int index) const;
  void SetPanelWidth(int index, int width);
  void AddPanel(int width);
  // The room all panels take side by side.
  int PanelsWidth() const;

  // In simple mode the bar shows SimpleText instead of its panels.
  bool SimplePanel() const { return simple_panel_; }
  void SetSimplePanel(bool simple);
  QString SimpleText() const;
  void SetSimpleText(const QString& text);

  // Background of the bar: the message bars turn yellow while they show a message.
  void SetColor(const QColor& color);
  QColor Color() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* NewLabel();
  void Arrange();

  std::vector<QLabel*> panels_;
  std::vector<QString> texts_;  // whole, as set: a panel may show less
  std::vector<int> widths_;
  QLabel* simple_;
  bool simple_panel_ = false;
};
