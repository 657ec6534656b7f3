#include "service_connections/browser_page.h"

#include "async.h"
#include "errors.h"
#include "home_icons.h"
#include "network.h"
#include "page_content.h"
#include "page_dialogs.h"
#include "service_connections/advanced_page.h"
#include "service_connections/advanced_preview.h"
#include "service_connections/browser_page_parts.h"
#include "service_connections/browser_services.h"
#include "service_connections/page_shell.h"
#include "workspace.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

const QString kStaleText = QStringLiteral("Аккаунт изменился. Откройте подключения заново.");
const QString kIntro = QStringLiteral("Войдите в свои аккаунты. Обычная работа идёт в фоне и не переключает ваши окна. "
                                      "Просмотр письма может отметить его прочитанным. Код, пароль или CAPTCHA вводите "
                                      "только в окне входа.");
const QString kHostSilent = QStringLiteral("Пока браузерный сервис недоступен, подключить аккаунт через браузер нельзя. "
                                           "«Обновить» проверит его снова; «Другие подключения» работают без него.");

QCoro::Task<> quietStop(std::shared_ptr<BrowserServiceSession> session, QString connection)
{
    try {
        co_await session->stop(connection);
    } catch (...) {
        // Closing the page does not wait for the host to confirm.
    }
}

QPushButton *cardButton(QWidget *parent, QLayout *row, const QString &name, const QString &text, bool enabled)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setProperty("skin", QStringLiteral("outlined"));
    button->setEnabled(enabled);
    row->addWidget(button);
    return button;
}

} // namespace

// ---- label tables and rules ------------------------------------------------------

const std::vector<std::pair<QString, QString>> &browserProviders()
{
    static const std::vector<std::pair<QString, QString>> providers{{QStringLiteral("google"), QStringLiteral("Google")},
                                                                    {QStringLiteral("yandex"), QStringLiteral("Яндекс")},
                                                                    {QStringLiteral("mailru"), QStringLiteral("Mail.ru")}};
    return providers;
}

namespace {

const std::vector<std::pair<QString, QString>> &capabilityTable()
{
    static const std::vector<std::pair<QString, QString>> table{
        {QStringLiteral("mail.read"), QStringLiteral("Читать почту")},
        {QStringLiteral("mail.draft"), QStringLiteral("Готовить черновики")},
        {QStringLiteral("mail.send"), QStringLiteral("Отправлять после моего подтверждения")},
        {QStringLiteral("files.read"), QStringLiteral("Просматривать список файлов на диске")},
        {QStringLiteral("calendar.read"), QStringLiteral("Читать события календаря")},
        {QStringLiteral("calendar.draft"), QStringLiteral("Готовить события в Зельворе")},
        {QStringLiteral("calendar.create"), QStringLiteral("Создавать события после подтверждения")},
        {QStringLiteral("mail.manage"), QStringLiteral("Перемещать письма и отправлять в корзину после подтверждения")},
        {QStringLiteral("mail.attachments"), QStringLiteral("Читать и скачивать вложения после подтверждения")},
        {QStringLiteral("files.download"), QStringLiteral("Скачивать файлы после подтверждения")},
        {QStringLiteral("files.upload"), QStringLiteral("Загружать файлы с проверкой скачиванием после подтверждения")},
        {QStringLiteral("files.manage"), QStringLiteral("Перемещать файлы и отправлять в корзину после подтверждения")},
        {QStringLiteral("calendar.manage"),
         QStringLiteral("Изменять события, участников, повторы и напоминания после подтверждения")}};
    return table;
}

} // namespace

const QStringList &browserCapabilities()
{
    static const QStringList names = [] {
        QStringList list;
        for (const auto &[name, label] : capabilityTable())
            list << name;
        return list;
    }();
    return names;
}

QString browserCapabilityLabel(const QString &capability)
{
    return pageparts::labelIn(capabilityTable(), capability).value_or(capability);
}

