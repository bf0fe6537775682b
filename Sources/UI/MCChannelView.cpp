/*
 * Accepts every key press, so none travels on to a parent widget, and turns Return or Enter into a
 * new curve key.
 */
#include "Sources/UI/MCChannelView.h"

#include <QKeyEvent>

void MCChannelView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        createKeyframe();
}
