#include "messaging_settings.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillon {

MessagingSettings::MessagingSettings(const QString &folder, QWidget *parent) : QWidget(parent), _folder(folder)
{
    setObjectName(QStringLiteral("messagingSettings"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Мессенджеры"), this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

void MessagingSettings::dispose() {}

} // namespace quillon