QStringList chooseBrowserCapability(QStringList choice, const QString &capability, bool on)
{
    const auto add = [&choice](const QString &name) {
        if (!choice.contains(name))
            choice << name;
    };
    if (on)
        add(capability);
    else
        choice.removeAll(capability);
    for (const char *advanced : {"mail.manage", "mail.attachments", "files.download", "files.upload", "files.manage",
                                 "calendar.manage"}) {
        const QString name = QString::fromLatin1(advanced);
        const QString reading = name.section(u'.', 0, 0) + QStringLiteral(".read");
        if (capability == reading && !on)
            choice.removeAll(name);
        if (choice.contains(name))
            add(reading);
    }
    const auto pair = [&](const QString &needed, const QString &dependent) {
        if (capability == needed && !on)
            choice.removeAll(dependent);
        if (choice.contains(dependent))
            add(needed);
    };
    pair(QStringLiteral("files.download"), QStringLiteral("files.upload"));
    pair(QStringLiteral("mail.draft"), QStringLiteral("mail.send"));
    pair(QStringLiteral("calendar.draft"), QStringLiteral("calendar.create"));
    return choice;
}

QString browserPhaseText(const QString &phase)
{
    if (phase == QLatin1String("session_saved"))
        return QStringLiteral("Вход сохранён");
    if (phase == QLatin1String("revoked"))
        return QStringLiteral("Доступ отключён");
    return QStringLiteral("Требуется вход или проверка");
}

QString browserProposalState(const Json &proposal)
{
    using browserpage::text;
    const QString state = text(proposal, "state");
    const QString stage = text(proposal, "stage");
    const bool final = stage == QLatin1String("send") || stage == QLatin1String("save");
    if (stage == QLatin1String("manage") && state == QLatin1String("completed"))
        return QStringLiteral("Результат подтверждён сайтом");
    if (state == QLatin1String("local"))
        return QStringLiteral("Черновик в Зельворе");
    if (state == QLatin1String("prepared"))
        return final ? QStringLiteral("Готово к проверке перед отправкой") : QStringLiteral("Ожидает заполнения на сайте");
    if (state == QLatin1String("completed")) {
        if (final && text(proposal, "operation") == QLatin1String("calendar.create"))
            return QStringLiteral("Создание события подтверждено сайтом");
        if (final)
            return QStringLiteral("Отправка подтверждена сайтом");
        return QStringLiteral("Черновик заполнен на сайте");
    }
    if (state == QLatin1String("reviewed"))
        return QStringLiteral("Проверено владельцем; исход остаётся неизвестным");
    if (state == QLatin1String("expired"))
        return QStringLiteral("Подтверждение истекло");
    return QStringLiteral("Результат неизвестен — повтора нет");
}

QString browserProposalTitle(const Json &proposal)
{
    const Json *payload = pageparts::member(proposal, "payload");
    if (!payload || !payload->is_object())
        return managedOperationTitle(QString());
    for (const char *key : {"title", "subject"}) {
        const Json *value = pageparts::member(*payload, key);
        if (value && !value->is_null())
            return pageparts::shownValue(*value);
    }
    return managedOperationTitle(browserpage::text(*payload, "operation"));
}

QString BrowserServicesPage::resourceTitle(const QString &resource)
{
    if (resource == QLatin1String("mail"))
        return QStringLiteral("Почта");
    if (resource == QLatin1String("files"))
        return QStringLiteral("Диск");
    if (resource == QLatin1String("calendar"))
        return QStringLiteral("Календарь");
    return resource;
}

QString BrowserServicesPage::primaryResource(const Json &connection)
{
    const QStringList access = browserpage::texts(connection, "access");
    for (const QString &name : access) {
        if (name.startsWith(QLatin1String("mail.")))
            return QStringLiteral("mail");
    }
    return access.contains(QStringLiteral("files.read")) ? QStringLiteral("files") : QStringLiteral("calendar");
}

QString BrowserServicesPage::eventMoment(const QDateTime &moment)
{
    const QDateTime local = moment.toLocalTime();
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    return russian.toString(local.date(), QLocale::LongFormat) + QStringLiteral(", ")
           + local.time().toString(QStringLiteral("HH:mm")) + QStringLiteral(" (") + local.timeZoneAbbreviation()
           + u')';
}

QString BrowserServicesPage::eventMoment(const QString &text)
{
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    return moment.isValid() ? eventMoment(moment) : text;
}

