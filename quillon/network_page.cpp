#include "network.h"

#include "automation_settings.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillon {

NetworkPage::NetworkPage(NetworkLink &link, bool consoleOwn, int initialSection, QWidget *parent)
    : QWidget(parent), _link(link), _consoleOwn(consoleOwn), _initialSection(initialSection)
{
    setObjectName(QStringLiteral("networkPage"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(consoleOwn ? QStringLiteral("pellicor") : QStringLiteral("Моя сеть"), this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    // The studio's first section, "Помощник", leads to the neighbouring settings.
    if (!consoleOwn && initialSection == 0) {
        auto *automations = new AutomationSettingsLink(link.controller(), this);
        layout->addWidget(automations);
        connect(automations, &AutomationSettingsLink::openRequested, this, &NetworkPage::pageRequested);
    }
    layout->addStretch(1);
}

void NetworkPage::dispose() {}

} // namespace quillon
