/*
 * Elides text in the middle to the label's inner width and keeps the full text in the tooltip;
 * each is set only when it changed, so repeating the same text does no work.
 */
#include "app/Elide.h"

#include <QFontMetrics>
#include <QLabel>

void ShowElided(QLabel* label, const QString& text) {
  const int room = label->contentsRect().width() - 2 * label->margin();
  const QString shown = label->fontMetrics().elidedText(text, Qt::ElideMiddle, room);
  if (label->text() != shown) label->setText(shown);
  if (label->toolTip() != text) label->setToolTip(text);
}
