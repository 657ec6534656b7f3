#include "network.h"

#include "appearance_gallery.h"
#include "automation_settings.h"
#include "desktop_version.h"
#include "network_vscode_tab.h"
#include "vscode_chats.h"
#include "updates_card.h"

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
    layout->addWidget(new DesktopVersionLabel(this), 0, Qt::AlignRight);
    // Section 5, "Варианты оформления", shows the gallery directly.
    if (!consoleOwn && initialSection == 5) {
        layout->addWidget(new AppearanceGallery(this), 1);
        return;
    }
    // Section 3, "Чаты", lists this computer's editor chats.
    if (!consoleOwn && initialSection == 3) {
        auto *chats = new NetworkVscodeTab(link, this);
        layout->addWidget(chats, 1);
        connect(chats, &NetworkVscodeTab::pageRequested, this, &NetworkPage::pageRequested);
        connect(chats, &NetworkVscodeTab::continued, this, &NetworkPage::closeRequested);
        return;
    }
    // The updates card heads the settings.
    layout->addWidget(new DesktopUpdatesCard(link.controller(), link.controlOnly(), this));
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
