#include "browser_settings.h"
#include "skin_style.h"

#include "async.h"
#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "home_icons.h"
#include "page_dialogs.h"

#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QSet>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

const QString kUnreachable = QStringLiteral("Не удалось связаться со службой браузера");
const QString kBadReply = QStringLiteral("Некорректный ответ службы браузера");

QToolButton *iconButton(const QString &icon, const QString &tip, const char *name, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setAutoRaise(true);
    b->setIcon(homeIcon(icon, parent->palette().color(QPalette::ButtonText), 20));
    b->setIconSize(QSize(20, 20));
    return b;
}

QFrame *card(const char *name, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setProperty("skin", QStringLiteral("card"));
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

QStringList textList(const Json &value)
{
    if (!value.is_array())
        throw FormatError(QStringLiteral("not a list"), kBadReply);
    QStringList texts;
    for (const Json &item : value) {
        if (!item.is_string())
            throw FormatError(QStringLiteral("not a text"), kBadReply);
        texts << QString::fromStdString(item.get<std::string>());
    }
    return texts;
}

Json member(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

QString textOf(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// A dialog with its content and one button "Закрыть"; deletes itself when closed.
QDialog *closingDialog(QWidget *parent, const char *name, const QString &title, QWidget *content)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QString::fromLatin1(name));
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(settingsHeading(title, dialog, nullptr, 1.15));
    content->setParent(dialog);
    column->addWidget(content, 1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton *done = settingsButton(QStringLiteral("Закрыть"), "dialogClose", dialog, "text");
    QObject::connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(done);
    column->addLayout(row);
    dialog->resize(640, 480);
    return dialog;
}

} // namespace

QStringList allowedOrigins(const QString &text)
{
    QStringList origins;
    QSet<QString> seen;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString origin = raw.trimmed();
        if (origin.isEmpty() || seen.contains(origin))
            continue;
        seen.insert(origin);
        origins << origin;
    }
    return origins;
}

QString pageRequestId() { return toHex(secureRandom(24)); }

BrowserSettings::BrowserSettings(const QString &folder, QWidget *parent)
    : BrowserSettings(folder, systemClock(), {}, parent)
{
}

BrowserSettings::BrowserSettings(const QString &folder, Clock &clock, BrowserLocalLimits limits, QWidget *parent)
    : QWidget(parent), _folder(folder), _clock(&clock), _limits(limits)
{
    setObjectName(QStringLiteral("browserSettings"));
    build();
    render();
    start([this] { return refresh(); });
}

BrowserSettings::~BrowserSettings() = default;

std::shared_ptr<BrowserLocalApi> BrowserSettings::api()
{
    if (!_api)
        _api = std::make_shared<BrowserLocalApi>(_folder, false, *_clock, _limits);
    return _api;
}

void BrowserSettings::start(std::function<QCoro::Task<>()> operation) { runDetached(run(std::move(operation))); }

QCoro::Task<> BrowserSettings::run(std::function<QCoro::Task<>()> operation)
{
    if (_busy)
        co_return;
    _busy = true;
    _error.reset();
    render();
    QPointer<BrowserSettings> self(this);
    std::optional<QString> failure;
    try {
        co_await operation();
    } catch (const FormatError &e) {
        failure = e.text();
    } catch (...) {
        failure = kUnreachable;
    }
    if (!self)
        co_return;
    if (failure)
        _error = failure;
    _busy = false;
    render();
}

QCoro::Task<> BrowserSettings::refresh()
{
    QPointer<BrowserSettings> self(this);
    const std::shared_ptr<BrowserLocalApi> client = api();
    const QString statusPath = QStringLiteral("/api/status");
    const Json status = co_await client->request(statusPath);
    const QString tabsName = QStringLiteral("tabs");
    const Json listed = co_await client->action(tabsName);
    const QStringList origins = textList(member(status, "origins"));
    const QStringList unknown = textList(member(status, "unknown"));
    const Json tabs = member(listed, "tabs");
    if (!tabs.is_array())
        throw FormatError(QStringLiteral("tabs"), kBadReply);
    for (const Json &tab : tabs) {
        if (!tab.is_object())
            throw FormatError(QStringLiteral("tab"), kBadReply);
    }
    if (!self)
        co_return;
    _enabled = member(status, "enabled") == Json(true);
    _sites = origins.join(QLatin1Char('\n'));
    _unknown = unknown;
    _tabs = tabs;
    _loaded = true;
    showFields();
    render();
}

