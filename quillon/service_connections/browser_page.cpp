#include "service_connections/browser_page.h"

#include "service_connections/browser_services.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillon {

BrowserServicesPage::BrowserServicesPage(std::shared_ptr<BrowserServices> services, NetworkLink &link,
                                         Builder otherConnections, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _link(link), _otherConnections(std::move(otherConnections))
{
    setObjectName(QStringLiteral("browserServicesPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QFrame(this);
    bar->setProperty("skin", QStringLiteral("appBar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(16, 8, 16, 8);
    auto *title = new QLabel(QStringLiteral("Подключения сервисов"), bar);
    title->setObjectName(QStringLiteral("browserServicesTitle"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.2);
    title->setFont(big);
    barRow->addWidget(title, 1);
    layout->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget(scroll);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(16, 12, 16, 16);
    _other = new QPushButton(QStringLiteral("Другие подключения"), body);
    _other->setObjectName(QStringLiteral("browserOtherConnections"));
    _other->setProperty("skin", QStringLiteral("outlined"));
    connect(_other, &QPushButton::clicked, this, &BrowserServicesPage::openOtherConnections);
    column->addWidget(_other, 0, Qt::AlignLeft);
    column->addStretch(1);
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);
    redraw();
}

void BrowserServicesPage::redraw() { _other->setEnabled(!_busy); }

void BrowserServicesPage::openOtherConnections()
{
    if (_busy || !_otherConnections)
        return;
    if (QWidget *page = _otherConnections(this))
        Q_EMIT pageRequested(page);
}

} // namespace quillon
