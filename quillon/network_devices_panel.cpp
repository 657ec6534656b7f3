/*
 * Shows the user's network and its devices, and lets them rename it, look into a device and act on
 * one. The panel draws three shelves, each a NetworkDevicesModel in a list view, and opens dialogs
 * from the record behind a clicked card. A dialog sends nothing itself: once confirmed, it hands a
 * coroutine to the panel's run callback. The page around the panel supplies that callback and the
 * busy flag, lets one operation run at a time, shows its progress and failure, and refreshes the
 * link by a timer. The link's changed signal then redraws both.
 */
#include "network_devices_panel.h"

#include "appearance_theme.h"
#include "async.h"
#include "home_icons.h"
#include "json_members.h"
#include "network.h"
#include "network_devices_delegate.h"
#include "network_devices_model.h"
#include "page_content.h"
#include "page_dialogs.h"
#include "row_list_view.h"
#include "skin_style.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// An absent member and an empty one read the same, so callers test for empty before they fall
// back.
QString textOf(const Json &record, const char *key) { return jsonQString(record, key).value_or(QString()); }

// The same choice as the model makes for its icon role, so a device has one icon on its card and
// in its dialog. A tablet counts as a phone, and a rule not named here falls to the computer.
QString iconName(const QString &rule)
{
    return rule == QLatin1String("phone") || rule == QLatin1String("tablet") ? QStringLiteral("phone")
                                                                             : QStringLiteral("computer");
}

// These are the two colours the delegate paints a card's badge with; change them in both places.
QColor presenceColor(const QWidget *widget, bool active)
{
    return active ? skinAccentBackground(widget) : QColor(0x8a, 0x8f, 0x8c);
}

// Half the size as corner radius turns the square label into a disc: a size of 56 gives a radius
// of 28 and a glyph of 33, as 56 * 3 / 5 is cut down.
QLabel *badge(const Json &record, bool active, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    const QColor color = presenceColor(parent, active);
    QColor faint = color;
    faint.setAlpha(40);
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(homeIcon(iconName(deviceIcon(record)), color, size * 3 / 5).pixmap(size * 3 / 5));
    setSurface(label, faint, size / 2);
    return label;
}

QString withDefault(const QString &text, const QString &fallback) { return text.isEmpty() ? fallback : text; }

// One factory for the whole program, empty until useLocalAccessPage() sets it. The function-local
// static is built at its first use, so it does not depend on the start-up order of other statics.
NetworkDevicesPanel::LocalAccessPage &localAccessPage()
{
    static NetworkDevicesPanel::LocalAccessPage page;
    return page;
}

// Read once, in the page's constructor: a card factory set later reaches just the pages built
// after it.
NetworkDevicesPage::PairingCard &devicesPagePairingCard()
{
    static NetworkDevicesPage::PairingCard card;
    return card;
}

void setTextOnce(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

} // namespace

// Set this before a page or a details dialog is built. Their buttons ask hasLocalAccessPage()
// once, while being made, and stay hidden if there is no factory yet.
void NetworkDevicesPanel::useLocalAccessPage(LocalAccessPage page) { localAccessPage() = std::move(page); }
bool NetworkDevicesPanel::hasLocalAccessPage() { return bool(localAccessPage()); }

// Does nothing without a factory or when the factory answers null. The new widget goes out with
// the signal and the panel keeps no pointer to it, so the receiver has to show and own it.
void NetworkDevicesPanel::openLocalAccess()
{
    if (localAccessPage()) {
        if (QWidget *page = localAccessPage()(_link))
            Q_EMIT pageRequested(page);
    }
}

