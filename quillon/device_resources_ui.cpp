#include "device_resources_ui.h"

#include "async.h"
#include "device_resources.h"
#include "home_icons.h"
#include "network.h"
#include "page_content.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

DeviceResourcesPanel::DevicePage &folderBrowser()
{
    static DeviceResourcesPanel::DevicePage page;
    return page;
}

DeviceResourcesPanel::DevicePage &voiceMessage()
{
    static DeviceResourcesPanel::DevicePage page;
    return page;
}

DeviceResourcesPanel::LocalCard &localSettings()
{
    static DeviceResourcesPanel::LocalCard card;
    return card;
}

QString textOf(const Json &record, const char *key)
{
    if (!record.is_object() || !record.contains(key) || !record[key].is_string())
        return {};
    return QString::fromStdString(record[key].get<std::string>());
}

} // namespace

std::vector<Json> resourceHosts(const std::vector<Json> &devices)
{
    std::vector<Json> hosts;
    for (const Json &record : devices) {
        if (!record.is_object())
            continue;
        if (textOf(record, "kind") == QLatin1String("host") && record.value("trusted", Json()) == Json(true) &&
            record.value("revoked", Json()) != Json(true))
            hosts.push_back(record);
    }
    return hosts;
}

QString shutdownOutcome(const Json &result)
{
    if (result.is_object() && result.value("prepared", Json()) == Json(true))
        return QStringLiteral("Запрос штатного выключения принят. Выключение ещё не подтверждено.");
    return QStringLiteral("Запрос выключения не подтверждён");
}

void DeviceResourcesPanel::useFolderBrowser(DevicePage page) { folderBrowser() = std::move(page); }
void DeviceResourcesPanel::useVoiceMessage(DevicePage page) { voiceMessage() = std::move(page); }
void DeviceResourcesPanel::useLocalSettings(LocalCard card) { localSettings() = std::move(card); }

DeviceResourcesPanel::DeviceResourcesPanel(NetworkLink &link, QWidget *parent) : QWidget(parent), _link(link)
{
    setObjectName(QStringLiteral("deviceResourcesPanel"));
    setProperty("skin", QStringLiteral("card"));
    setAttribute(Qt::WA_StyledBackground);
    _column = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Папки и голос на устройства"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    _column->addWidget(title);
    _column->addWidget(new QLabel(QStringLiteral("Прямые действия, без ожидания Codex"), this));
    _notice = new QLabel(this);
    _notice->setObjectName(QStringLiteral("resourcesNotice"));
    _notice->setWordWrap(true);
    _notice->hide();
    _column->addWidget(_notice);
    _noticeTimer = new QTimer(this);
    _noticeTimer->setSingleShot(true);
    _noticeTimer->setInterval(kNoticeMs);
    connect(_noticeTimer, &QTimer::timeout, _notice, &QLabel::hide);
    connect(&link, &NetworkLink::changed, this, &DeviceResourcesPanel::redraw);
    redraw();
}

void DeviceResourcesPanel::changeEvent(QEvent *event)
{
    // Icons follow the palette in force.
    if (event->type() == QEvent::PaletteChange)
        QTimer::singleShot(0, this, &DeviceResourcesPanel::redraw);
    QWidget::changeEvent(event);
}

QString DeviceResourcesPanel::notice() const { return _notice->isVisibleTo(this) ? _notice->text() : QString(); }

void DeviceResourcesPanel::show(const QString &text)
{
    _notice->setText(text);
    _notice->show();
    _noticeTimer->start();
}

void DeviceResourcesPanel::redraw()
{
    QVBoxLayout *layout = replacePageContent(_content, this, _column, _column->count() - 1);
    const QColor ink = palette().color(QPalette::Text);
    for (const Json &host : resourceHosts(_link.devices())) {
        const QString id = textOf(host, "id");
        const QString name = textOf(host, "name");
        const QString shown = name.isEmpty() ? QStringLiteral("Устройство") : name;
        auto *row = new QWidget(_content);
        row->setObjectName(QStringLiteral("resourceHost"));
        row->setProperty("deviceId", id);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto *icon = new QLabel(row);
        icon->setPixmap(homeIcon(QStringLiteral("computer"), ink, 22).pixmap(22));
        line->addWidget(icon);
        line->addWidget(new QLabel(shown, row), 1);

        auto *powerButton = new QToolButton(row);
        powerButton->setObjectName(QStringLiteral("resourcePower"));
        powerButton->setToolTip(QStringLiteral("Питание устройства"));
        powerButton->setText(QStringLiteral("Питание"));
        powerButton->setPopupMode(QToolButton::InstantPopup);
        auto *menu = new QMenu(powerButton);
        QAction *off = menu->addAction(QStringLiteral("Выключить"));
        off->setObjectName(QStringLiteral("powerOff"));
        connect(off, &QAction::triggered, this, [this, id] { power(id, QStringLiteral("off")); });
        powerButton->setMenu(menu);
        line->addWidget(powerButton);

        const auto pageButton = [&](const char *object, const QString &tip, const QString &glyph,
                                    const DevicePage &factory) {
            if (!factory)
                return;
            auto *button = new QToolButton(row);
            button->setObjectName(QString::fromLatin1(object));
            button->setToolTip(tip);
            button->setIcon(homeIcon(glyph, ink));
            connect(button, &QToolButton::clicked, this, [this, id, shown, factory] {
                if (QWidget *page = factory(_link, id, shown))
                    Q_EMIT pageRequested(page);
            });
            line->addWidget(button);
        };
        pageButton("resourceFolders", QStringLiteral("Папки устройства"), QStringLiteral("folder"), folderBrowser());
        pageButton("resourceVoice", QStringLiteral("Сказать на устройство"), QStringLiteral("mic"), voiceMessage());
        layout->addWidget(row);
    }
    if (!_link.controlOnly() && localSettings()) {
        if (QWidget *card = localSettings()(_link)) {
            card->setParent(_content);
            layout->addWidget(card);
        }
    }
}

void DeviceResourcesPanel::power(const QString &id, const QString &value)
{
    if (value != QLatin1String("off"))
        return;
    QPointer<DeviceResourcesPanel> self(this);
    QPointer<NetworkLink> link(&_link);
    runDetached([](QPointer<DeviceResourcesPanel> self, QPointer<NetworkLink> link, QString id) -> QCoro::Task<> {
        QString text;
        try {
            if (!link)
                co_return;
            auto resources = std::make_unique<DeviceResources>(*link);
            QCoro::Task<Json> asking =
                resources->request(id, QStringLiteral("power.shutdown"), Json::object());
            const Json result = co_await std::move(asking);
            text = shutdownOutcome(result);
        } catch (...) {
            text = currentFailureText();
        }
        if (self)
            self->show(text);
    }(self, link, id));
}

} // namespace quillon
