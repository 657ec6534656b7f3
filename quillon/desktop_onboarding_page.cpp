#include "desktop_onboarding_page.h"
#include "skin_style.h"

#include "appearance_theme.h"
#include "async.h"
#include "desktop_platform.h"
#include "home_icons.h"
#include "widget_action.h"
#include "workspace.h"
#include "errors.h"
#include "json_at.h"
#include "json_types.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QAbstractTextDocumentLayout>
#include <QTextEdit>
#include <QtMath>
#include <QToolButton>
#include <QPointer>
#include <QVBoxLayout>

namespace quillon {

const QString DesktopFirstRun::kSaveFailed =
    QStringLiteral("Не удалось сохранить выбор. Повторите попытку; ваши данные не удалены.");

namespace {

constexpr int kColumnWidth = 560;

QLabel *textLine(const QString &text, QWidget *parent, const QString &name = {})
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

QLabel *headline(const QString &text, QWidget *parent, const QString &name)
{
    auto *label = textLine(text, parent, name);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.5);
    label->setFont(font);
    return label;
}

// A long text without spaces (an address) shown whole: it wraps at any
// character, stays selectable as one piece and is as tall as its lines.
class WrappedText : public QTextEdit {
public:
    explicit WrappedText(QWidget *parent, const QString &name) : QTextEdit(parent)
    {
        setObjectName(name);
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                [this] { fit(); });
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTextEdit::resizeEvent(event);
        fit();
    }

private:
    void fit()
    {
        const int lines = qCeil(document()->size().height()) + 2 * frameWidth();
        if (lines != height())
            setFixedHeight(lines);
    }
};

// A title bar of its own and below it a centred, scrollable column.
QVBoxLayout *centredColumn(QWidget *screen, const QString &title, const QString &trailing)
{
    auto *outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QFrame(screen);
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setProperty("skin", QStringLiteral("appBar"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 10, 16, 10);
    auto *titleLabel = new QLabel(title, bar);
    titleLabel->setObjectName(QStringLiteral("titleBarText"));
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    barLayout->addWidget(titleLabel);
    barLayout->addStretch();
    if (!trailing.isEmpty()) {
        auto *version = new QLabel(trailing, bar);
        version->setObjectName(QStringLiteral("versionLabel"));
        barLayout->addWidget(version);
    }
    outer->addWidget(bar);
    auto *scroll = new QScrollArea(screen);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *holder = new QWidget(scroll);
    auto *row = new QHBoxLayout(holder);
    row->addStretch(1);
    auto *column = new QWidget(holder);
    column->setMaximumWidth(kColumnWidth);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(column, 100);
    row->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    return layout;
}

} // namespace

const QString DesktopFirstRun::kTitle = QStringLiteral("PELLICOR · Первый запуск");
const QString DesktopFirstRun::kVersionLabel = QStringLiteral("v0.28.9+320");

DesktopFirstRun::DesktopFirstRun(ChoiceCallback onChoice, QWidget *parent)
    : QWidget(parent), _onChoice(std::move(onChoice))
{
    setObjectName(QStringLiteral("desktopFirstRun"));
    setWindowTitle(kTitle);
    build();
    refresh();
}