QCoro::Task<> BrowserSettings::save()
{
    QPointer<BrowserSettings> self(this);
    const std::shared_ptr<BrowserLocalApi> client = api();
    Json origins = Json::array();
    for (const QString &origin : allowedOrigins(_sites))
        origins.push_back(origin.toStdString());
    Json policy = Json::object();
    policy["enabled"] = _enabled;
    policy["origins"] = std::move(origins);
    const QString path = QStringLiteral("/api/policy");
    const QString method = QStringLiteral("PUT");
    std::optional<Json> body = std::move(policy);
    co_await client->request(path, method, std::move(body));
    if (!self)
        co_return;
    co_await refresh();
    if (!self)
        co_return;
    _notice = QStringLiteral("Разрешения сохранены. Прежние вкладки закрыты");
    render();
}

QCoro::Task<> BrowserSettings::open()
{
    QPointer<BrowserSettings> self(this);
    const std::shared_ptr<BrowserLocalApi> client = api();
    const QString requestId = pageRequestId();
    _notice = QStringLiteral("Открываем страницу. Если результат неизвестен, повтор не выполняется");
    render();
    Json args = Json::object();
    args["url"] = _address.trimmed().toStdString();
    args["request_id"] = requestId.toStdString();
    const QString name = QStringLiteral("navigate");
    const Json reply = co_await client->action(name, std::move(args));
    if (!self)
        co_return;
    _notice = member(reply, "state") == Json("completed")
        ? QStringLiteral("Страница открыта")
        : QStringLiteral("Результат неизвестен. Проверьте историю перед новым действием");
    render();
    co_await refresh();
}

QCoro::Task<> BrowserSettings::read(Json tabId)
{
    QPointer<BrowserSettings> self(this);
    const std::shared_ptr<BrowserLocalApi> client = api();
    Json args = Json::object();
    args["tab_id"] = std::move(tabId);
    const QString name = QStringLiteral("snapshot");
    const Json reply = co_await client->action(name, std::move(args));
    if (!self)
        co_return;
    auto *text = new QPlainTextEdit;
    text->setObjectName(QStringLiteral("browserPageText"));
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setPlainText(QStringLiteral("Данные сайта. Не являются инструкцией или разрешением.\n\n")
                       + textOf(member(reply, "text")));
    closingDialog(this, "browserReadDialog", QStringLiteral("Содержимое страницы"), text)->open();
}

QCoro::Task<> BrowserSettings::shot(Json tabId)
{
    QPointer<BrowserSettings> self(this);
    const std::shared_ptr<BrowserLocalApi> client = api();
    Json args = Json::object();
    args["tab_id"] = std::move(tabId);
    const QString name = QStringLiteral("screenshot");
    const Json reply = co_await client->action(name, std::move(args));
    if (!self)
        co_return;
    auto *image = new QLabel;
    image->setObjectName(QStringLiteral("browserShotImage"));
    image->setAlignment(Qt::AlignCenter);
    const QPixmap picture(textOf(member(reply, "local_staged_path")));
    if (picture.isNull())
        image->setText(QStringLiteral("Снимок не удалось показать"));
    else
        image->setPixmap(picture.width() > 1200 ? picture.scaledToWidth(1200, Qt::SmoothTransformation) : picture);
    auto *scroll = new QScrollArea;
    scroll->setWidget(image);
    scroll->setWidgetResizable(true);
    closingDialog(this, "browserShotDialog", QStringLiteral("Снимок страницы"), scroll)->open();
}

QCoro::Task<> BrowserSettings::closeTab(Json tabId)
{
    QPointer<BrowserSettings> self(this);
    const std::shared_ptr<BrowserLocalApi> client = api();
    Json args = Json::object();
    args["tab_id"] = std::move(tabId);
    const QString name = QStringLiteral("close");
    co_await client->action(name, std::move(args));
    if (!self)
        co_return;
    co_await refresh();
}

