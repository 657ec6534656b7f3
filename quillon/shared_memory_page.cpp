#include "shared_memory_page.h"
#include "skin_style.h"

#include "memory_page_parts.h"

#include "async.h"
#include "home_icons.h"
#include "memory_json.h"
#include "owner_memory_entry.h"
#include "shared_memory.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

QString sharingModeText(const QString &mode)
{
    if (mode == QLatin1String("private"))
        return QStringLiteral("Исключён отдельной настройкой");
    if (mode == QLatin1String("shared"))
        return QStringLiteral("Использовать в общей памяти");
    return QStringLiteral("Не использовать в общей памяти");
}

bool sharingSwitchEnabled(const QString &mode, bool busy, bool readOnly, bool unconfirmed)
{
    return !busy && !readOnly && !unconfirmed && mode != QLatin1String("private");
}

namespace {

QString textOf(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

} // namespace

SharedMemoryPage::SharedMemoryPage(std::unique_ptr<SharedMemoryController> controller, QWidget *parent)
    : QWidget(parent), _controller(std::move(controller))
{
    setObjectName(QStringLiteral("sharedMemoryPage"));
    build();
    connect(_controller.get(), &SharedMemoryController::changed, this, &SharedMemoryPage::changed);
    changed();
    QPointer<SharedMemoryController> c(_controller.get());
    runDetached([](QPointer<SharedMemoryController> c) -> QCoro::Task<> {
        if (c)
            co_await c->load();
    }(c));
}

SharedMemoryPage::~SharedMemoryPage()
{
    _disposed = true;
    disconnect(_controller.get(), nullptr, this, nullptr);
    _controller->dispose();
    // A load still running holds the controller by a guarded pointer.
    _controller.release()->deleteLater();
}

void SharedMemoryPage::build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const PageBar top = memoryPageBar(this, QStringLiteral("Общая память чатов"), "sharedMemoryTitle");
    QWidget *bar = top.bar;
    QHBoxLayout *barRow = top.row;
    _reload = new QToolButton(bar);
    _reload->setObjectName(QStringLiteral("sharedMemoryReload"));
    _reload->setToolTip(QStringLiteral("Обновить список"));
    _reload->setAutoRaise(true);
    _reload->setIconSize(QSize(22, 22));
    _reload->setIcon(homeIcon(QStringLiteral("refresh"), palette().color(QPalette::WindowText)));
    barRow->addWidget(_reload);
    outer->addWidget(bar);
    connect(_reload, &QToolButton::clicked, this, [this] {
        QPointer<SharedMemoryController> c(_controller.get());
        runDetached([](QPointer<SharedMemoryController> c) -> QCoro::Task<> {
            if (c)
                co_await c->load();
        }(c));
    });

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("sharedMemoryColumn"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 24);
    column->setSpacing(10);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    column->addWidget(plainLine(QStringLiteral("Обычные чаты участвуют по умолчанию. Текущий разговор имеет приоритет; из "
                                          "других чатов выбираются подходящие оригинальные сообщения."),
                           content));
    column->addWidget(plainLine(QStringLiteral("Выключение исключает чат из новых обращений к общей памяти. История и уже "
                                          "полученные ответы сохраняются."),
                           content));
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("sharedMemoryProgress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);
    _error = plainLine(QString(), content, "sharedMemoryError");
    setSkin(_error, QStringLiteral("error"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_error);
    _readOnly = plainLine(QStringLiteral("На этом устройстве память доступна только для чтения."), content,
                     "sharedMemoryReadOnly");
    column->addWidget(_readOnly);
    _empty = plainLine(QStringLiteral("Сохранённых чатов пока нет."), content, "sharedMemoryEmpty");
    column->addWidget(_empty);
    _chats = new QVBoxLayout;
    _chats->setSpacing(8);
    column->addLayout(_chats);
    column->addStretch(1);
}

void SharedMemoryPage::changed()
{
    if (_disposed)
        return;
    const SharedMemoryController &c = *_controller;
    const bool busy = c.busy();
    _reload->setEnabled(!busy);
    _progress->setVisible(busy);
    _error->setText(c.error().value_or(QString()));
    _error->setVisible(c.error().has_value());
    _readOnly->setVisible(c.readOnly() && !busy);
    _empty->setVisible(c.chats().empty() && !busy && !c.error());
    if (!_drawn || c.chats() != _chatsShown)
        drawChats();
    for (QCheckBox *box : findChildren<QCheckBox *>(QStringLiteral("sharedChatSwitch"))) {
        const QString mode = box->property("mode").toString();
        box->setEnabled(sharingSwitchEnabled(mode, busy, c.readOnly(), c.unconfirmed()));
        // A change that did not go through shows the mode in force again.
        if (!busy) {
            const QSignalBlocker quiet(box);
            box->setChecked(mode == QLatin1String("shared"));
        }
    }
}

void SharedMemoryPage::drawChats()
{
    _drawn = true;
    _chatsShown = _controller->chats();
    while (QLayoutItem *item = _chats->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            // It may be the one whose click is being handled right now.
            w->deleteLater();
        }
        delete item;
    }
    if (!_chatsShown.is_array())
        return;
    for (const Json &chat : _chatsShown) {
        const QString id = textOf(jsonMember(chat, "id"));
        const QString preview = textOf(jsonMember(chat, "preview"));
        const QString mode = textOf(jsonMember(jsonMember(chat, "sharing"), "mode"));
        auto *tile = new QFrame(_chats->parentWidget());
        tile->setObjectName(QStringLiteral("shared-chat-") + id);
        tile->setProperty("skin", QStringLiteral("card"));
        tile->setFrameShape(QFrame::StyledPanel);
        auto *row = new QHBoxLayout(tile);
        auto *texts = new QVBoxLayout;
        auto *title = new ElidedLabel(2, tile);
        title->setObjectName(QStringLiteral("sharedChatTitle"));
        title->setFullText(preview.isEmpty() ? QStringLiteral("Новый чат") : preview);
        texts->addWidget(title);
        QLabel *below = plainLine(sharingModeText(mode), tile, "sharedChatMode");
        below->setProperty("skin", QStringLiteral("muted"));
        texts->addWidget(below);
        row->addLayout(texts, 1);
        auto *box = new QCheckBox(tile);
        box->setObjectName(QStringLiteral("sharedChatSwitch"));
        box->setProperty("skin", QStringLiteral("switch"));
        box->setProperty("mode", mode);
        box->setChecked(mode == QLatin1String("shared"));
        row->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            QPointer<SharedMemoryController> c(_controller.get());
            runDetached([](QPointer<SharedMemoryController> c, QString id, bool on) -> QCoro::Task<> {
                if (c)
                    co_await c->setSharing(id, on);
            }(c, id, on));
        });
        _chats->addWidget(tile);
    }
}

} // namespace quillon
