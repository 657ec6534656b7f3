#include "network.h"

#include "desktop_version.h"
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
    // Version in the header, then the updates card at the top of the settings.
    layout->addWidget(new DesktopVersionLabel(this), 0, Qt::AlignRight);
    layout->addWidget(new DesktopUpdatesCard(link.controller(), link.controlOnly(), this));
}

void NetworkPage::dispose() {}

} // namespace quillon