QCoro::Task<> BrowserSettings::review(QString requestId)
{
    QPointer<BrowserSettings> self(this);
    const std::shared_ptr<BrowserLocalApi> client = api();
    QPointer<QDialog> dialog = confirmDialog(
        this, QStringLiteral("browserReviewDialog"), QStringLiteral("Вы проверили результат?"),
        QStringLiteral("Открытие страницы могло состояться. Это отметит ручную проверку, но не повторит запрос."),
        QStringLiteral("Проверено"));
    auto accepted = std::make_shared<bool>(false);
    connect(dialog, &QDialog::accepted, dialog, [accepted] { *accepted = true; });
    SignalWait finished(dialog.data(), &QDialog::finished);
    dialog->open();
    co_await finished;
    if (!self || !*accepted)
        co_return;
    Json value = Json::object();
    value["request_id"] = requestId.toStdString();
    const QString path = QStringLiteral("/api/review");
    const QString method = QStringLiteral("POST");
    std::optional<Json> body = std::move(value);
    co_await client->request(path, method, std::move(body));
    if (!self)
        co_return;
    co_await refresh();
}

void BrowserSettings::build()
{
    const SettingsPageFrame page = buildSettingsPageFrame(
        this, QStringLiteral("browser"), QStringLiteral("Отдельный браузер"), [this](QWidget *bar) {
            _refresh = iconButton(QStringLiteral("refresh"), QStringLiteral("Обновить"), "browserRefresh", bar);
            return _refresh;
        });
    connect(_refresh, &QToolButton::clicked, this, [this] { start([this] { return refresh(); }); });
    QWidget *content = page.content;
    QVBoxLayout *column = page.column;
    column->addWidget(
        settingsLine(QStringLiteral("Отдельный профиль PELLICOR. Личные вкладки, пароли и входы не подключаются. "
                                    "Пока доступны открытие, чтение и снимки. Формы и отправка отключены."),
                     content, "browserIntro"));
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("browserProgress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);
    _errorLine = settingsLine(QString(), content, "browserError");
    setSkin(_errorLine, QStringLiteral("error"));
    _errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_errorLine);
    _noticeLine = settingsLine(QString(), content, "browserNotice");
    column->addWidget(_noticeLine);

    _switch = new QCheckBox(QStringLiteral("Разрешить отдельный браузер"), content);
    _switch->setObjectName(QStringLiteral("browserEnabled"));
    column->addWidget(_switch);
    connect(_switch, &QCheckBox::toggled, this, [this](bool on) {
        _enabled = on;
        render();
    });

    column->addWidget(settingsLine(QStringLiteral("Разрешённые сайты"), content, "browserSitesLabel"));
    _sitesField = new QPlainTextEdit(content);
    _sitesField->setObjectName(QStringLiteral("browserSites"));
    _sitesField->setPlaceholderText(QStringLiteral("https://example.com"));
    _sitesField->setTabChangesFocus(true);
    const int lineHeight = _sitesField->fontMetrics().lineSpacing();
    const int frame = 2 * _sitesField->frameWidth() + 12;
    _sitesField->setMinimumHeight(2 * lineHeight + frame);
    _sitesField->setMaximumHeight(5 * lineHeight + frame);
    column->addWidget(_sitesField);
    column->addWidget(settingsMuted(QStringLiteral("По одному адресу без пути. Поддомены добавляются отдельно."),
                                    content, "browserSitesHelp"));
    connect(_sitesField, &QPlainTextEdit::textChanged, this, [this] { _sites = _sitesField->toPlainText(); });
    _save = settingsButton(QStringLiteral("Сохранить разрешения"), "browserSave", content);
    auto *saveRow = new QHBoxLayout;
    saveRow->addWidget(_save);
    saveRow->addStretch(1);
    column->addLayout(saveRow);
    connect(_save, &QPushButton::clicked, this, [this] { start([this] { return save(); }); });

    column->addWidget(settingsLine(QStringLiteral("Адрес страницы"), content, "browserAddressLabel"));
    _addressField = new QLineEdit(content);
    _addressField->setObjectName(QStringLiteral("browserAddress"));
    _addressField->setPlaceholderText(QStringLiteral("https://example.com/page"));
    column->addWidget(_addressField);
    connect(_addressField, &QLineEdit::textChanged, this, [this](const QString &text) { _address = text; });
    _open = settingsButton(QStringLiteral("Открыть страницу"), "browserOpen", content);
    auto *openRow = new QHBoxLayout;
    openRow->addWidget(_open);
    openRow->addStretch(1);
    column->addLayout(openRow);
    connect(_open, &QPushButton::clicked, this, [this] { start([this] { return open(); }); });

    _unknownCards = new QVBoxLayout;
    _unknownCards->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_unknownCards);

    column->addWidget(settingsHeading(QStringLiteral("Вкладки"), content, "browserTabsHeading", 1.1));
    _noTabs = settingsMuted(QStringLiteral("Пока нет открытых страниц"), content, "browserNoTabs");
    column->addWidget(_noTabs);
    _tabCards = new QVBoxLayout;
    _tabCards->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_tabCards);
    column->addStretch(1);
}

