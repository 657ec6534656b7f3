#pragma once

#include "account_controls.h"

#include <QPushButton>
#include <QString>

#include <qcoro/qcorotask.h>

namespace account_rig {

// The owner says yes to every confirmation the card asks for.
inline quillon::AccountControls::Confirm yes()
{
    return [](QString, QString, QString) -> QCoro::Task<bool> { co_return true; };
}

inline QPushButton *button(QWidget *card, const char *name)
{
    return card->findChild<QPushButton *>(QString::fromLatin1(name));
}

} // namespace account_rig