// Builds the widgets once; later changes go through redraw(). The order matters: _content first,
// as it is the parent of what follows, then the models, whose constructors already read the clock,
// and redraw() last, as it touches the labels, the button and the three shelves.
NetworkDevicesPanel::NetworkDevicesPanel(NetworkLink &link, PageBusy busy, PageRun run, QWidget *parent)
    : QWidget(parent), _link(link), _busy(std::move(busy)), _run(std::move(run)),
      _now([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    setObjectName(QStringLiteral("networkDevicesPanel"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout *layout = replacePageContent(_content, this, _column);

    // The network card.
    auto *network = new QFrame(_content);
    network->setObjectName(QStringLiteral("networkCard"));
    network->setProperty("skin", QStringLiteral("card"));
    auto *networkRow = new QHBoxLayout(network);
    _networkIcon = new QLabel(network);
    networkRow->addWidget(_networkIcon, 0, Qt::AlignTop);
    auto *networkText = new QVBoxLayout;
    _networkName = wrappedLine(QString(), network, true);
    _networkName->setObjectName(QStringLiteral("networkName"));
    networkText->addWidget(_networkName);
    _networkSummary = wrappedLine(QString(), network);
    _networkSummary->setObjectName(QStringLiteral("networkSummary"));
    networkText->addWidget(_networkSummary);
    networkRow->addLayout(networkText, 1);
    _editName = new QPushButton(QStringLiteral("Изменить"), network);
    _editName->setObjectName(QStringLiteral("networkNameEdit"));
    _editName->setToolTip(QStringLiteral("Название сети"));
    _editName->setProperty("skin", QStringLiteral("text"));
    connect(_editName, &QPushButton::clicked, this, [this] { editName(); });
    networkRow->addWidget(_editName, 0, Qt::AlignTop);
    layout->addWidget(network);

    layout->addWidget(wrappedLine(QStringLiteral("Мои устройства"), _content, true));
    layout->addWidget(wrappedLine(QStringLiteral("Нажмите на устройство: сведения, настройки и управление подключением."),
                                  _content));
    // Asks the panel's _now at each call instead of copying it, so the three models and the
    // details dialog share one clock. _now has to be set by this point, since a model calls it
    // while being constructed.
    const auto now = [this] { return _now(); };
    _known = new NetworkDevicesModel(link, NetworkDevicesModel::Known, now, this);
    layout->addWidget(shelfView(_known, QStringLiteral("knownDevices"), _content));
    layout->addWidget(wrappedLine(QStringLiteral("Забыть — убрать из списка с возможностью восстановления. Бан — запретить "
                                                 "подключение до разблокировки."),
                                  _content));

    // section() answers with the body, where the content goes; the box that holds both the toggle
    // and the body is its parent, and that is what the column gets.
    QWidget *ban = section(QStringLiteral("banList"), QStringLiteral("Бан-лист"), &_banOpen);
    _banned = new NetworkDevicesModel(link, NetworkDevicesModel::Blocked, now, this);
    _bannedView = shelfView(_banned, QStringLiteral("bannedDevices"), ban);
    ban->layout()->addWidget(_bannedView);
    // Stands in for the empty list; showShelves() shows either this line or the view, never both.
    _noneBanned = wrappedLine(QStringLiteral("Заблокированных устройств нет"), ban);
    ban->layout()->addWidget(_noneBanned);
    layout->addWidget(ban->parentWidget());

    QWidget *forgotten = section(QStringLiteral("forgottenList"), QStringLiteral("Забытые устройства"), &_forgottenOpen);
    _archived = new NetworkDevicesModel(link, NetworkDevicesModel::Archived, now, this);
    forgotten->layout()->addWidget(shelfView(_archived, QStringLiteral("forgottenDevices"), forgotten));
    _forgottenSection = forgotten->parentWidget();
    layout->addWidget(_forgottenSection);

    // Visibility follows the row count of these two shelves. The known shelf has no such rule and
    // stays in view even when empty.
    for (NetworkDevicesModel *shelf : {_banned, _archived}) {
        connect(shelf, &QAbstractItemModel::rowsInserted, this, &NetworkDevicesPanel::showShelves);
        connect(shelf, &QAbstractItemModel::rowsRemoved, this, &NetworkDevicesPanel::showShelves);
    }
    connect(&link, &NetworkLink::changed, this, &NetworkDevicesPanel::redraw);
    redraw();
}

// Wires one shelf: the model gives the rows, the delegate paints them and names the clicked area,
// and the panel acts on the record behind the row.
RowListView *NetworkDevicesPanel::shelfView(NetworkDevicesModel *model, const QString &name, QWidget *parent)
{
    auto *view = new RowListView(parent);
    view->setObjectName(name);
    view->setFitted(true);
    view->setHandOver({QStringLiteral("details")});
    // setItemDelegate() takes no ownership. The view passed here is the parent from which areas()
    // takes its font and style.
    auto *delegate = new NetworkDevicesDelegate(view);
    view->setItemDelegate(delegate);
    view->setModel(model);
    // The record is copied at the click, so a refresh that drops or moves the row does not change
    // what the dialog shows. An area besides "details" is the row's action, and its name goes to
    // lifecycle() as it is.
    connect(delegate, &RowAreaDelegate::areaClicked, this, [this, model](const QModelIndex &index, const QString &area) {
        const Json record = model->source(index);
        if (area == QLatin1String("details"))
            details(record);
        else
            lifecycle(record, area);
    });
    // The keyboard's Enter opens the focused card.
    connect(view, &QAbstractItemView::activated, this, [this, model](const QModelIndex &index) { details(model->source(index)); });
    return view;
}

// restyle() is put off to the event loop, so it runs after this change has been handled. With the
// panel as its context the call is dropped if the panel is destroyed first.
void NetworkDevicesPanel::changeEvent(QEvent *event)
{
    // Icons and text colours follow the palette in force.
    if (event->type() == QEvent::PaletteChange)
        QTimer::singleShot(0, this, &NetworkDevicesPanel::restyle);
    QWidget::changeEvent(event);
}

void NetworkDevicesPanel::restyle()
{
    const QColor ink = palette().color(QPalette::Text);
    // The label itself remembers the ink its pixmap was made in. Before the first call the
    // property is unset and reads as an invalid colour, which differs from the palette's, so the
    // icon gets drawn; later calls with the same ink cost one comparison.
    if (_networkIcon->property("shownInk").value<QColor>() != ink) {
        _networkIcon->setProperty("shownInk", ink);
        _networkIcon->setPixmap(homeIcon(QStringLiteral("link"), ink, 28).pixmap(28));
    }
}

// As long as the link has no device id, no record counts as this device.
bool NetworkDevicesPanel::isThisDevice(const Json &record) const
{
    return _link.deviceId() && textOf(record, "id") == *_link.deviceId();
}

// The fallback is the same word the model puts on the card, but without the mark for this device.
QString NetworkDevicesPanel::recordName(const Json &record) const
{
    return withDefault(textOf(record, "name"), QStringLiteral("Устройство"));
}

// Makes a foldable box. The name also yields the names of its parts: "banList" gives
// "banListToggle" and "banListBody". `open` points to a flag of the panel that is read here and
// written at each toggle, so it must live as long as the box.
QWidget *NetworkDevicesPanel::section(const QString &name, const QString &title, bool *open)
{
    auto *box = new QWidget(_content);
    box->setObjectName(name);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *toggle = new QToolButton(box);
    toggle->setObjectName(name + QStringLiteral("Toggle"));
    toggle->setText(title);
    toggle->setCheckable(true);
    // The toggled signal is connected further down, so this call does not reach the handler; the
    // arrow and the body's visibility are therefore set by hand from the same flag.
    toggle->setChecked(*open);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(*open ? Qt::DownArrow : Qt::RightArrow);
    toggle->setAutoRaise(true);
    layout->addWidget(toggle);
    auto *body = new QWidget(box);
    body->setObjectName(name + QStringLiteral("Body"));
    new QVBoxLayout(body);
    body->layout()->setContentsMargins(12, 0, 0, 0);
    body->setVisible(*open);
    layout->addWidget(body);
    connect(toggle, &QToolButton::toggled, box, [toggle, body, open](bool on) {
        *open = on;
        toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        body->setVisible(on);
    });
    return body;
}

// An empty ban list keeps its section and shows a line of text instead, while the forgotten
// section disappears as a whole.
void NetworkDevicesPanel::showShelves()
{
    const bool anyBanned = _banned->rowCount() > 0;
    _bannedView->setVisible(anyBanned);
    _noneBanned->setVisible(!anyBanned);
    _forgottenSection->setVisible(_archived->rowCount() > 0);
}

// Brings the panel in line with the link and the busy flag. It runs at construction, on the link's
// changed signal and from the page's redraw(), so it has to stay cheap when nothing is new.
// Without a busy callback the panel counts as idle.
void NetworkDevicesPanel::redraw()
{
    // Only what changed is set again: the rows are the models', and a label
    // or a list set anew would lay the page out and paint it again.
    const bool busy = _busy && _busy();
    const Json &profile = _link.networkProfile();
    int known = 0;
    for (const Json &record : _link.devices())
        known += isKnownDevice(record) ? 1 : 0;
    // The owner comes from the profile, then from the link's user name, then from the fixed text
    // below.
    QString owner = textOf(profile, "owner_name");
    if (owner.isEmpty())
        owner = _link.username().value_or(QString());
    setTextOnce(_networkName, withDefault(textOf(profile, "name"), QStringLiteral("Моя сеть")));
    setTextOnce(_networkSummary, QStringLiteral("Аккаунт: ") + withDefault(owner, QStringLiteral("не указан")) + u'\n' +
                                     QString::number(known) + QStringLiteral(" устройств"));
    // editName() makes the same test itself, so it also holds when called without the button.
    _editName->setVisible(_link.trusted());
    _editName->setEnabled(!busy);
    // setActionsEnabled() rebuilds the rows only when the flag flips, so it can't replace the
    // refresh() after it.
    for (NetworkDevicesModel *shelf : {_known, _banned, _archived}) {
        shelf->setActionsEnabled(!busy);
        // The presence lines follow the clock.
        shelf->refresh();
    }
    // Called directly because the row signals do not cover the first filling: the models read the
    // link in their constructors, before those signals were connected.
    showShelves();
    restyle();
}

// Shows one device as it was when the card was opened; the sheet does not follow later changes.
// What it offers depends on the device: its own settings and permissions for this one, lifecycle
// actions for others, and those just on a trusted link. The pointer answered is valid until the
// sheet closes, as closing deletes it.
QDialog *NetworkDevicesPanel::details(const Json &record)
{
    const bool self = isThisDevice(record);
    auto *sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("deviceDetails"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(recordName(record));
    sheet->setMinimumWidth(460);
    auto *layout = new QVBoxLayout(sheet);
    auto *head = new QHBoxLayout;
    head->addWidget(badge(record, devicePresenceActive(record), 56, sheet));
    auto *name = wrappedLine(recordName(record), sheet, true);
    name->setObjectName(QStringLiteral("detailsName"));
    head->addWidget(name, 1);
    layout->addLayout(head);
    layout->addWidget(wrappedLine(devicePresence(record, _now()), sheet));
    layout->addWidget(wrappedLine(devicePlatform(record), sheet));

    layout->addWidget(wrappedLine(QStringLiteral("Номер устройства"), sheet, true));
    auto *idRow = new QHBoxLayout;
    const QString id = textOf(record, "id");
    auto *idText = wrappedLine(id, sheet);
    idText->setObjectName(QStringLiteral("detailsId"));
    idText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idRow->addWidget(idText, 1);
    auto *copy = new QToolButton(sheet);
    copy->setObjectName(QStringLiteral("copyDeviceId"));
    copy->setToolTip(QStringLiteral("Скопировать номер"));
    copy->setIcon(homeIcon(QStringLiteral("copy"), palette().color(QPalette::Text)));
    // The id is captured by value, as this runs long after details() has returned.
    connect(copy, &QToolButton::clicked, sheet, [id] { QApplication::clipboard()->setText(id); });
    idRow->addWidget(copy);
    layout->addLayout(idRow);

    QString owner = textOf(record, "owner_name");
    if (owner.isEmpty())
        owner = _link.username().value_or(QString());
    layout->addWidget(wrappedLine(QStringLiteral("Аккаунт сети: ") + withDefault(owner, QStringLiteral("не указан")), sheet));
    // The record's own network name comes first, then the profile's, then the default that
    // redraw() also uses.
    QString network = textOf(record, "network_name");
    if (network.isEmpty())
        network = textOf(_link.networkProfile(), "name");
    layout->addWidget(wrappedLine(QStringLiteral("Сеть: ") + withDefault(network, QStringLiteral("Моя сеть")), sheet));
    layout->addWidget(wrappedLine(QStringLiteral("Использование: ") +
                               (deviceIsShared(record) ? QStringLiteral("совместное") : QStringLiteral("личное")),
                           sheet));
    auto *rule = new QFrame(sheet);
    rule->setFrameShape(QFrame::HLine);
    layout->addWidget(rule);

    // Read once for the whole sheet: its buttons keep this state while it is open, whatever starts
    // or ends meanwhile.
    const bool busy = _busy && _busy();
    auto *rights = new QPushButton(QStringLiteral("Права доступа  ›"), sheet);
    rights->setObjectName(QStringLiteral("detailsRights"));
    rights->setProperty("skin", QStringLiteral("text"));
    const QString deviceName = recordName(record);
    // For this device the button leads to its permissions page. For another one there is nothing
    // to set from here, so it just explains where to do it and leaves the sheet open.
    connect(rights, &QPushButton::clicked, sheet, [this, sheet, self, deviceName] {
        if (self) {
            sheet->close();
            openLocalAccess();
            return;
        }
        noticeDialog(sheet, QStringLiteral("rightsNotice"), QStringLiteral("Права на «") + deviceName + u'»',
                     QStringLiteral("Разрешения меняются на самом устройстве: откройте там «Моя сеть → это "
                                    "устройство → Настроить разрешения здесь». Доверие аккаунта не выдаёт доступ к "
                                    "его микрофону и папкам."));
    });
    // With no page registered openLocalAccess() would do nothing, so this device's button is
    // hidden then.
    rights->setVisible(!self || hasLocalAccessPage());
    layout->addWidget(rights, 0, Qt::AlignLeft);
    // Only a JSON true counts. A missing member reads as null and so as not confirmed, and
    // is_object() comes first because value() needs an object.
    const bool trusted = record.is_object() && record.value("trusted", Json()) == Json(true);
    layout->addWidget(wrappedLine(trusted ? QStringLiteral("Подключение к аккаунту подтверждено.")
                                   : QStringLiteral("Подключение к аккаунту ещё не подтверждено."),
                           sheet));
    layout->addWidget(wrappedLine(QStringLiteral("Доступ к фото, файлам, микрофону и управлению задаётся на самом "
                                          "устройстве. Доверие аккаунта не означает полный доступ."),
                           sheet));
    auto button = [sheet](const QString &name, const QString &text) {
        auto *b = new QPushButton(text, sheet);
        b->setObjectName(name);
        b->setProperty("skin", QStringLiteral("outlined"));
        return b;
    };
    if (self) {
        auto *row = new QHBoxLayout;
        QPushButton *here = button(QStringLiteral("permissionsHere"), QStringLiteral("Настроить разрешения здесь"));
        connect(here, &QPushButton::clicked, sheet, [this, sheet] {
            sheet->close();
            openLocalAccess();
        });
        here->setVisible(hasLocalAccessPage());
        QPushButton *settings = button(QStringLiteral("thisDeviceSettings"), QStringLiteral("Настройки этого устройства"));
        settings->setEnabled(!busy);
        // close() deletes the sheet later, from the event loop, so this handler and the record it
        // captured are still there for the next call. The sheet goes first so that the two dialogs
        // do not stack.
        connect(settings, &QPushButton::clicked, sheet, [this, sheet, record] {
            sheet->close();
            localSettings(record);
        });
        row->addWidget(here);
        row->addWidget(settings);
        layout->addLayout(row);
    } else {
        layout->addWidget(wrappedLine(QStringLiteral("Чтобы изменить разрешения, откройте настройки на этом устройстве."), sheet));
        if (_link.trusted()) {
            auto *second = new QFrame(sheet);
            second->setFrameShape(QFrame::HLine);
            layout->addWidget(second);
            // The same conditions as in approveDevice(), which answers null where they fail; a
            // button shown more freely would do nothing.
            if (!trusted && isKnownDevice(record)) {
                QPushButton *approve = button(QStringLiteral("approveDevice"), QStringLiteral("Подтвердить устройство"));
                approve->setEnabled(!busy);
                connect(approve, &QPushButton::clicked, sheet, [this, sheet, record] {
                    sheet->close();
                    approveDevice(record);
                });
                layout->addWidget(approve, 0, Qt::AlignLeft);
            }
            auto *row = new QHBoxLayout;
            // The helper captures by reference since it is called only in this block. The click
            // handler inside it outlives the function and so takes copies, among them the action's
            // name.
            const auto action = [&](const QString &name, const QString &text, const QString &act) {
                QPushButton *b = button(name, text);
                b->setEnabled(!busy);
                connect(b, &QPushButton::clicked, sheet, [this, sheet, record, act] {
                    sheet->close();
                    lifecycle(record, act);
                });
                row->addWidget(b);
            };
            // A blocked or forgotten device gets a single button, the one that undoes its state.
            // An open one gets three, in this order: disconnect, the middle action, forget.
            const bool closed = deviceBlocked(record) || deviceForgotten(record);
            if (!closed)
                action(QStringLiteral("disconnectDevice"), QStringLiteral("Отключить вход"), QStringLiteral("disconnect"));
            const QString middle = middleLifecycleAction(record);
            // The action's name is part of the object name, as in "lifecycle_unblock". An action
            // besides unblock and restore gets the wording for blocking.
            action(QStringLiteral("lifecycle_") + middle,
                   middle == QLatin1String("unblock")   ? QStringLiteral("Разблокировать")
                   : middle == QLatin1String("restore") ? QStringLiteral("Восстановить")
                                                        : QStringLiteral("Заблокировать"),
                   middle);
            if (!closed)
                action(QStringLiteral("forgetDevice"), QStringLiteral("Забыть устройство"), QStringLiteral("forget"));
            layout->addLayout(row);
        }
    }
    auto *close = new QPushButton(QStringLiteral("Закрыть"), sheet);
    close->setObjectName(QStringLiteral("detailsClose"));
    close->setProperty("skin", QStringLiteral("text"));
    connect(close, &QPushButton::clicked, sheet, &QDialog::close);
    layout->addWidget(close, 0, Qt::AlignRight);
    // open() returns at once, so the caller gets the sheet while it is still on screen and the
    // answer comes through signals.
    sheet->open();
    return sheet;
}

// Asks before it acts: the request is made only when the dialog is accepted. It serves the buttons
// under the cards as well as those of the details sheet, so `action` is either an area name from
// the model or one given in details().
QDialog *NetworkDevicesPanel::lifecycle(const Json &record, const QString &action)
{
    const LifecycleWording wording = lifecycleWording(action);
    const QString content = recordName(record) + QStringLiteral(" · № ") + deviceCode(record) + QStringLiteral("\n\n") +
                            wording.text;
    QDialog *dialog = confirmDialog(this, QStringLiteral("deviceLifecycleDialog"), wording.title, content,
                                    QStringLiteral("Продолжить"));
    const QString id = textOf(record, "id");
    QPointer<NetworkDevicesPanel> self(this);
    // Just the id and the action are kept, not the record, so the request goes by id however the
    // list has changed since.
    connect(dialog, &QDialog::accepted, this, [self, id, action] {
        if (!self)
            return;
        // The coroutine holds the link and not the panel, so it can run on after the panel is
        // closed. The link itself must outlive the request.
        NetworkLink *link = &self->_link;
        self->_run([link, id, action]() -> QCoro::Task<> { co_await link->deviceLifecycle(id, action); });
    });
    return dialog;
}

// Answers null and opens nothing on an untrusted link, for this device, for one already confirmed,
// and for one that is not on the known shelf. Callers must be ready for null.
QDialog *NetworkDevicesPanel::approveDevice(const Json &record)
{
    const bool trusted = record.is_object() && record.value("trusted", Json()) == Json(true);
    if (!_link.trusted() || isThisDevice(record) || trusted || !isKnownDevice(record))
        return nullptr;
    const QString content = recordName(record) + u'\n' + devicePlatform(record) + QStringLiteral(" · № ") +
                            deviceCode(record) + QStringLiteral("\n\n") +
                            QStringLiteral("Подтверждается вход в ваш аккаунт. Доступ к файлам и управлению задаётся "
                                           "отдельно на устройстве; защищённая привязка проверяет ключи.");
    QDialog *dialog = confirmDialog(this, QStringLiteral("approveDeviceDialog"), QStringLiteral("Подтвердить устройство?"),
                                    content, QStringLiteral("Подтвердить вход"));
    const QString id = textOf(record, "id");
    QPointer<NetworkDevicesPanel> self(this);
    connect(dialog, &QDialog::accepted, this, [self, id] {
        // Trust is tested again here because the link may have lost it while the dialog stood
        // open.
        if (!self || !self->_link.trusted())
            return;
        NetworkLink *link = &self->_link;
        self->_run([link, id]() -> QCoro::Task<> { co_await link->approve(id); });
    });
    return dialog;
}

// Edits the name, form and usage of the record it is given. The fields are filled from that
// record, and nothing is sent until Save is pressed with a name in place.
QDialog *NetworkDevicesPanel::localSettings(const Json &record)
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("localSettingsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Это устройство"));
    dialog->setMinimumWidth(420);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(wrappedLine(QStringLiteral("Это устройство"), dialog, true));
    layout->addWidget(wrappedLine(QStringLiteral("Понятное имя"), dialog));
    // The fallback is real text and not a placeholder: left untouched, it is saved as the name.
    auto *name = new QLineEdit(withDefault(textOf(record, "name"), QStringLiteral("Моё устройство")), dialog);
    name->setObjectName(QStringLiteral("localName"));
    name->setMaxLength(64);
    layout->addWidget(name);
    layout->addWidget(wrappedLine(QStringLiteral("Тип устройства"), dialog));
    auto *form = new QComboBox(dialog);
    form->setObjectName(QStringLiteral("localForm"));
    form->addItem(QStringLiteral("Телефон"), QStringLiteral("phone"));
    form->addItem(QStringLiteral("Планшет"), QStringLiteral("tablet"));
    form->addItem(QStringLiteral("Компьютер"), QStringLiteral("desktop"));
    form->addItem(QStringLiteral("Ноутбук"), QStringLiteral("laptop"));
    // Matches by the items' data, not by the visible text. findData() answers -1 for a form not
    // listed above, and the box would then start without a choice.
    form->setCurrentIndex(form->findData(initialDeviceForm(record)));
    layout->addWidget(form);
    layout->addWidget(wrappedLine(QStringLiteral("Кто пользуется"), dialog));
    auto *usage = new QComboBox(dialog);
    usage->setObjectName(QStringLiteral("localUsage"));
    usage->addItem(QStringLiteral("Только я"), QStringLiteral("personal"));
    usage->addItem(QStringLiteral("Несколько человек"), QStringLiteral("shared"));
    // The indexes follow the order of the two addItem() calls above: 0 is personal, 1 is shared.
    usage->setCurrentIndex(deviceIsShared(record) ? 1 : 0);
    layout->addWidget(usage);
    layout->addWidget(wrappedLine(QStringLiteral("Эта отметка не открывает доступ другим людям. Приглашения в несколько "
                                          "сетей ещё не подключены."),
                           dialog));
    QPushButton *save = dialogButtons(dialog, QStringLiteral("Сохранить"));
    const QString id = textOf(record, "id");
    QPointer<NetworkDevicesPanel> self(this);
    // A name of blanks alone keeps the dialog open and sends nothing.
    connect(save, &QPushButton::clicked, dialog, [self, dialog, name, form, usage, id] {
        if (name->text().trimmed().isEmpty())
            return;
        // The fields belong to the dialog, so the body is put together before the dialog is
        // accepted and goes away; the coroutine gets its own copy.
        const Json body = deviceSettingsBody(name->text(), usage->currentData().toString(), form->currentData().toString());
        dialog->accept();
        if (!self)
            return;
        NetworkLink *link = &self->_link;
        self->_run([link, id, body]() -> QCoro::Task<> {
            // The id is one segment of the path, so it is percent-encoded: "a/b" becomes "a%2Fb"
            // and does not split the path.
            QCoro::Task<Json> posting = link->call(QStringLiteral("/api/devices/") + QString::fromUtf8(QUrl::toPercentEncoding(id)) +
                                                       QStringLiteral("/settings"),
                                                   body);
            co_await std::move(posting);
            // Reads the list again so that the change shows. If the post fails, its exception
            // skips this line and reaches the page's run(), which shows the text of the failure.
            co_await link->refresh();
        });
    });
    dialog->open();
    return dialog;
}

// Works like localSettings() but for the network's profile. Answers null on an untrusted link.
QDialog *NetworkDevicesPanel::editName()
{
    if (!_link.trusted())
        return nullptr;
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("networkNameDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Название сети"));
    dialog->setMinimumWidth(380);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(wrappedLine(QStringLiteral("Название сети"), dialog, true));
    auto *field = new QLineEdit(withDefault(textOf(_link.networkProfile(), "name"), QStringLiteral("Моя сеть")), dialog);
    field->setObjectName(QStringLiteral("networkNameField"));
    field->setPlaceholderText(QStringLiteral("Например, Дом и работа"));
    field->setMaxLength(64);
    layout->addWidget(wrappedLine(QStringLiteral("Например, Дом и работа"), dialog));
    layout->addWidget(field);
    QPushButton *save = dialogButtons(dialog, QStringLiteral("Сохранить"));
    QPointer<NetworkDevicesPanel> self(this);
    connect(save, &QPushButton::clicked, dialog, [self, dialog, field] {
        // The trimmed text is both tested and sent: "  Дом " is saved as "Дом".
        const QString name = field->text().trimmed();
        if (name.isEmpty())
            return;
        // The dialog closes before the request starts, so a failure appears in the page's error
        // line and what was typed is gone.
        dialog->accept();
        if (!self)
            return;
        NetworkLink *link = &self->_link;
        Json body = Json::object();
        body["name"] = name.toStdString();
        self->_run([link, body]() -> QCoro::Task<> {
            QCoro::Task<Json> posting = link->call(QStringLiteral("/api/network/profile"), body);
            co_await std::move(posting);
            co_await link->refresh();
        });
    });
    dialog->open();
    return dialog;
}

void NetworkDevicesPage::usePairingCard(PairingCard card) { devicesPagePairingCard() = std::move(card); }

// Holds the busy flag and the error text that the panel's operations share with the page's own
// refresh. Nothing is read from the server by the building itself; the run() at the end starts the
// first read.
NetworkDevicesPage::NetworkDevicesPage(NetworkLink &link, QWidget *parent) : QWidget(parent), _link(link)
{
    setObjectName(QStringLiteral("networkDevicesPage"));
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    auto *title = wrappedLine(QStringLiteral("Моя сеть"), this, true);
    bar->addWidget(title, 1);
    _refresh = new QPushButton(this);
    _refresh->setObjectName(QStringLiteral("devicesRefresh"));
    _refresh->setToolTip(QStringLiteral("Обновить устройства"));
    _refresh->setIcon(homeIcon(QStringLiteral("refresh"), palette().color(QPalette::Text)));
    _refresh->setProperty("skin", QStringLiteral("text"));
    bar->addWidget(_refresh);
    layout->addLayout(bar);
    _progress = new QProgressBar(this);
    // An empty range makes the bar show activity without a percentage; redraw() shows it only
    // while an operation runs.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _errorLine = wrappedLine(QString(), this);
    _errorLine->setObjectName(QStringLiteral("devicesError"));
    setSkin(_errorLine, QStringLiteral("error"));
    _errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_errorLine);
    auto *permissions = new QPushButton(QStringLiteral("Разрешения этого компьютера"), this);
    permissions->setObjectName(QStringLiteral("localPermissions"));
    permissions->setProperty("skin", QStringLiteral("outlined"));
    layout->addWidget(permissions, 0, Qt::AlignLeft);
    permissions->setVisible(NetworkDevicesPanel::hasLocalAccessPage());
    QPointer<NetworkDevicesPage> self(this);
    // The panel's constructor already calls the busy callback, at a time when _panel is not set
    // yet, so that callback must not touch _panel. Both callbacks go through the guarded pointer:
    // with the page gone the first answers "not busy" and the second drops the operation.
    _panel = new NetworkDevicesPanel(
        link, [self] { return self && self->_busy; },
        [self](std::function<QCoro::Task<>()> operation) {
            if (self)
                self->run(std::move(operation));
        },
        this);
    connect(_panel, &NetworkDevicesPanel::pageRequested, this, &NetworkDevicesPage::pageRequested);
    connect(permissions, &QPushButton::clicked, _panel, [this] { _panel->openLocalAccess(); });
    layout->addWidget(_panel);
    // The console pairing card goes below the panel.
    auto *pairing = new QWidget(this);
    pairing->setObjectName(QStringLiteral("devicePairingCardSlot"));
    new QVBoxLayout(pairing);
    pairing->layout()->setContentsMargins(0, 0, 0, 0);
    // Without a factory, or when it answers null, the slot stays empty and takes no margins of its
    // own.
    if (devicesPagePairingCard())
        if (QWidget *card = devicesPagePairingCard()(link))
            pairing->layout()->addWidget(card);
    layout->addWidget(pairing);
    layout->addStretch(1);

    // The coroutine captures a pointer to the link, so the button, the timer and the first read
    // can each pass on a copy of the same function.
    NetworkLink *target = &link;
    const auto refresh = [target]() -> QCoro::Task<> { co_await target->refresh(); };
    connect(_refresh, &QPushButton::clicked, this, [this, refresh] { run(refresh); });
    _timer = new QTimer(this);
    _timer->setInterval(kRefreshMs);
    // A tick that falls into a running operation is skipped, not queued; the next one tries again.
    connect(_timer, &QTimer::timeout, this, [this, refresh] {
        if (!_busy)
            run(refresh);
    });
    _timer->start();
    connect(&link, &NetworkLink::changed, this, &NetworkDevicesPage::redraw);
    redraw();
    // The first read starts at once instead of after a full timer interval. It comes last because
    // run() redraws, which needs the widgets above.
    run(refresh);
}