// ---- shared pieces of the part files ------------------------------------------------

namespace browserpage {

bool live(const QPointer<BrowserServicesPage> &page) { return page && !page->closed() && !page->stale(); }

void ensureLive(const QPointer<BrowserServicesPage> &page)
{
    if (!live(page))
        throw PageGone();
}

QDialog *frame(QWidget *parent, const QString &name, const QString &title, QVBoxLayout **column)
{
    return titledDialog(parent, name, title, 560, column);
}

QPushButton *buttons(QDialog *dialog, const QString &confirm, const QString &cancel)
{
    QPushButton *yes = dialogButtons(dialog, confirm, cancel);
    yes->setProperty("skin", QStringLiteral("filled"));
    yes->setDefault(true);
    QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    return yes;
}

QPushButton *closeButton(QDialog *dialog, QVBoxLayout *column, const QString &text)
{
    auto *close = new QPushButton(text, dialog);
    close->setObjectName(QStringLiteral("dialogClose"));
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    column->addWidget(close, 0, Qt::AlignRight);
    return close;
}

QLabel *selectableText(const QString &text, QDialog *dialog, QVBoxLayout *column)
{
    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("dialogScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *label = new QLabel(text, scroll);
    label->setObjectName(QStringLiteral("dialogText"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    scroll->setWidget(label);
    scroll->setMinimumHeight(qMin(360, label->sizeHint().height() + 12));
    column->addWidget(scroll, 1);
    return label;
}

BrowserServicesPage::DialogBuilder textDialog(QString name, QString title, QString text)
{
    return [name = std::move(name), title = std::move(title), text = std::move(text)](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = frame(parent, name, title, &column);
        selectableText(text, made, column);
        closeButton(made, column);
        return made;
    };
}

QLabel *errorLine(const QString &text, QWidget *parent)
{
    QLabel *line = wrappedLine(text, parent);
    line->setProperty("skin", QStringLiteral("error"));
    line->setStyleSheet(QStringLiteral("color: #b3261e;"));
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return line;
}

} // namespace browserpage

// ---- the page ---------------------------------------------------------------------

BrowserServicesPage::BrowserServicesPage(std::shared_ptr<BrowserServices> services, NetworkLink &link,
                                         Builder otherConnections, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _link(link), _otherConnections(std::move(otherConnections))
{
    setObjectName(QStringLiteral("browserServicesPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QHBoxLayout *barRow =
        servicePageBar(this, layout, QStringLiteral("Подключения сервисов"), QStringLiteral("browserServicesTitle"));
    _refresh = new QToolButton(barRow->parentWidget());
    _refresh->setObjectName(QStringLiteral("browserRefresh"));
    _refresh->setIcon(homeIcon(QStringLiteral("refresh"), palette().color(QPalette::WindowText), 22));
    _refresh->setToolTip(QStringLiteral("Обновить"));
    _refresh->setAccessibleName(QStringLiteral("Обновить"));
    QObject::connect(_refresh, &QToolButton::clicked, this, [this] { startRun([this] { return refresh(); }); });
    barRow->addWidget(_refresh);
    _staleText = servicePageStaleNotice(this, layout, kStaleText, QStringLiteral("browserStale"));
    _body = servicePageBody(this, layout, QStringLiteral("browserScroll"), &_scroll);

    QObject::connect(&link, &NetworkLink::changed, this, &BrowserServicesPage::scopeChanged);
    redraw();
    startRun([this] { return refresh(); });
}

BrowserServicesPage::~BrowserServicesPage()
{
    _closed = true;
    QObject::disconnect(&_link, nullptr, this, nullptr);
    const std::optional<QString> working = _active ? _active : _pending;
    if (working)
        runDetached(quietStop(_services->session(), *working));
    ++_generation;
    removeDialogs();
}

Clock &BrowserServicesPage::clock() const { return _link.controller().clock(); }

void BrowserServicesPage::start(QCoro::Task<> task) { runDetached(std::move(task)); }

void BrowserServicesPage::startRun(Action action) { start(run(std::move(action))); }

QCoro::Task<> BrowserServicesPage::run(Action action)
{
    if (_busy || _stale || _closed)
        co_return;
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    const qint64 mine = ++_generation;
    _busy = true;
    _error.reset();
    _notice.reset();
    redraw();
    std::exception_ptr failure;
    try {
        co_await action();
        session->ensureCurrent();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || _closed || _generation != mine)
        co_return;
    if (failure && !_stale) {
        bool gone = false;
        try {
            std::rethrow_exception(failure);
        } catch (const browserpage::PageGone &) {
            gone = true;
        } catch (...) {
        }
        if (!gone)
            _error = browserServicesError(failure);
    }
    _busy = false;
    redraw();
}

QCoro::Task<> BrowserServicesPage::refresh()
{
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServices> services = _services;
    std::vector<Json> connections;
    try {
        connections = co_await services->session()->accounts();
    } catch (...) {
        if (browserpage::live(self))
            _hostAnswered = false;
        throw;
    }
    if (browserpage::live(self))
        _hostAnswered = true;
    Json record = co_await services->data()->read();
    if (!browserpage::live(self))
        co_return;
    _connections = std::move(connections);
    _accounts = record["accounts"];
    _proposals.clear();
    for (auto it = record["drafts"].begin(); it != record["drafts"].end(); ++it)
        _proposals.push_back(it.value());
    redraw();
}

QCoro::Task<std::optional<bool>> BrowserServicesPage::dialog(DialogBuilder builder)
{
    if (_closed || _stale)
        co_return std::nullopt;
    QPointer<BrowserServicesPage> self(this);
    // Over the page's topmost open dialog, so that a picker stays usable.
    QWidget *root = window() ? window() : this;
    for (auto it = _dialogs.rbegin(); it != _dialogs.rend(); ++it) {
        if (*it && (*it)->isVisible()) {
            root = it->data();
            break;
        }
    }
    QDialog *made = builder(root);
    QPointer<QDialog> held(made);
    _dialogs << held;
    redraw();
    auto answer = std::make_shared<std::optional<bool>>();
    QObject::connect(made, &QDialog::finished, made, [answer, made](int code) {
        if (!made->property("removed").toBool())
            *answer = code == QDialog::Accepted;
    });
    SignalWait finished(made, &QDialog::finished);
    made->setModal(true);
    // Wrapped lines take the height they need at the dialog's width.
    made->adjustSize();
    made->open();
    co_await finished;
    if (self) {
        _dialogs.removeAll(held);
        _dialogs.removeAll(QPointer<QDialog>());
        if (!_closed)
            redraw();
    }
    if (held) {
        held->hide();
        held->deleteLater();
    }
    co_return *answer;
}

void BrowserServicesPage::removeDialogs()
{
    const auto open = _dialogs;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (QDialog *shownDialog = it->data()) {
            shownDialog->setProperty("removed", true);
            shownDialog->reject();
        }
    }
}

void BrowserServicesPage::scopeChanged()
{
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    try {
        session->ensureCurrent();
        return;
    } catch (...) {
    }
    ++_generation;
    _stale = true;
    session->close();
    removeDialogs();
    if (_closed)
        return;
    _connections.clear();
    _proposals.clear();
    _accounts = Json::object();
    _error.reset();
    _notice.reset();
    redraw();
}

// ---- layout -------------------------------------------------------------------------

void BrowserServicesPage::redraw()
{
    if (_closed)
        return;
    _refresh->setEnabled(!_busy && !_stale);
    _staleText->setVisible(_stale);
    _scroll->setVisible(!_stale);
    QVBoxLayout *column = replacePageContent(_content, _scroll->widget(), _body, 0);
    if (_stale) {
        _content->show();
        return;
    }
    column->setSpacing(10);
    QLabel *intro = wrappedLine(kIntro, _content);
    intro->setObjectName(QStringLiteral("browserIntro"));
    column->addWidget(intro);
    if (_busy && _dialogs.isEmpty()) {
        auto *progress = new QProgressBar(_content);
        progress->setObjectName(QStringLiteral("browserProgress"));
        progress->setRange(0, 0);
        progress->setMaximumHeight(4);
        progress->setTextVisible(false);
        column->addWidget(progress);
    }
    if (_error) {
        QLabel *line = browserpage::errorLine(*_error, _content);
        line->setObjectName(QStringLiteral("browserError"));
        column->addWidget(line);
    }
    if (_notice) {
        QLabel *line = wrappedLine(*_notice, _content);
        line->setObjectName(QStringLiteral("browserNotice"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(line);
    }
    if (_pending)
        column->addWidget(signInCard(_content));

    auto *providers = new QHBoxLayout;
    providers->setSpacing(8);
    for (const auto &[key, name] : browserProviders()) {
        QPushButton *button = cardButton(_content, providers, QStringLiteral("browserConnect-") + key,
                                         QStringLiteral("Подключить ") + name, !_busy && !_pending && _hostAnswered);
        button->setProperty("skin", QStringLiteral("filled"));
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, key = key, name = name] { start(connectProvider(key, name)); });
    }
    providers->addStretch(1);
    column->addLayout(providers);
    if (!_busy && !_hostAnswered) {
        QLabel *why = wrappedLine(kHostSilent, _content);
        why->setObjectName(QStringLiteral("browserConnectUnavailable"));
        column->addWidget(why);
    }

    for (const Json &connection : _connections)
        column->addWidget(connectionCard(connection, _content));

    auto *other = new QPushButton(QStringLiteral("Другие подключения"), _content);
    other->setObjectName(QStringLiteral("browserOtherConnections"));
    other->setProperty("skin", QStringLiteral("outlined"));
    other->setEnabled(!_busy);
    QObject::connect(other, &QPushButton::clicked, this, &BrowserServicesPage::openOtherConnections);
    column->addWidget(other, 0, Qt::AlignLeft);

    if (!_proposals.empty()) {
        QLabel *heading = wrappedLine(QStringLiteral("Черновики и результаты"), _content, true);
        heading->setObjectName(QStringLiteral("browserProposalsHeading"));
        QFont font = heading->font();
        font.setPointSizeF(font.pointSizeF() * 1.15);
        heading->setFont(font);
        column->addWidget(heading);
        for (const Json &proposal : _proposals)
            column->addWidget(proposalCard(proposal, _content));
    }
    // Drawn at once, not at the layout's next turn.
    _content->show();
}

QWidget *BrowserServicesPage::signInCard(QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("browserSignIn"));
    card->setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->addWidget(wrappedLine(QStringLiteral("Завершите вход в отдельном окне. Затем нажмите «Я вошёл»."), card));
    auto *row = new QHBoxLayout;
    QPushButton *done = cardButton(card, row, QStringLiteral("browserLoggedIn"), QStringLiteral("Я вошёл"),
                                   !_busy && _attempt.has_value());
    done->setProperty("skin", QStringLiteral("filled"));
    QObject::connect(done, &QPushButton::clicked, this, [this] { startRun([this] { return finishLogin(); }); });
    QPushButton *cancel =
        cardButton(card, row, QStringLiteral("browserCancelLogin"), QStringLiteral("Отменить вход"), true);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        if (_pending)
            start(stop(*_pending));
    });
    row->addStretch(1);
    column->addLayout(row);
    return card;
}

QWidget *BrowserServicesPage::connectionCard(const Json &connection, QWidget *parent)
{
    using browserpage::text;
    const QString id = text(connection, "id");
    const Json *local = nullptr;
    const std::string key = _services->data()->accountId(id).toStdString();
    if (_accounts.is_object() && _accounts.contains(key) && _accounts[key].is_object())
        local = &_accounts[key];
    const QStringList access = browserpage::texts(connection, "access");

    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("browser-connection-") + id);
    card->setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(6);
    const QString email = local ? text(*local, "email") : QString();
    QLabel *title = wrappedLine(!email.isEmpty() ? email : browserpage::shownText(connection, "label"), card, true);
    title->setObjectName(QStringLiteral("browserConnectionTitle"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title->setFont(big);
    column->addWidget(title);
    QLabel *phase = wrappedLine(browserPhaseText(text(connection, "phase")), card);
    phase->setObjectName(QStringLiteral("browserConnectionPhase"));
    column->addWidget(phase);
    for (const QString &capability : access) {
        QLabel *line = wrappedLine(QStringLiteral("• ") + browserCapabilityLabel(capability), card);
        line->setObjectName(QStringLiteral("browserCapability"));
        column->addWidget(line);
    }

    auto *assistant = new QCheckBox(QStringLiteral("Разрешить помощнику этот аккаунт"), card);
    assistant->setObjectName(QStringLiteral("browserAssistant"));
    assistant->setChecked(local && pageparts::flag(*local, "assistant"));
    assistant->setEnabled(!_busy && local && pageparts::flag(*local, "bound"));
    QObject::connect(assistant, &QCheckBox::toggled, this, [this, id](bool on) { start(setAssistant(id, on)); });
    column->addWidget(assistant);
    QLabel *assistantNote =
        wrappedLine(QStringLiteral("Чтение и локальные черновики. Каждая отправка подтверждается отдельно."), card);
    assistantNote->setContentsMargins(24, 0, 0, 0);
    column->addWidget(assistantNote);

    // The buttons wrap over two rows so that the card stays readable.
    auto *first = new QHBoxLayout;
    auto *second = new QHBoxLayout;
    const bool idle = !_busy;
    const auto on = [this](QPushButton *button, Action action) {
        QObject::connect(button, &QPushButton::clicked, this, [this, action] { startRun(action); });
    };
    on(cardButton(card, first, QStringLiteral("browserRelogin"), QStringLiteral("Войти заново"), idle),
       [this, id] { return startLogin(id); });
    QObject::connect(cardButton(card, first, QStringLiteral("browserCheckAccount"), QStringLiteral("Проверить аккаунт"),
                                idle && text(connection, "phase") == QLatin1String("session_saved")),
                     &QPushButton::clicked, this, [this, connection] { start(checkAccount(connection)); });
    QObject::connect(cardButton(card, first, QStringLiteral("browserChangeAccess"), QStringLiteral("Изменить доступ"), idle),
                     &QPushButton::clicked, this, [this, connection] { start(changeAccess(connection)); });
    if (access.contains(QStringLiteral("files.read")))
        on(cardButton(card, first, QStringLiteral("browserFiles"), QStringLiteral("Диск"), idle),
           [this, id] { return readResource(id, QStringLiteral("files")); });
    if (access.contains(QStringLiteral("calendar.read")))
        on(cardButton(card, first, QStringLiteral("browserCalendar"), QStringLiteral("Календарь"), idle),
           [this, id] { return readResource(id, QStringLiteral("calendar")); });
    if (access.contains(QStringLiteral("mail.read"))) {
        on(cardButton(card, first, QStringLiteral("browserReadMail"), QStringLiteral("Читать почту"), idle),
           [this, id] { return readMail(id); });
        QObject::connect(cardButton(card, first, QStringLiteral("browserSearchMail"), QStringLiteral("Найти письма"), idle),
                         &QPushButton::clicked, this, [this, id] { start(searchMail(id)); });
    }
    if (access.contains(QStringLiteral("mail.draft")))
        QObject::connect(cardButton(card, second, QStringLiteral("browserCompose"), QStringLiteral("Написать письмо"), idle),
                         &QPushButton::clicked, this, [this, id] { start(compose(id)); });
    if (access.contains(QStringLiteral("calendar.draft")))
        QObject::connect(cardButton(card, second, QStringLiteral("browserComposeEvent"), QStringLiteral("Новое событие"), idle),
                         &QPushButton::clicked, this, [this, id] { start(composeEvent(id)); });
    const auto advanced = [&](const char *capability, const QString &name, const QString &label, const QString &resource) {
        if (!access.contains(QString::fromLatin1(capability)))
            return;
        QObject::connect(cardButton(card, second, name, label, idle), &QPushButton::clicked, this,
                         [this, connection, resource] { openAdvanced(connection, resource); });
    };
    advanced("mail.read", QStringLiteral("browserAdvancedMail"), QStringLiteral("Обработка почты"), QStringLiteral("mail"));
    advanced("files.read", QStringLiteral("browserAdvancedFiles"), QStringLiteral("Расширенная работа с диском"),
             QStringLiteral("files"));
    advanced("calendar.read", QStringLiteral("browserAdvancedCalendar"), QStringLiteral("Изменение событий"),
             QStringLiteral("calendar"));
    QPushButton *stopButton = cardButton(card, second, QStringLiteral("browserStop"), QStringLiteral("Остановить"), true);
    QObject::connect(stopButton, &QPushButton::clicked, this, [this, id] { start(stop(id)); });
    QPushButton *disconnect =
        cardButton(card, second, QStringLiteral("browserDisconnect"), QStringLiteral("Отключить"), idle);
    disconnect->setProperty("skin", QStringLiteral("text"));
    on(disconnect, [this, id] { return disconnectAccount(id); });
    first->addStretch(1);
    second->addStretch(1);
    column->addLayout(first);
    column->addLayout(second);
    return card;
}

QWidget *BrowserServicesPage::proposalCard(const Json &proposal, QWidget *parent)
{
    using browserpage::text;
    const QString state = text(proposal, "state");
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("browser-proposal-") + text(proposal, "id"));
    card->setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(6);
    QLabel *title = wrappedLine(browserProposalTitle(proposal), card, true);
    title->setObjectName(QStringLiteral("browserProposalTitle"));
    column->addWidget(title);
    QLabel *line = wrappedLine(browserProposalState(proposal), card);
    line->setObjectName(QStringLiteral("browserProposalState"));
    column->addWidget(line);
    auto *row = new QHBoxLayout;
    const bool idle = !_busy;
    if ((state == QLatin1String("local") || state == QLatin1String("prepared") || state == QLatin1String("approved"))
        && !pageparts::flag(proposal, "dispatched")) {
        QPushButton *button = cardButton(card, row, QStringLiteral("browserReview"),
                                         QStringLiteral("Просмотреть и подтвердить"), idle);
        button->setProperty("skin", QStringLiteral("filled"));
        QObject::connect(button, &QPushButton::clicked, this, [this, proposal] { start(review(proposal)); });
    }
    if (state == QLatin1String("unknown")) {
        QObject::connect(cardButton(card, row, QStringLiteral("browserCheckState"), QStringLiteral("Проверить состояние"), idle),
                         &QPushButton::clicked, this, [this, proposal] { start(checkProposal(proposal, false)); });
        QObject::connect(cardButton(card, row, QStringLiteral("browserReconcile"),
                                    QStringLiteral("Найти подтверждение на сайте"), idle),
                         &QPushButton::clicked, this, [this, proposal] { start(checkProposal(proposal, true)); });
        QObject::connect(cardButton(card, row, QStringLiteral("browserReviewedUnknown"),
                                    QStringLiteral("Я проверил на сайте"), idle),
                         &QPushButton::clicked, this, [this, proposal] { start(reviewUnknown(proposal)); });
    }
    if (state == QLatin1String("local") || state == QLatin1String("completed") || state == QLatin1String("expired")
        || state == QLatin1String("reviewed")) {
        QPushButton *remove = cardButton(card, row, QStringLiteral("browserRemove"), QStringLiteral("Убрать"), idle);
        remove->setProperty("skin", QStringLiteral("text"));
        QObject::connect(remove, &QPushButton::clicked, this, [this, proposal] { start(removeProposal(proposal)); });
    }
    row->addStretch(1);
    column->addLayout(row);
    return card;
}

void BrowserServicesPage::openAdvanced(const Json &connection, const QString &resource)
{
    if (_closed || _stale || _busy)
        return;
    const qint64 revision = pageparts::integer(connection, "revision").value_or(0);
    AdvancedDriver driver =
        AdvancedDriver::local(_services, browserpage::text(connection, "id"), resource, revision);
    Q_EMIT pageRequested(new AdvancedServicesPage(std::move(driver), _link));
}

void BrowserServicesPage::openOtherConnections()
{
    if (_busy || _closed || _stale || !_otherConnections)
        return;
    if (QWidget *page = _otherConnections(this))
        Q_EMIT pageRequested(page);
}

} // namespace quillon