void DesktopFirstRun::build()
{
    QVBoxLayout *column = centredColumn(this, kTitle, kVersionLabel);

    _languageStep = new QWidget(this);
    _languageStep->setObjectName(QStringLiteral("firstRunLanguageStep"));
    auto *language = new QVBoxLayout(_languageStep);
    language->setContentsMargins(0, 0, 0, 0);
    language->setSpacing(14);
    language->addWidget(headline(QStringLiteral("Начнём с языка"), _languageStep, QStringLiteral("firstRunHeadline")));
    auto *entry = new QFrame(_languageStep);
    entry->setProperty("skin", QStringLiteral("card"));
    auto *entryLayout = new QHBoxLayout(entry);
    auto *icon = new QLabel(QStringLiteral("Aa"), entry);
    icon->setObjectName(QStringLiteral("firstRunLanguageIcon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedSize(32, 32);
    entryLayout->addWidget(icon, 0, Qt::AlignTop);
    auto *entryText = new QVBoxLayout;
    auto *russian = textLine(QStringLiteral("Русский"), entry);
    QFont bold = russian->font();
    bold.setBold(true);
    russian->setFont(bold);
    entryText->addWidget(russian);
    entryText->addWidget(textLine(QStringLiteral("Язык интерфейса этой сборки. Другие языки ещё готовятся."), entry));
    entryLayout->addLayout(entryText, 1);
    language->addWidget(entry);
    language->addWidget(
        textLine(QStringLiteral("PELLICOR помогает работать со своими устройствами из одного разговора."), _languageStep));
    auto *next = new QPushButton(QStringLiteral("Продолжить на русском"), _languageStep);
    next->setObjectName(QStringLiteral("firstRunContinue"));
    language->addWidget(next, 0, Qt::AlignLeft);
    connect(next, &QPushButton::clicked, this, [this] { setStep(1); });
    column->addWidget(_languageStep);

    _useStep = new QWidget(this);
    _useStep->setObjectName(QStringLiteral("firstRunUseStep"));
    auto *use = new QVBoxLayout(_useStep);
    use->setContentsMargins(0, 0, 0, 0);
    use->setSpacing(14);
    use->addWidget(headline(QStringLiteral("Как использовать этот компьютер?"), _useStep,
                            QStringLiteral("firstRunUseHeadline")));
    auto option = [this, use](const QString &name, const QString &title, const QString &text) {
        auto *card = new QFrame(_useStep);
        card->setProperty("skin", QStringLiteral("card"));
        auto *cardLayout = new QVBoxLayout(card);
        auto *radio = new QRadioButton(title, card);
        radio->setObjectName(name);
        QFont font = radio->font();
        font.setBold(true);
        radio->setFont(font);
        cardLayout->addWidget(radio);
        auto *description = textLine(text, card);
        description->setContentsMargins(24, 0, 0, 0);
        cardLayout->addWidget(description);
        use->addWidget(card);
        return radio;
    };
    _assistantOption = option(QStringLiteral("firstRunAssistant"), QStringLiteral("Настроить помощника на этом компьютере"),
                              QStringLiteral("Для первого компьютера или отдельной зельворы. Запустим встроенный "
                                             "компонент и предложим войти в свой AI. VS Code не нужен."));
    _consoleOption = option(QStringLiteral("firstRunConsole"), QStringLiteral("Открыть пульт моей сети"),
                            QStringLiteral("Помощник уже работает на другом устройстве. Войдите в тот же аккаунт "
                                           "PELLICOR и подтвердите этот пульт. Второй AI здесь не запустится."));
    // Exclusive by hand: a change while busy must not stick.
    connect(_assistantOption, &QRadioButton::clicked, this, [this] { chooseConsole(false); });
    connect(_consoleOption, &QRadioButton::clicked, this, [this] { chooseConsole(true); });

    _consoleNotes = textLine(QStringLiteral("После входа выберите доступный компьютер. Если он выключен или не "
                                            "подключён, пульт покажет это; готового помощника здесь не создаёт."),
                             _useStep, QStringLiteral("firstRunConsoleNote"));
    use->addWidget(_consoleNotes);

    _assistantNotes = new QWidget(_useStep);
    _assistantNotes->setObjectName(QStringLiteral("firstRunAssistantNotes"));
    auto *notes = new QVBoxLayout(_assistantNotes);
    notes->setContentsMargins(0, 0, 0, 0);
    notes->setSpacing(10);
    notes->addWidget(textLine(QStringLiteral("Запуск не обновляет драйверы и не меняет системные службы. Для ответов "
                                             "и задач потребуется ваш AI-аккаунт; переданный ему текст и выбранные "
                                             "файлы обрабатывает его провайдер."),
                              _assistantNotes));
    _fullAccessBox = new QCheckBox(QStringLiteral("Включить полный доступ для поручений"), _assistantNotes);
    _fullAccessBox->setObjectName(QStringLiteral("firstRunFullAccess"));
    notes->addWidget(_fullAccessBox);
    auto *accessText = textLine(QStringLiteral("Необязательно. Разрешает действия вне рабочей папки без каждого "
                                               "подтверждения. Доступ к мессенджерам, камере и микрофону "
                                               "настраивается отдельно."),
                                _assistantNotes);
    accessText->setContentsMargins(24, 0, 0, 0);
    notes->addWidget(accessText);
    notes->addWidget(textLine(QStringLiteral("Резервирование и автоматический перенос помощника ещё не готовы. "
                                             "Этот выбор не включает их."),
                              _assistantNotes));
    connect(_fullAccessBox, &QCheckBox::toggled, this, [this](bool on) { _fullAccess = on; });
    use->addWidget(_assistantNotes);

    _errorLine = textLine(QString(), _useStep, QStringLiteral("firstRunError"));
    use->addWidget(_errorLine);
    followAppearance(_errorLine, [this] {
        setSkin(_errorLine, QStringLiteral("error"));
    });

    _submit = new QPushButton(_useStep);
    _submit->setObjectName(QStringLiteral("firstRunSubmit"));
    use->addWidget(_submit, 0, Qt::AlignLeft);
    connect(_submit, &QPushButton::clicked, this, [this] { runDetached(submit(_console, _fullAccess)); });
    _back = new QPushButton(QStringLiteral("Назад"), _useStep);
    _back->setObjectName(QStringLiteral("firstRunBack"));
    _back->setProperty("skin", QStringLiteral("text"));
    use->addWidget(_back, 0, Qt::AlignLeft);
    connect(_back, &QPushButton::clicked, this, [this] { setStep(0); });
    column->addWidget(_useStep);
    column->addStretch();
}

void DesktopFirstRun::setStep(int step)
{
    if (step == 0 && _busy)
        return;
    _step = step == 0 ? 0 : 1;
    refresh();
}

void DesktopFirstRun::chooseConsole(bool console)
{
    if (!_busy)
        _console = console;
    refresh();
}

void DesktopFirstRun::refresh()
{
    if (!_languageStep)
        return;
    _languageStep->setVisible(_step == 0);
    _useStep->setVisible(_step == 1);
    _assistantOption->setChecked(!_console);
    _consoleOption->setChecked(_console);
    _consoleNotes->setVisible(_console);
    _assistantNotes->setVisible(!_console);
    {
        const QSignalBlocker blocker(_fullAccessBox);
        _fullAccessBox->setChecked(_fullAccess);
    }
    _fullAccessBox->setEnabled(!_busy);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    if (_busy)
        _submit->setText(_console ? QStringLiteral("Открываем пульт…") : QStringLiteral("Запускаем помощника…"));
    else
        _submit->setText(_console ? QStringLiteral("Войти в мою сеть") : QStringLiteral("Настроить этого помощника"));
    _submit->setEnabled(!_busy);
    _back->setEnabled(!_busy);
}

QCoro::Task<> DesktopFirstRun::submit(bool console, bool fullAccess)
{
    if (_busy)
        co_return;
    _busy = true;
    _error.reset();
    refresh();
    const DesktopStartupChoice choice{console, console, console ? false : fullAccess, false};
    QPointer<DesktopFirstRun> self(this);
    try {
        co_await _onChoice(choice);
        // Start-up replaces this screen; it stays busy until then.
    } catch (...) {
        if (self && !self->_disposed) {
            self->_error = kSaveFailed;
            self->_busy = false;
            self->refresh();
        }
    }
}

} // namespace quillon

namespace quillon {

const QString DesktopActivation::kTitle = QStringLiteral("Подключение помощника");
const QString DesktopActivation::kActionFailed =
    QStringLiteral("Не удалось закончить настройку. Повторите действие; профиль сохранён.");
const QString DesktopActivation::kBrowserUnavailable =
    QStringLiteral("Браузер на этом компьютере не открылся. Откройте адрес входа ниже в браузере этого компьютера "
                   "(его можно скопировать) или войдите по коду с любого устройства.");
const QString DesktopActivation::kAboutBrowserSignIn =
    QStringLiteral("PELLICOR соединяет устройства, а ваш AI выполняет поручения. Его подписка или использование "
                   "оплачиваются отдельно. Пароль вводится на странице провайдера в браузере.");
const QString DesktopActivation::kAboutApiKey =
    QStringLiteral("PELLICOR соединяет устройства, а ваш AI выполняет поручения. Его подписка или использование "
                   "оплачиваются отдельно. Codex вошёл по API-ключу: вход в браузере и пароль не нужны.");

DesktopActivation::DesktopActivation(BrennikController &controller, Action onComplete, OpenUrl openUrl,
                                     QWidget *parent)
    : QWidget(parent), _controller(controller), _onComplete(std::move(onComplete)), _openUrl(std::move(openUrl))
{
    setObjectName(QStringLiteral("desktopActivation"));
    setWindowTitle(kTitle);
    if (!_openUrl)
        _openUrl = [](QString address) { return DesktopPlatform::openUrl(std::move(address)); };
    QVBoxLayout *column = centredColumn(this, kTitle, {});
    _headline = headline(QString(), this, QStringLiteral("activationHeadline"));
    column->addWidget(_headline);
    _about = textLine(kAboutBrowserSignIn, this, QStringLiteral("activationAbout"));
    column->addWidget(_about);
    auto *status = new QHBoxLayout;
    _statusIcon = new QLabel(this);
    _statusIcon->setObjectName(QStringLiteral("activationStatusIcon"));
    status->addWidget(_statusIcon);
    _statusText = textLine(QString(), this, QStringLiteral("activationStatus"));
    status->addWidget(_statusText, 1);
    column->addLayout(status);
    _connectFailed = textLine(QStringLiteral("Подключение не удалось. Можно повторить попытку. Если компонент "
                                             "отсутствует, нужна полная сборка приложения; установка VS Code не "
                                             "требуется."),
                              this, QStringLiteral("activationConnectFailed"));
    column->addWidget(_connectFailed);
    _connect = new QPushButton(QStringLiteral("Подключить помощника"), this);
    _connect->setObjectName(QStringLiteral("activationConnect"));
    column->addWidget(_connect, 0, Qt::AlignLeft);
    _signIn = new QPushButton(this);
    _signIn->setObjectName(QStringLiteral("activationSignIn"));
    column->addWidget(_signIn, 0, Qt::AlignLeft);
    _check = new QPushButton(QStringLiteral("Я вошёл — проверить подключение"), this);
    _check->setObjectName(QStringLiteral("activationCheck"));
    _check->setProperty("skin", QStringLiteral("outlined"));
    column->addWidget(_check, 0, Qt::AlignLeft);
    // The browser sign-in finishes on this computer's loopback address, so the
    // owner opens it here by hand when no browser could be started for it.
    _manualLogin = new QWidget(this);
    _manualLogin->setObjectName(QStringLiteral("activationManualLogin"));
    auto *manualLayout = new QVBoxLayout(_manualLogin);
    manualLayout->setContentsMargins(0, 0, 0, 0);
    // The sentence that names the address stands above it.
    auto *unopened = textLine(kBrowserUnavailable, _manualLogin, QStringLiteral("activationBrowserUnavailable"));
    manualLayout->addWidget(unopened);
    manualLayout->addWidget(textLine(QStringLiteral("Адрес входа:"), _manualLogin));
    _manualAddress = new WrappedText(_manualLogin, QStringLiteral("activationLoginAddress"));
    manualLayout->addWidget(_manualAddress);
    auto *copyAddress = new QPushButton(QStringLiteral("Скопировать адрес"), _manualLogin);
    copyAddress->setObjectName(QStringLiteral("activationCopyAddress"));
    copyAddress->setProperty("skin", QStringLiteral("outlined"));
    manualLayout->addWidget(copyAddress, 0, Qt::AlignLeft);
    column->addWidget(_manualLogin);
    _codeSignIn = new QPushButton(QStringLiteral("Войти по коду"), this);
    _codeSignIn->setObjectName(QStringLiteral("activationCodeSignIn"));
    _codeSignIn->setProperty("skin", QStringLiteral("outlined"));
    column->addWidget(_codeSignIn, 0, Qt::AlignLeft);
    _codeText = textLine(QString(), this, QStringLiteral("activationCode"));
    _codeText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(_codeText);
    _ready = textLine(QStringLiteral("AI подключён. Можно открыть разговор; устройства и разрешения доступны в "
                                     "настройках сети."),
                      this, QStringLiteral("activationReady"));
    column->addWidget(_ready);
    _open = new QPushButton(QStringLiteral("Открыть разговор"), this);
    _open->setObjectName(QStringLiteral("activationOpen"));
    column->addWidget(_open, 0, Qt::AlignLeft);
    _errorLine = textLine(QString(), this, QStringLiteral("activationError"));
    column->addWidget(_errorLine);

    auto *trouble = new QToolButton(this);
    trouble->setObjectName(QStringLiteral("activationTroubleToggle"));
    trouble->setText(QStringLiteral("Если настройка не завершается"));
    trouble->setCheckable(true);
    trouble->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    trouble->setArrowType(Qt::RightArrow);
    column->addWidget(trouble, 0, Qt::AlignLeft);
    auto *troubleBody = new QWidget(this);
    auto *troubleLayout = new QVBoxLayout(troubleBody);
    troubleLayout->setContentsMargins(0, 0, 0, 0);
    _troubleText = textLine(QString(), troubleBody, QStringLiteral("activationTroubleText"));
    _troubleText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    troubleLayout->addWidget(_troubleText);
    troubleLayout->addWidget(textLine(QStringLiteral("Чаты и настройки сохраняются. Можно закрыть приложение и "
                                                     "вернуться к этому шагу позже."),
                                      troubleBody));
    troubleBody->setVisible(false);
    column->addWidget(troubleBody);
    column->addStretch();
    connect(trouble, &QToolButton::toggled, troubleBody, [trouble, troubleBody](bool open) {
        troubleBody->setVisible(open);
        trouble->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });

    connect(_connect, &QPushButton::clicked, this, [this] { runDetached(connectEngine()); });
    connect(_signIn, &QPushButton::clicked, this, [this] { runDetached(signIn()); });
    connect(_check, &QPushButton::clicked, this, [this] { runDetached(checkAccount()); });
    connect(_codeSignIn, &QPushButton::clicked, this, [this] { runDetached(signInWithCode()); });
    connect(copyAddress, &QPushButton::clicked, this, [this] {
        if (_unopenedAddress)
            QGuiApplication::clipboard()->setText(*_unopenedAddress);
    });
    connect(_open, &QPushButton::clicked, this, [this] { runDetached(complete()); });
    connect(&_controller, &BrennikController::changed, this, &DesktopActivation::refresh);
    followAppearance(this, [this, unopened] {
        setSkin(_errorLine, QStringLiteral("error"));
        setSkin(unopened, QStringLiteral("error"));
        refresh();
    });
    refresh();
}

DesktopActivation::~DesktopActivation() { *_alive = false; }

void DesktopActivation::refresh()
{
    const bool connected = _controller.connected();
    const bool ready = connected && _controller.authenticated();
    _headline->setText(ready ? QStringLiteral("Помощник подключён") : QStringLiteral("Осталось подключить ваш AI"));
    // An engine signed in with an API key has no password page to speak of.
    const bool apiKey = connected && jsonAt(_controller.account(), "type") == Json("apiKey");
    _about->setText(apiKey ? kAboutApiKey : kAboutBrowserSignIn);
    const QColor ink = skinColor(this, QColor::fromRgba(defaultLook::darkInk));
    _statusIcon->setPixmap(homeIcon(connected ? QStringLiteral("check") : QStringLiteral("link-off"), ink, 20).pixmap(20, 20));
    _statusText->setText(connected ? QStringLiteral("Встроенный компонент запущен")
                                   : QStringLiteral("Встроенный компонент пока не подключён"));
    _connectFailed->setVisible(_controller.error().has_value());
    _connect->setVisible(!connected);
    _connect->setEnabled(!_busy && !_controller.connecting());
    const bool signingIn = connected && !_controller.authenticated();
    _signIn->setVisible(signingIn);
    _check->setVisible(signingIn);
    if (_controller.canConfirmAccount()) {
        const Json &account = _controller.account();
        const auto email = account.find("email");
        const QString who = email != account.end() && email->is_string() && !email->get<std::string>().empty()
                                ? QString::fromStdString(email->get<std::string>())
                                : QStringLiteral("выбранный аккаунт");
        _signIn->setText(QStringLiteral("Использовать ") + who);
    } else {
        _signIn->setText(QStringLiteral("Войти в AI через браузер"));
    }
    _signIn->setEnabled(!_busy);
    _check->setEnabled(!_busy);
    // The address stays offered while that sign-in is still the engine's.
    if (_unopenedAddress && _controller.browserLoginUrl() != _unopenedAddress)
        _unopenedAddress.reset();
    if (_manualAddress->toPlainText() != _unopenedAddress.value_or(QString()))
        _manualAddress->setPlainText(_unopenedAddress.value_or(QString()));
    _manualLogin->setVisible(signingIn && _unopenedAddress.has_value());
    _codeSignIn->setVisible(signingIn && !_controller.canConfirmAccount());
    _codeSignIn->setEnabled(!_busy);
    const std::optional<QString> &code = _controller.userCode();
    _codeText->setText(code ? QStringLiteral("Откройте ") + BrennikController::kDeviceLoginPage
                                  + QStringLiteral(" на любом устройстве и введите код: ") + *code
                            : QString());
    _codeText->setVisible(signingIn && code.has_value());
    _ready->setVisible(ready);
    _open->setVisible(ready);
    _open->setEnabled(!_busy);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    _troubleText->setText(_controller.error().value_or(_controller.phase()));
}

QCoro::Task<> DesktopActivation::run(Action action)
{
    _busy = true;
    _error.reset();
    refresh();
    const std::optional<bool> failed = co_await actionFailedWhileAlive(_alive, std::move(action));
    if (!failed)
        co_return;
    if (*failed)
        _error = kActionFailed;
    _busy = false;
    refresh();
}

QCoro::Task<> DesktopActivation::connectEngine()
{
    BrennikController *controller = &_controller;
    const Action action = [controller]() -> QCoro::Task<> { return controller->connect(); };
    co_await run(action);
}

QCoro::Task<> DesktopActivation::signIn()
{
    BrennikController *controller = &_controller;
    OpenUrl openUrl = _openUrl;
    // The address that no browser could be opened for, if any.
    const auto unopened = std::make_shared<std::optional<QString>>();
    // Named first: this compiler destroys a lambda written inside co_await twice.
    const Action action = [controller, openUrl, unopened]() -> QCoro::Task<> {
        return [](BrennikController *controller, OpenUrl openUrl,
                  std::shared_ptr<std::optional<QString>> unopened) -> QCoro::Task<> {
            if (controller->canConfirmAccount()) {
                co_await controller->accountAction(QStringLiteral("account_confirm"), controller->accountIdentity());
                co_return;
            }
            co_await controller->login();
            const std::optional<QString> address = controller->browserLoginUrl();
            if (!address)
                co_return;
            const QString url = *address;
            if (QUrl(url).scheme() != QLatin1String("https"))
                throw UserError(QStringLiteral("Неподдерживаемый адрес"));
            bool opened = true;
            try {
                co_await openUrl(url);
            } catch (...) {
                opened = false;
            }
            if (!opened)
                *unopened = url;
        }(controller, openUrl, unopened);
    };
    const std::shared_ptr<bool> alive = _alive;
    co_await run(action);
    if (!*alive || !*unopened)
        co_return;
    // The address's own block says why it is there.
    _unopenedAddress = *unopened;
    refresh();
}

QCoro::Task<> DesktopActivation::signInWithCode()
{
    BrennikController *controller = &_controller;
    const Action action = [controller]() -> QCoro::Task<> {
        return controller->accountAction(QStringLiteral("account_switch"));
    };
    co_await run(action);
}

QCoro::Task<> DesktopActivation::checkAccount()
{
    BrennikController *controller = &_controller;
    const Action action = [controller]() -> QCoro::Task<> { return controller->readAccount(); };
    co_await run(action);
}

QCoro::Task<> DesktopActivation::complete()
{
    Action onComplete = _onComplete;
    const Action action = [onComplete]() -> QCoro::Task<> {
        if (!onComplete)
            return []() -> QCoro::Task<> { co_return; }();
        return onComplete();
    };
    co_await run(action);
}

} // namespace quillon
