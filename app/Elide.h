// Texts that may not fit their label (a port's long path, a status panel): shown elided in the
// middle, so that both ends stay readable ("/run/qu…/modem1/COM1"), the whole text in the tooltip.
#pragma once

#include <QString>

class QLabel;

// Shows text in label, cut in the middle to the label's width; the tooltip holds all of it.
void ShowElided(QLabel* label, const QString& text);