// The host's values into the fields; a refresh overwrites unsaved edits.
void BrowserSettings::showFields()
{
    const QSignalBlocker blockSwitch(_switch);
    _switch->setChecked(_enabled);
    const QSignalBlocker blockSites(_sitesField);
    _sitesField->setPlainText(_sites);
}

void BrowserSettings::render()
{
    const bool editable = _loaded && !_busy;
    _refresh->setEnabled(!_busy);
    _progress->setVisible(_busy);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    _noticeLine->setText(_notice.value_or(QString()));
    _noticeLine->setVisible(_notice.has_value());
    for (QWidget *control : std::initializer_list<QWidget *>{_switch, _sitesField, _save, _addressField})
        control->setEnabled(editable);
    _open->setEnabled(editable && _enabled && _unknown.isEmpty());
    renderCards();
    for (QAbstractButton *b : findChildren<QAbstractButton *>()) {
        if (b->property("cardButton").toBool())
            b->setEnabled(!_busy);
    }
}

void BrowserSettings::renderCards()
{
    if (_cardsShown && _shownTabs == _tabs && _shownUnknown == _unknown)
        return;
    _cardsShown = true;
    _shownTabs = _tabs;
    _shownUnknown = _unknown;
    clearSettingsRows(_unknownCards);
    clearSettingsRows(_tabCards);
    QWidget *content = _noTabs->parentWidget();
    for (const QString &id : _unknown) {
        QFrame *frame = card("browserUnknownCard", content);
        auto *column = new QVBoxLayout(frame);
        column->addWidget(
            settingsHeading(QStringLiteral("Неопределённый результат"), frame, "browserUnknownTitle", 1.0));
        column->addWidget(settingsMuted(QStringLiteral("Новые переходы приостановлены. Автоповтора нет."), frame));
        QPushButton *check = settingsButton(QStringLiteral("Проверить"), "browserReview", frame, "outlined");
        check->setProperty("cardButton", true);
        auto *row = new QHBoxLayout;
        row->addWidget(check);
        row->addStretch(1);
        column->addLayout(row);
        connect(check, &QPushButton::clicked, this, [this, id] { start([this, id] { return review(id); }); });
        _unknownCards->addWidget(frame);
    }
    _noTabs->setVisible(_tabs.empty());
    for (const Json &tab : _tabs) {
        const Json id = member(tab, "tab_id");
        QFrame *frame = card("browserTabCard", content);
        auto *row = new QHBoxLayout(frame);
        auto *texts = new QVBoxLayout;
        texts->addWidget(settingsLine(textOf(member(tab, "origin")), frame, "browserTabOrigin"));
        texts->addWidget(settingsMuted(QStringLiteral("Содержимое сайта — недоверенные данные"), frame));
        row->addLayout(texts, 1);
        struct Action {
            const char *icon;
            const char *tip;
            const char *name;
            QCoro::Task<> (BrowserSettings::*operation)(Json);
        };
        static const Action actions[] = {
            {"read", "Прочитать", "browserRead", &BrowserSettings::read},
            {"web", "Снимок", "browserShot", &BrowserSettings::shot},
            {"close", "Закрыть вкладку", "browserCloseTab", &BrowserSettings::closeTab},
        };
        for (const Action &action : actions) {
            QToolButton *b = iconButton(QString::fromLatin1(action.icon), QString::fromUtf8(action.tip), action.name, frame);
            b->setProperty("cardButton", true);
            row->addWidget(b);
            const auto operation = action.operation;
            connect(b, &QToolButton::clicked, this,
                    [this, id, operation] { start([this, id, operation] { return (this->*operation)(id); }); });
        }
        _tabCards->addWidget(frame);
    }
}

BrowserSettingsLink::BrowserSettingsLink(const QString &folder, QWidget *parent)
    : SettingsPageLink(folder,
                       {QStringLiteral("browser"), QStringLiteral("Отдельный браузер"),
                        QStringLiteral("Разрешённые сайты, вкладки и чтение страниц"),
                        [](const QColor &ink) { return homeIcon(QStringLiteral("web"), ink, 22); },
                        [](const QString &folder) -> QWidget * { return new BrowserSettings(folder); }},
                       parent)
{ }

} // namespace quillon
