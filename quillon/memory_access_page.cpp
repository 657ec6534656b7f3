#include "memory_access_page.h"
#include "skin_style.h"

#include "memory_page_parts.h"

#include "async.h"
#include "home_icons.h"
#include "memory_json.h"
#include "portable_memory.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

QString memoryAccessStatus(bool accessLoaded, const QString &receiveState, bool isSource)
{
    if (!accessLoaded)
        return QStringLiteral("Статус разрешения пока недоступен.");
    if (receiveState == QLatin1String("pending"))
        return QStringLiteral("Разрешение выдано. Ожидаем защищённое соединение.");
    if (receiveState == QLatin1String("received"))
        return QStringLiteral("Ключ памяти получен. История может ещё загружаться.");
    if (receiveState == QLatin1String("cancelled"))
        return QStringLiteral("Ожидающее разрешение отменено.");
    if (receiveState == QLatin1String("expired"))
        return QStringLiteral("Срок разрешения истёк.");
    if (receiveState == QLatin1String("revoked"))
        return QStringLiteral("Доступ устройства отозван.");
    if (isSource)
        return QStringLiteral("Память этой сети уже хранится на этом устройстве. Выберите получателя ниже.");
    return QStringLiteral("Выберите подтверждённое устройство — источник памяти.");
}

QString shareModeText(const Json &mode)
{
    if (jsonTextIs(mode, QStringLiteral("writer")))
        return QStringLiteral("Разрешено чтение и запись");
    if (jsonTextIs(mode, QStringLiteral("read_only")))
        return QStringLiteral("Разрешено только чтение");
    return QStringLiteral("Передача выключена");
}

QString deliveryText(const Json &state)
{
    if (jsonTextIs(state, QStringLiteral("prepared")))
        return QStringLiteral("Ключ ожидает отправки");
    if (jsonTextIs(state, QStringLiteral("unknown")))
        return QStringLiteral("Нет подтверждения передачи");
    if (jsonTextIs(state, QStringLiteral("delivered")))
        return QStringLiteral("Ключ доставлен");
    if (jsonTextIs(state, QStringLiteral("recovery")))
        return QStringLiteral("Нужна проверка журнала передачи");
    return QStringLiteral("Ключ ещё не передан");
}

QString sharingSubtitle(const Json &peer)
{
    return shareModeText(jsonMember(peer, "share_mode")) + QStringLiteral(" · ")
           + deliveryText(jsonMember(peer, "delivery_state"));
}

namespace {

QString textOf(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

void clearLayout(QVBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            // It may be the one whose click is being handled right now.
            w->deleteLater();
        }
        delete item;
    }
}

} // namespace

MemoryAccessPage::MemoryAccessPage(PortableMemoryController &controller, QWidget *parent)
    : QWidget(parent), _controller(&controller)
{
    setObjectName(QStringLiteral("memoryAccessPage"));
    build();
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &MemoryAccessPage::applicationStateChanged);
    connect(&controller, &PortableMemoryController::changed, this, &MemoryAccessPage::redraw);
    _poll = new QTimer(this);
    _poll->setInterval(kPollMs);
    connect(_poll, &QTimer::timeout, this, &MemoryAccessPage::refresh);
    startPoll();
    redraw();
}

MemoryAccessPage::~MemoryAccessPage()
{
    _disposed = true;
    _poll->stop();
    if (qGuiApp)
        disconnect(qGuiApp, nullptr, this, nullptr);
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
}

bool MemoryAccessPage::isSource() const
{
    return _controller && _controller->initialized() && _controller->memoryReady() && _controller->canInitialize();
}

QString MemoryAccessPage::receiveState() const
{
    return _controller ? textOf(jsonMember(_controller->receive(), "state")) : QString();
}

QString MemoryAccessPage::status() const
{
    return memoryAccessStatus(_controller && _controller->accessLoaded(), receiveState(), isSource());
}

bool MemoryAccessPage::polling() const { return _poll->isActive(); }

QCoro::Task<> MemoryAccessPage::run(std::function<QCoro::Task<>()> action)
{
    try {
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
    }
}

void MemoryAccessPage::start(std::function<QCoro::Task<>()> action) { runDetached(run(std::move(action))); }

