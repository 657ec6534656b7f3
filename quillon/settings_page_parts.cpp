#include "settings_page_parts.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillon {

SettingsPageFrame buildSettingsPageFrame(QWidget *page, const QString &prefix, const QString &title,
                                         const std::function<QWidget *(QWidget *bar)> &barEnd)
{
    SettingsPageFrame frame;
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *bar = new QFrame(page);
    bar->setObjectName(prefix + QStringLiteral("Bar"));
    bar->setProperty("skin", QStringLiteral("appBar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(16, 8, 8, 8);
    const QByteArray titleName = (prefix + QStringLiteral("Title")).toLatin1();
    QLabel *heading = settingsHeading(title, bar, titleName.constData());
    heading->setWordWrap(false);
    barRow->addWidget(heading, 1);
    barRow->addWidget(barEnd(bar));
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(page);
    scroll->setObjectName(prefix + QStringLiteral("Scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget(scroll);
    auto *centre = new QHBoxLayout(holder);
    centre->setContentsMargins(16, 16, 16, 24);
    frame.content = new QWidget(holder);
    frame.content->setObjectName(prefix + QStringLiteral("Column"));
    frame.content->setMaximumWidth(780);
    centre->addStretch(1);
    centre->addWidget(frame.content, 100);
    centre->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);

    frame.column = new QVBoxLayout(frame.content);
    frame.column->setContentsMargins(0, 0, 0, 0);
    frame.column->setSpacing(10);
    return frame;
}

QLabel *settingsLine(const QString &text, QWidget *parent, const char *name)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    return label;
}

QLabel *settingsMuted(const QString &text, QWidget *parent, const char *name)
{
    QLabel *label = settingsLine(text, parent, name);
    label->setProperty("skin", QStringLiteral("muted"));
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    return label;
}

QLabel *settingsHeading(const QString &text, QWidget *parent, const char *name, double scale)
{
    QLabel *label = settingsLine(text, parent, name);
    QFont bold = label->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * scale);
    label->setFont(bold);
    return label;
}

QPushButton *settingsButton(const QString &text, const char *name, QWidget *parent, const char *skin)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    if (skin)
        b->setProperty("skin", QString::fromLatin1(skin));
    return b;
}

void clearSettingsRows(QVBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

SettingsPageLink::SettingsPageLink(const QString &folder, Tile tile, QWidget *parent)
    : QPushButton(parent), _folder(folder), _tile(std::move(tile))
{
    setObjectName(_tile.prefix + QStringLiteral("SettingsLink"));
    setProperty("skin", QStringLiteral("outlined"));
    setCursor(Qt::PointingHandCursor);
    auto *r = new QHBoxLayout(this);
    r->setContentsMargins(14, 8, 14, 8);
    _icon = new QLabel(this);
    r->addWidget(_icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QLabel(_tile.title, this);
    title->setObjectName(_tile.prefix + QStringLiteral("LinkTitle"));
    texts->addWidget(title);
    const QByteArray subtitleName = (_tile.prefix + QStringLiteral("LinkSubtitle")).toLatin1();
    QLabel *subtitle = settingsMuted(_tile.subtitle, this, subtitleName.constData());
    texts->addWidget(subtitle);
    r->addLayout(texts, 1);
    auto *chevron = new QLabel(QStringLiteral("›"), this);
    r->addWidget(chevron);
    for (QLabel *label : {_icon, title, subtitle, chevron})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumHeight(r->sizeHint().height());
    paintIcon();
    connect(this, &QPushButton::clicked, this, [this] { Q_EMIT pageRequested(_tile.page(_folder)); });
}

void SettingsPageLink::changeEvent(QEvent *event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        paintIcon();
}

void SettingsPageLink::paintIcon()
{
    _icon->setPixmap(_tile.icon(palette().color(QPalette::ButtonText)).pixmap(22, 22));
}

} // namespace quillon
