#include "resource_browser.h"

#include "home_icons.h"
#include "resource_browser_model.h"
#include "settings_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

QToolButton *iconButton(const QString &name, const QString &icon, const QString &tip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(homeIcon(icon, parent->palette().color(QPalette::ButtonText), 20));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    return button;
}

} // namespace

ResourceBrowser::ResourceBrowser(NetworkLink &link, QString deviceId, QString deviceName, QWidget *parent)
    : ResourceBrowser(std::make_unique<ResourceBrowserModel>(ResourceBrowserModel::linkRequest(link, deviceId)),
                      std::move(deviceName), parent)
{
}

ResourceBrowser::ResourceBrowser(std::unique_ptr<ResourceBrowserModel> model, QString deviceName, QWidget *parent)
    : QWidget(parent), _model(std::move(model))
{
    setObjectName(QStringLiteral("resourceBrowser"));
    auto *layout = new QVBoxLayout(this);
    auto *title = settingsLine(deviceName, this, "resourceBrowserTitle");
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title->setFont(big);
    layout->addWidget(title);

    auto *header = new QHBoxLayout;
    _up = iconButton(QStringLiteral("resourceBrowserUp"), QStringLiteral("arrow-up"), QStringLiteral("Вверх"), this);
    header->addWidget(_up, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    _heading = settingsLine(QString(), this, "resourceBrowserHeading");
    QFont bold = _heading->font();
    bold.setBold(true);
    _heading->setFont(bold);
    texts->addWidget(_heading);
    auto *subtitle = settingsLine(QStringLiteral("Только просмотр. Ссылки и закрытые папки не открываются."),
                                  this, "resourceBrowserSubtitle");
    subtitle->setProperty("skin", QStringLiteral("muted"));
    texts->addWidget(subtitle);
    header->addLayout(texts, 1);
    _refresh = iconButton(QStringLiteral("resourceBrowserRefresh"), QStringLiteral("refresh"),
                          QStringLiteral("Обновить список"), this);
    header->addWidget(_refresh, 0, Qt::AlignTop);
    layout->addLayout(header);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("resourceBrowserProgress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    layout->addWidget(_progress);
    _error = settingsLine(QString(), this, "resourceBrowserError");
    _error->setProperty("skin", QStringLiteral("error"));
    _error->setStyleSheet(QStringLiteral("color: #b3261e;"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_error);

    _list = new QListWidget(this);
    _list->setObjectName(QStringLiteral("resourceBrowserList"));
    _list->setWordWrap(true);
    _list->setIconSize(QSize(24, 24));
    layout->addWidget(_list, 1);
    _empty = settingsLine(QStringLiteral("Нет доступных элементов. Папки разрешаются на самом устройстве."),
                          this, "resourceBrowserEmpty");
    _empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(_empty, 1);

    _pages = new QWidget(this);
    auto *pages = new QHBoxLayout(_pages);
    pages->setContentsMargins(0, 0, 0, 0);
    _back = new QPushButton(QStringLiteral("Назад"), _pages);
    _back->setObjectName(QStringLiteral("resourceBrowserBack"));
    _back->setProperty("skin", QStringLiteral("text"));
    _next = new QPushButton(QStringLiteral("Далее"), _pages);
    _next->setObjectName(QStringLiteral("resourceBrowserNext"));
    _next->setProperty("skin", QStringLiteral("text"));
    pages->addWidget(_back);
    pages->addStretch(1);
    pages->addWidget(_next);
    layout->addWidget(_pages);

    ResourceBrowserModel *m = _model.get();
    connect(_up, &QToolButton::clicked, m, &ResourceBrowserModel::up);
    connect(_refresh, &QToolButton::clicked, m, [m] { m->load(); });
    connect(_back, &QPushButton::clicked, m, &ResourceBrowserModel::previousPage);
    connect(_next, &QPushButton::clicked, m, &ResourceBrowserModel::nextPage);
    connect(_list, &QListWidget::itemClicked, m, [this, m](QListWidgetItem *item) {
        const int row = _list->row(item);
        if (row >= 0 && std::size_t(row) < m->items().size())
            m->open(m->items()[std::size_t(row)]);
    });
    connect(m, &ResourceBrowserModel::changed, this, &ResourceBrowser::redraw);
    redraw();
    m->load();
}

ResourceBrowser::~ResourceBrowser() { _model->close(); }

void ResourceBrowser::redraw()
{
    const ResourceBrowserModel &m = *_model;
    const bool inside = m.insideRoot();
    _up->setEnabled(m.canGoUp());
    _refresh->setEnabled(m.canRefresh());
    _heading->setText(m.heading());
    _progress->setVisible(m.loading());
    _error->setText(m.error().value_or(QString()));
    _error->setVisible(m.error().has_value());
    const bool listed = m.loading() || !m.items().empty();
    _list->setVisible(listed);
    _empty->setVisible(!listed);
    _list->clear();
    const QColor ink = palette().color(QPalette::Text);
    for (const Json &item : m.items()) {
        const bool folder = resourceItemIsFolder(item, inside);
        const QString subtitle = resourceItemSubtitle(item, inside);
        QString text = resourceItemName(item);
        if (!subtitle.isEmpty())
            text += u'\n' + subtitle;
        auto *row = new QListWidgetItem(homeIcon(folder ? QStringLiteral("folder") : QStringLiteral("file"), ink, 24), text);
        row->setToolTip(resourceItemName(item));
        if (!m.opens(item))
            row->setFlags(row->flags() & ~Qt::ItemIsSelectable);
        _list->addItem(row);
    }
    _pages->setVisible(inside);
    _back->setEnabled(m.canGoBack());
    _next->setEnabled(m.canGoNext());
}

} // namespace quillon