void MemoryAccessPage::loadAccess()
{
    QPointer<PortableMemoryController> c = _controller;
    start([c]() -> QCoro::Task<> {
        if (c)
            co_await c->loadAccess();
    });
}

void MemoryAccessPage::startPoll()
{
    _poll->stop();
    _poll->start();
}

void MemoryAccessPage::refresh()
{
    if (_disposed || !_controller || _controller->busy())
        return;
    loadAccess();
}

void MemoryAccessPage::applicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive) {
        _poll->stop();
        return;
    }
    startPoll();
    if (_controller && !_controller->busy())
        loadAccess();
}

void MemoryAccessPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_firstShown)
        return;
    _firstShown = true;
    // After the first frame, while the page is still there.
    QTimer::singleShot(0, this, [this] {
        if (!_disposed)
            loadAccess();
    });
}

void MemoryAccessPage::build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const PageBar top = memoryPageBar(this, QStringLiteral("Доступ к памяти"), "memoryAccessTitle");
    QWidget *bar = top.bar;
    QHBoxLayout *barRow = top.row;
    _reload = new QToolButton(bar);
    _reload->setObjectName(QStringLiteral("memoryAccessReload"));
    _reload->setToolTip(QStringLiteral("Проверить разрешение"));
    _reload->setAutoRaise(true);
    _reload->setIconSize(QSize(22, 22));
    barRow->addWidget(_reload);
    outer->addWidget(bar);
    connect(_reload, &QToolButton::clicked, this, &MemoryAccessPage::loadAccess);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("memoryAccessColumn"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 24);
    column->setSpacing(10);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    column->addWidget(plainLine(QStringLiteral("Разрешение относится только к памяти этой сети. Управление компьютером и "
                                          "доступ к файлам выдаются отдельно."),
                           content, "memoryAccessIntro"));
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("memoryAccessProgress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);
    _status = plainLine(QString(), content, "memoryAccessStatus");
    column->addWidget(_status);

    _source = new QWidget(content);
    _source->setObjectName(QStringLiteral("memoryAccessSource"));
    auto *sourceColumn = new QVBoxLayout(_source);
    sourceColumn->setContentsMargins(0, 0, 0, 0);
    _sourceLine = plainLine(QString(), _source, "memoryAccessWriteLine");
    sourceColumn->addWidget(_sourceLine);
    sourceColumn->addWidget(plainLine(QStringLiteral("Разрешение на приём выбирается только при подключении нового устройства."),
                                 _source));
    _toNotes = new QPushButton(QStringLiteral("К заметкам"), _source);
    _toNotes->setObjectName(QStringLiteral("memoryAccessToNotes"));
    sourceColumn->addWidget(_toNotes, 0, Qt::AlignLeft);
    column->addWidget(_source);
    connect(_toNotes, &QPushButton::clicked, this, [this] {
        // The navigator's own back button beside the page closes it.
        if (QWidget *holder = parentWidget())
            for (QPushButton *back : holder->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly))
                if (back->objectName().endsWith(QStringLiteral("PageBack"))) {
                    back->click();
                    return;
                }
    });

    _error = plainLine(QString(), content, "memoryAccessError");
    setSkin(_error, QStringLiteral("error"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_error);

    _pending = new QWidget(content);
    _pending->setObjectName(QStringLiteral("memoryAccessPending"));
    auto *pendingColumn = new QVBoxLayout(_pending);
    pendingColumn->setContentsMargins(0, 0, 0, 0);
    pendingColumn->addWidget(plainLine(QStringLiteral("Разрешение действует 5 минут. Отмена запрещает приём ключа; уже "
                                                 "полученные данные она не удаляет."),
                                  _pending));
    _cancel = new QPushButton(QStringLiteral("Отменить ожидание"), _pending);
    _cancel->setObjectName(QStringLiteral("memoryAccessCancel"));
    pendingColumn->addWidget(_cancel, 0, Qt::AlignLeft);
    column->addWidget(_pending);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        QPointer<PortableMemoryController> c = _controller;
        start([c]() -> QCoro::Task<> {
            if (c)
                co_await c->cancelReceive();
        });
    });

    _receiving = new QWidget(content);
    _receiving->setObjectName(QStringLiteral("memoryAccessReceiving"));
    auto *receivingColumn = new QVBoxLayout(_receiving);
    receivingColumn->setContentsMargins(0, 0, 0, 0);
    _writer = new QCheckBox(QStringLiteral("Получить право добавлять заметки"), _receiving);
    _writer->setObjectName(QStringLiteral("memoryAccessWriter"));
    _writer->setProperty("skin", QStringLiteral("switch"));
    receivingColumn->addWidget(_writer);
    auto *writerNote = plainLine(QStringLiteral("Применяется при нажатии «Получить память». По умолчанию — только чтение."),
                            _receiving);
    writerNote->setProperty("skin", QStringLiteral("muted"));
    writerNote->setContentsMargins(26, 0, 0, 4);
    receivingColumn->addWidget(writerNote);
    connect(_writer, &QCheckBox::toggled, this, [this](bool on) {
        if (!_controller || _controller->busy())
            return;
        _receiveAsWriter = on;
        redraw();
    });
    _sources = new QVBoxLayout;
    receivingColumn->addLayout(_sources);
    column->addWidget(_receiving);

    _sharing = new QWidget(content);
    _sharing->setObjectName(QStringLiteral("memoryAccessSharing"));
    auto *sharingColumn = new QVBoxLayout(_sharing);
    sharingColumn->setContentsMargins(0, 0, 0, 0);
    auto *rule = new QFrame(_sharing);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    sharingColumn->addWidget(rule);
    auto *heading = plainLine(QStringLiteral("Передавать память этой сети"), _sharing);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    sharingColumn->addWidget(heading);
    sharingColumn->addWidget(plainLine(QStringLiteral("Получатель тоже должен разрешить приём. Отключение запрещает новые "
                                                 "передачи, но не отзывает уже полученные ключи, данные и право записи."),
                                  _sharing));
    _recipients = new QVBoxLayout;
    sharingColumn->addLayout(_recipients);
    column->addWidget(_sharing);

    _unloaded = plainLine(QStringLiteral("Откройте разрешения после обновления локальной службы памяти."), content,
                     "memoryAccessUnloaded");
    column->addWidget(_unloaded);
    column->addStretch(1);
    paintIcons();
}