// The gate for each operation of the page and the panel. One runs at a time, and a call made
// meanwhile is dropped without a message, which is why the buttons are disabled while busy.
void NetworkDevicesPage::run(std::function<QCoro::Task<>()> operation)
{
    if (_busy)
        return;
    // Flag and old error are settled and drawn before the start, as the operation may finish
    // before runDetached() returns.
    _busy = true;
    _error.clear();
    redraw();
    QPointer<NetworkDevicesPage> self(this);
    // The lambda captures nothing and takes its data as parameters, because a coroutine's
    // parameters live in its frame while the lambda object is gone after this statement. The frame
    // also keeps `operation` alive until the awaited task ends, and with it the link, id and body
    // its own coroutine reads.
    runDetached([](QPointer<NetworkDevicesPage> self, std::function<QCoro::Task<>()> operation) -> QCoro::Task<> {
        QString failure;
        try {
            co_await operation();
        } catch (...) {
            failure = currentFailureText();
        }
        // The page may have been closed during the wait; the guarded pointer is then null and
        // there is nothing left to update.
        if (!self)
            co_return;
        self->_busy = false;
        // Empty after a success, which hides the error line in redraw().
        self->_error = failure;
        self->redraw();
    }(self, std::move(operation)));
}

// Shows the busy flag and the error, then passes on to the panel, which reads the flag through its
// callback and disables its own buttons. Change _busy or _error first and call this after.
void NetworkDevicesPage::redraw()
{
    _refresh->setEnabled(!_busy);
    _progress->setVisible(_busy);
    _errorLine->setText(_error);
    _errorLine->setVisible(!_error.isEmpty());
    _panel->redraw();
}

} // namespace quillon