void MemoryAccessPage::changeEvent(QEvent *event)
{
    // Icons follow the palette in force.
    if (event->type() == QEvent::PaletteChange)
        paintIcons();
    QWidget::changeEvent(event);
}

void MemoryAccessPage::paintIcons()
{
    const QColor color = palette().color(QPalette::WindowText);
    _reload->setIcon(homeIcon(QStringLiteral("refresh"), color));
    _toNotes->setIcon(homeIcon(QStringLiteral("file-edit"), color));
}

void MemoryAccessPage::redraw()
{
    if (_disposed || !_controller)
        return;
    const PortableMemoryController &c = *_controller;
    const bool busy = c.busy();
    const QString state = receiveState();
    const bool source = isSource();
    const bool loaded = c.accessLoaded();
    _reload->setEnabled(!busy);
    _progress->setVisible(busy);
    _status->setText(status());
    _source->setVisible(source);
    _sourceLine->setText(c.readOnly() ? QStringLiteral("Локальная память доступна для чтения")
                                      : QStringLiteral("Запись заметок на этом устройстве разрешена"));
    _error->setText(c.error().value_or(QString()));
    _error->setVisible(c.error().has_value());
    _pending->setVisible(loaded && state == QLatin1String("pending"));
    _cancel->setEnabled(!busy);
    _receiving->setVisible(loaded && !source && state != QLatin1String("pending") && state != QLatin1String("received")
                           && state != QLatin1String("revoked"));
    {
        const QSignalBlocker quiet(_writer);
        _writer->setChecked(_receiveAsWriter);
    }
    _writer->setEnabled(!busy);

    // The tiles are made again only when the peers change, so that a poll
    // leaves an open menu alone.
    if (!_drawn || c.peers() != _peersShown)
        drawPeers();
    for (QPushButton *receive : _receiving->findChildren<QPushButton *>(QStringLiteral("memoryAllowReceive")))
        receive->setEnabled(!busy);
    for (QToolButton *menu : _sharing->findChildren<QToolButton *>(QStringLiteral("memoryRecipientMenu")))
        menu->setEnabled(!busy);
    _sharing->setVisible(loaded && _anyRecipient);
    _unloaded->setVisible(!loaded && !busy);
}

void MemoryAccessPage::drawPeers()
{
    const PortableMemoryController &c = *_controller;
    const bool busy = c.busy();
    _drawn = true;
    _peersShown = c.peers();
    const QColor color = palette().color(QPalette::WindowText);
    clearLayout(_sources);
    clearLayout(_recipients);
    bool anySource = false;
    _anyRecipient = false;
    const Json &peers = c.peers();
    if (peers.is_array()) {
        for (const Json &peer : peers) {
            const QString id = textOf(jsonMember(peer, "peer"));
            if (jsonMember(peer, "can_receive") == true) {
                anySource = true;
                auto *tile = new QFrame(_receiving);
                tile->setObjectName(QStringLiteral("memory-source-") + id);
                tile->setProperty("skin", QStringLiteral("card"));
                tile->setFrameShape(QFrame::StyledPanel);
                auto *row = new QHBoxLayout(tile);
                auto *icon = new QLabel(tile);
                icon->setPixmap(homeIcon(QStringLiteral("check_circle"), color).pixmap(20, 20));
                row->addWidget(icon);
                row->addWidget(plainLine(id, tile, "memorySourcePeer"), 1);
                auto *receive = new QPushButton(QStringLiteral("Получить память"), tile);
                receive->setObjectName(QStringLiteral("memoryAllowReceive"));
                receive->setEnabled(!busy);
                row->addWidget(receive);
                connect(receive, &QPushButton::clicked, this, [this, id] {
                    QPointer<PortableMemoryController> pc = _controller;
                    const bool writer = _receiveAsWriter;
                    start([pc, id, writer]() -> QCoro::Task<> {
                        if (pc)
                            co_await pc->allowReceive(id, writer);
                    });
                });
                _sources->addWidget(tile);
            }
            if (jsonMember(peer, "can_share") == true) {
                _anyRecipient = true;
                auto *tile = new QFrame(_sharing);
                tile->setObjectName(QStringLiteral("memory-recipient-") + id);
                tile->setProperty("skin", QStringLiteral("card"));
                tile->setFrameShape(QFrame::StyledPanel);
                auto *row = new QHBoxLayout(tile);
                auto *texts = new QVBoxLayout;
                texts->addWidget(plainLine(id, tile, "memoryRecipientPeer"));
                QLabel *below = plainLine(sharingSubtitle(peer), tile, "memoryRecipientState");
                below->setProperty("skin", QStringLiteral("muted"));
                texts->addWidget(below);
                row->addLayout(texts, 1);
                auto *menuButton = new QToolButton(tile);
                menuButton->setObjectName(QStringLiteral("memoryRecipientMenu"));
                menuButton->setToolTip(QStringLiteral("Настроить передачу памяти"));
                menuButton->setIcon(homeIcon(QStringLiteral("more_vert"), color));
                menuButton->setAutoRaise(true);
                menuButton->setPopupMode(QToolButton::InstantPopup);
                menuButton->setEnabled(!busy);
                auto *menu = new QMenu(menuButton);
                menu->setObjectName(QStringLiteral("memoryRecipientChoices"));
                const std::pair<const char *, QString> choices[] = {
                    {"read_only", QStringLiteral("Разрешить чтение")},
                    {"writer", QStringLiteral("Разрешить чтение и запись")},
                    {"off", QStringLiteral("Остановить новые передачи")},
                };
                for (const auto &[value, text] : choices) {
                    QAction *choice = menu->addAction(text);
                    choice->setObjectName(QStringLiteral("share-") + QString::fromLatin1(value));
                    const QString chosen = QString::fromLatin1(value);
                    connect(choice, &QAction::triggered, this, [this, id, chosen] {
                        QPointer<PortableMemoryController> pc = _controller;
                        start([pc, id, chosen]() -> QCoro::Task<> {
                            if (pc)
                                co_await pc->setSharing(id, chosen);
                        });
                    });
                }
                menuButton->setMenu(menu);
                row->addWidget(menuButton);
                _recipients->addWidget(tile);
            }
        }
    }
    if (!anySource)
        _sources->addWidget(plainLine(QStringLiteral("Нет подтверждённого источника памяти. Сначала подключите устройство к "
                                                "этой сети."),
                                 _receiving, "memoryNoSource"));
}

} // namespace quillon
