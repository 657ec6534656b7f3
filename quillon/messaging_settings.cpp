#include "messaging_settings.h"
#include "skin_style.h"

#include "async.h"
#include "clock.h"
#include "desktop_version_label.h"
#include "home_icons.h"
#include "json_at.h"
#include "messaging_settings_state.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

const QString kTelegramPortal = QStringLiteral("https://my.telegram.org");
const QString kWhatsappExample = QStringLiteral("+10000000000");

// The two icons of this page that the home set lacks, on its 24 by 24 grid.
QIcon pageIcon(const QString &name, const QColor &color, int size = 24)
{
    return gridIcon(size, color, 1.8, [name](QPainter &p) {
        if (name == QLatin1String("send")) {
            drawPolyline(p, {{3, 11}, {21, 3}, {14, 21}, {11, 13}}, true);
            p.drawLine(QPointF(11, 13), QPointF(21, 3));
        } else if (name == QLatin1String("download")) {
            p.drawLine(QPointF(12, 4), QPointF(12, 15));
            p.drawLine(QPointF(7, 10), QPointF(12, 15));
            p.drawLine(QPointF(17, 10), QPointF(12, 15));
            p.drawLine(QPointF(5, 20), QPointF(19, 20));
        }
    });
}

QFrame *divider(QWidget *parent)
{
    auto *rule = new QFrame(parent);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    return rule;
}

QHBoxLayout *row(std::initializer_list<QWidget *> widgets)
{
    auto *r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    for (QWidget *w : widgets)
        r->addWidget(w);
    r->addStretch(1);
    return r;
}

// A checkbox with its explanation beneath.
QCheckBox *permissionBox(const QString &text, const QString &subtitle, const char *name, QWidget *parent,
                         QVBoxLayout *into)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    into->addWidget(box);
    if (!subtitle.isEmpty()) {
        QLabel *below = settingsMuted(subtitle, parent);
        below->setContentsMargins(26, 0, 0, 4);
        into->addWidget(below);
    }
    return box;
}

} // namespace

MessagingSettings::MessagingSettings(const QString &folder, QWidget *parent)
    : MessagingSettings(folder, systemClock(), {}, parent)
{
}

MessagingSettings::MessagingSettings(const QString &folder, Clock &clock, MessagingLimits limits, QWidget *parent)
    : QWidget(parent), _folder(folder)
{
    setObjectName(QStringLiteral("messagingSettings"));
    _state = new MessagingSettingsState(folder, clock, limits, this);
    _state->setContactChooser([this](Json items) { return chooseContact(std::move(items)); });
    build();
    connect(_state, &MessagingSettingsState::changed, this, &MessagingSettings::render);
    render();
    _state->open();
}

MessagingSettings::~MessagingSettings() { dispose(); }

void MessagingSettings::dispose()
{
    if (_state)
        _state->dispose();
}

MessagingSettings::Field MessagingSettings::_field(int which, const QString &label, bool secret)
{
    Field field;
    field.box = new QWidget(this);
    auto *column = new QVBoxLayout(field.box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    field.label = settingsMuted(label, field.box);
    column->addWidget(field.label);
    field.edit = new QLineEdit(field.box);
    static const char *const names[] = {"messagingApiId",          "messagingApiHash", "messagingPhone",
                                        "messagingCode",           "messagingPassword",
                                        "messagingRecipientQuery", "messagingMessage", "messagingChatSearch"};
    field.edit->setObjectName(QString::fromLatin1(names[which]));
    field.edit->setPlaceholderText(label);
    Qt::InputMethodHints hints = Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
    if (secret) {
        field.edit->setEchoMode(QLineEdit::Password);
        setPasswordCharacter(field.edit, QChar(0x2022));
        hints |= Qt::ImhSensitiveData | Qt::ImhHiddenText;
    }
    field.edit->setInputMethodHints(hints);
    column->addWidget(field.edit);
    const auto kind = MessagingField(which);
    connect(field.edit, &QLineEdit::textEdited, this, [this, kind](const QString &text) { _state->setText(kind, text); });
    _fields[std::size_t(which)] = field;
    return field;
}

// From top to bottom: the service controls and the state line, the sign-in
// block of each provider, then permissions and recipients, the document
// search, the permission buttons, sending and the outbox.
void MessagingSettings::build()
{
    _fields.resize(8);
    const SettingsPageFrame frame =
        buildSettingsPageFrame(this, QStringLiteral("messaging"), QStringLiteral("Мессенджеры и разрешения"),
                               [](QWidget *bar) { return new DesktopVersionLabel(bar); });
    QWidget *content = frame.content;
    QVBoxLayout *column = frame.column;
    _buildServiceControls(content, column);
    _buildTelegramBlock(content, column);
    _buildWhatsappBlock(content, column);
    _buildPermissions(content, column);
    _buildSearchBlock(content, column);
    _buildPermissionButtons(content, column);
    _buildSending(content, column);
    _buildOutbox(content, column);

    const QColor ink = palette().color(QPalette::WindowText);
    _removeAttachment->setIcon(homeIcon(QStringLiteral("close"), ink, 18));
    _chooseFile->setIcon(homeIcon(QStringLiteral("clip"), ink, 18));
}

// The intro, the error line, starting and refreshing the service, the choice
// of provider and its state line.
void MessagingSettings::_buildServiceControls(QWidget *content, QVBoxLayout *column)
{
    column->addWidget(
        settingsLine(QStringLiteral("Личные аккаунты подключаются на этом компьютере. Вход и права не зависят "
                                    "от Codex."),
                     content, "messagingIntro"));
    _error = settingsLine(QString(), content, "messagingError");
    setSkin(_error, QStringLiteral("error"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_error);

    _start = settingsButton(QStringLiteral("Запустить службу"), "messagingStart", content);
    _refresh = settingsButton(QStringLiteral("Обновить состояние"), "messagingRefresh", content, "outlined");
    column->addLayout(row({_start, _refresh}));
    connect(_start, &QPushButton::clicked, this, [this] { _state->runDetachedAction([s = _state] { return s->startService(); }); });
    connect(_refresh, &QPushButton::clicked, this, [this] { _state->runDetachedAction([s = _state] { return s->refresh(); }); });

    _telegramChoice = settingsButton(QStringLiteral("Telegram"), "messagingProviderTelegram", content, "outlined");
    _whatsappChoice = settingsButton(QStringLiteral("WhatsApp"), "messagingProviderWhatsapp", content, "outlined");
    auto *segments = new QButtonGroup(this);
    for (QPushButton *segment : {_telegramChoice, _whatsappChoice}) {
        segment->setCheckable(true);
        segments->addButton(segment);
    }
    segments->setExclusive(true);
    auto *choice = new QHBoxLayout;
    choice->setSpacing(0);
    choice->addWidget(_telegramChoice);
    choice->addWidget(_whatsappChoice);
    choice->addStretch(1);
    column->addLayout(choice);
    connect(_telegramChoice, &QPushButton::clicked, this, [this] { _state->chooseProvider(QStringLiteral("telegram")); });
    connect(_whatsappChoice, &QPushButton::clicked, this, [this] { _state->chooseProvider(QStringLiteral("whatsapp")); });

    _stateLine = settingsLine(QString(), content, "messagingStateLine");
    QFont strong = _stateLine->font();
    strong.setBold(true);
    _stateLine->setFont(strong);
    column->addWidget(_stateLine);
}

void MessagingSettings::_buildTelegramBlock(QWidget *content, QVBoxLayout *column)
{
    _telegramBlock = new QWidget(content);
    _telegramBlock->setObjectName(QStringLiteral("messagingTelegramBlock"));
    auto *telegram = new QVBoxLayout(_telegramBlock);
    telegram->setContentsMargins(0, 0, 0, 0);
    telegram->addWidget(settingsHeading(QStringLiteral("Вход по QR-коду"), _telegramBlock));
    telegram->addWidget(
        settingsLine(QStringLiteral("1. Один раз настройте Telegram-приложение ниже.\n"
                                    "2. Нажмите «Подключить Telegram по QR».\n"
                                    "3. На телефоне: Telegram → Настройки → Устройства → Подключить устройство."),
                     _telegramBlock, "messagingSteps"));
    _appWarning =
        settingsLine(QStringLiteral("QR пока недоступен: не заданы API ID и API hash приложения. Введите их локально "
                                    "ниже."),
                     _telegramBlock, "messagingAppWarning");
    setForeground(_appWarning, QColor(0xFFE77C43));
    telegram->addWidget(_appWarning);
    _appToggle = new QToolButton(_telegramBlock);
    _appToggle->setObjectName(QStringLiteral("messagingAppGroupToggle"));
    _appToggle->setText(QStringLiteral("Шаг 1 · Параметры Telegram-приложения"));
    _appToggle->setCheckable(true);
    _appToggle->setArrowType(Qt::RightArrow);
    _appToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _appToggle->setAutoRaise(true);
    telegram->addWidget(_appToggle);
    _appBody = new QWidget(_telegramBlock);
    _appBody->setObjectName(QStringLiteral("messagingAppGroup"));
    auto *app = new QVBoxLayout(_appBody);
    app->setContentsMargins(16, 0, 0, 0);
    app->addWidget(_field(int(MessagingField::ApiId), QStringLiteral("API ID приложения")).box);
    app->addWidget(_field(int(MessagingField::ApiHash), QStringLiteral("API hash"), true).box);
    app->addWidget(settingsMuted(QStringLiteral("Параметры своего приложения берутся на ") + kTelegramPortal
                                     + QStringLiteral(". Они вводятся только здесь, не в чате."),
                                 _appBody, "messagingAppHint"));
    _appBody->setVisible(false);
    telegram->addWidget(_appBody);
    connect(_appToggle, &QToolButton::toggled, this, [this](bool open) {
        _appToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        _appBody->setVisible(open);
    });
    connect(_appToggle, &QToolButton::clicked, this, [this] { _appToggledByOwner = true; });
    _connectTelegram =
        settingsButton(QStringLiteral("Подключить Telegram по QR"), "messagingConnectTelegram", _telegramBlock);
    _renewQr = settingsButton(QStringLiteral("Обновить QR-код"), "messagingRenewQr", _telegramBlock, "outlined");
    telegram->addLayout(row({_connectTelegram, _renewQr}));
    _telegramQr = new QLabel(_telegramBlock);
    _telegramQr->setObjectName(QStringLiteral("messagingTelegramQr"));
    telegram->addWidget(_telegramQr);
    telegram->addWidget(settingsLine(QStringLiteral("Вход по номеру — запасной вариант"), _telegramBlock));
    Field phone = _field(int(MessagingField::Phone), QStringLiteral("Номер телефона с кодом страны"));
    telegram->addWidget(phone.box);
    _requestCode =
        settingsButton(QStringLiteral("Получить код входа"), "messagingRequestCode", _telegramBlock, "outlined");
    telegram->addLayout(row({_requestCode}));
    Field code = _field(int(MessagingField::Code), QStringLiteral("Код входа"), true);
    telegram->addWidget(code.box);
    Field password = _field(int(MessagingField::Password), QStringLiteral("Пароль двухэтапной проверки, если включён"), true);
    telegram->addWidget(password.box);
    _finishLogin = settingsButton(QStringLiteral("Завершить вход"), "messagingFinishLogin", _telegramBlock);
    telegram->addLayout(row({_finishLogin}));
    column->addWidget(_telegramBlock);
    connect(_connectTelegram, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->connectTelegram(); }); });
    connect(_renewQr, &QPushButton::clicked, this, [this] { _state->runDetachedAction([s = _state] { return s->renewQr(); }); });
    connect(_requestCode, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->requestCode(); }); });
    connect(_finishLogin, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->finishLogin(); }); });
}

void MessagingSettings::_buildWhatsappBlock(QWidget *content, QVBoxLayout *column)
{
    _whatsappBlock = new QWidget(content);
    _whatsappBlock->setObjectName(QStringLiteral("messagingWhatsappBlock"));
    auto *whatsapp = new QVBoxLayout(_whatsappBlock);
    whatsapp->setContentsMargins(0, 0, 0, 0);
    whatsapp->addWidget(
        settingsLine(QStringLiteral("Экспериментальное подключение WhatsApp Web, неофициальный адаптер. "
                                    "Используется отдельная сессия, не данные вашего браузера."),
                     _whatsappBlock));
    _connectWhatsapp =
        settingsButton(QStringLiteral("Подключить WhatsApp по QR"), "messagingConnectWhatsapp", _whatsappBlock);
    whatsapp->addLayout(row({_connectWhatsapp}));
    _whatsappQr = new QLabel(_whatsappBlock);
    _whatsappQr->setObjectName(QStringLiteral("messagingWhatsappQr"));
    whatsapp->addWidget(_whatsappQr);
    column->addWidget(_whatsappBlock);
    connect(_connectWhatsapp, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->connectWhatsapp(); }); });
}

// The seven permission boxes and the recipients they apply to.
void MessagingSettings::_buildPermissions(QWidget *content, QVBoxLayout *column)
{
    column->addWidget(divider(content));
    column->addWidget(settingsHeading(QStringLiteral("Разрешения на 7 дней"), content));
    auto *permissions = new QVBoxLayout;
    permissions->setSpacing(4);
    _contactsRead = permissionBox(QStringLiteral("Искать в моих контактах"), {}, "messagingContactsRead", content, permissions);
    _sendText = permissionBox(QStringLiteral("Отправлять текст"), {}, "messagingSendText", content, permissions);
    _sendFile = permissionBox(QStringLiteral("Отправлять выбранные файлы"), {}, "messagingSendFile", content, permissions);
    _historyBoxes = new QWidget(content);
    auto *history = new QVBoxLayout(_historyBoxes);
    history->setContentsMargins(0, 0, 0, 0);
    history->setSpacing(4);
    _historyRead = permissionBox(QStringLiteral("Читать историю выбранных чатов"),
                                 QStringLiteral("Только чаты из списка получателей ниже. «Любой получатель» не "
                                                "расширяет чтение."),
                                 "messagingHistoryRead", _historyBoxes, history);
    _downloadFiles = permissionBox(QStringLiteral("Скачивать вложения из выбранных чатов"),
                                   QStringLiteral("До 25 МиБ. Также разрешите чтение истории. Облачные чаты Telegram, "
                                                  "без секретных чатов телефона."),
                                   "messagingDownloadFiles", _historyBoxes, history);
    permissions->addWidget(_historyBoxes);
    _allowAny = permissionBox(QStringLiteral("Разрешить отправку любому получателю"),
                              QStringLiteral("Можно указать любой номер или контакт без добавления в список. Права на "
                                             "текст, файлы и подтверждение действуют отдельно."),
                              "messagingAllowAny", content, permissions);
    _allowAny->setProperty("skin", QStringLiteral("switch"));
    _requireConfirmation = permissionBox(QStringLiteral("Подтверждать каждую отправку в этом окне"),
                                         QStringLiteral("Если выключено, агент сможет отправлять разрешённым "
                                                        "получателям автоматически."),
                                         "messagingRequireConfirmation", content, permissions);
    column->addLayout(permissions);
    const std::pair<QCheckBox *, MessagingPermission> boxes[] = {
        {_contactsRead, MessagingPermission::ContactsRead},     {_sendText, MessagingPermission::SendText},
        {_sendFile, MessagingPermission::SendFile},             {_historyRead, MessagingPermission::HistoryRead},
        {_downloadFiles, MessagingPermission::DownloadFiles},   {_allowAny, MessagingPermission::AllowAnyRecipient},
        {_requireConfirmation, MessagingPermission::RequireConfirmation}};
    for (const auto &[box, which] : boxes) {
        const MessagingPermission kind = which;
        connect(box, &QCheckBox::clicked, this, [this, kind](bool on) { _state->setPermission(kind, on); });
    }

    Field query = _field(int(MessagingField::RecipientQuery), QString());
    column->addWidget(query.box);
    _resolve = settingsButton(QStringLiteral("Проверить получателя"), "messagingResolve", content, "outlined");
    _findContacts = settingsButton(QStringLiteral("Поиск по контактам"), "messagingFindContacts", content, "outlined");
    column->addLayout(row({_resolve, _findContacts}));
    connect(_resolve, &QPushButton::clicked, this, [this] { _state->runDetachedAction([s = _state] { return s->resolve(); }); });
    connect(_findContacts, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->findContacts(); }); });
    auto *recipients = new QWidget(content);
    recipients->setObjectName(QStringLiteral("messagingRecipients"));
    _recipientRows = new QVBoxLayout(recipients);
    _recipientRows->setContentsMargins(0, 0, 0, 0);
    column->addWidget(recipients);
}

// The Telegram document search over one chosen recipient's history.
void MessagingSettings::_buildSearchBlock(QWidget *content, QVBoxLayout *column)
{
    _searchBlock = new QWidget(content);
    _searchBlock->setObjectName(QStringLiteral("messagingSearchBlock"));
    auto *search = new QVBoxLayout(_searchBlock);
    search->setContentsMargins(0, 0, 0, 0);
    search->addWidget(divider(_searchBlock));
    search->addWidget(settingsHeading(QStringLiteral("Найти документ в Telegram"), _searchBlock));
    search->addWidget(
        settingsLine(QStringLiteral("Выберите получателя из списка ниже, сохраните права чтения, затем найдите "
                                    "сообщение. Доступны облачные чаты подключённого аккаунта, даже если вы "
                                    "общались в них с телефона."),
                     _searchBlock));
    search->addWidget(settingsMuted(QStringLiteral("Чат для поиска"), _searchBlock));
    _searchChat = new QComboBox(_searchBlock);
    _searchChat->setObjectName(QStringLiteral("messagingSearchChat"));
    search->addWidget(_searchChat);
    connect(_searchChat, &QComboBox::activated, this,
            [this](int index) { _state->chooseSearchChat(_searchChat->itemData(index).toString()); });
    Field chat = _field(int(MessagingField::ChatSearch), QStringLiteral("Поиск в чате, например счёт"));
    search->addWidget(chat.box);
    _search = settingsButton(QStringLiteral("Найти сообщения и вложения"), "messagingSearch", _searchBlock, "outlined");
    search->addLayout(row({_search}));
    connect(_search, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->searchHistory(); }); });
    auto *results = new QWidget(_searchBlock);
    results->setObjectName(QStringLiteral("messagingResults"));
    _resultRows = new QVBoxLayout(results);
    _resultRows->setContentsMargins(0, 0, 0, 0);
    search->addWidget(results);
    _downloadNote = settingsLine(QString(), _searchBlock, "messagingDownloadNote");
    search->addWidget(_downloadNote);
    search->addWidget(divider(_searchBlock));
    column->addWidget(_searchBlock);
}

void MessagingSettings::_buildPermissionButtons(QWidget *content, QVBoxLayout *column)
{
    _save = settingsButton(QStringLiteral("Сохранить разрешения"), "messagingSave", content);
    _revoke = settingsButton(QStringLiteral("Отозвать все права"), "messagingRevoke", content, "outlined");
    _signOut = settingsButton(QStringLiteral("Выйти из аккаунта"), "messagingSignOut", content, "text");
    column->addLayout(row({_save, _revoke, _signOut}));
    connect(_save, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->savePermissions(); }); });
    connect(_revoke, &QPushButton::clicked, this, [this] { _state->runDetachedAction([s = _state] { return s->revoke(); }); });
    connect(_signOut, &QPushButton::clicked, this, [this] { _state->runDetachedAction([s = _state] { return s->signOut(); }); });
}

void MessagingSettings::_buildSending(QWidget *content, QVBoxLayout *column)
{
    column->addWidget(divider(content));
    column->addWidget(settingsHeading(QStringLiteral("Отправить документ или сообщение"), content));
    _recipientChoice = new QComboBox(content);
    _recipientChoice->setObjectName(QStringLiteral("messagingRecipientChoice"));
    _recipientChoice->setToolTip(QStringLiteral("Получатель"));
    column->addWidget(_recipientChoice);
    connect(_recipientChoice, &QComboBox::activated, this,
            [this](int index) { _state->chooseRecipient(_recipientChoice->itemData(index).toString()); });
    Field message = _field(int(MessagingField::Message), QStringLiteral("Сообщение или подпись к файлу"));
    column->addWidget(message.box);
    _attachmentRow = new QWidget(content);
    _attachmentRow->setObjectName(QStringLiteral("messagingAttachment"));
    auto *attachment = new QHBoxLayout(_attachmentRow);
    attachment->setContentsMargins(0, 0, 0, 0);
    _attachmentName = settingsLine(QString(), _attachmentRow, "messagingAttachmentName");
    attachment->addWidget(_attachmentName, 1);
    _removeAttachment = new QToolButton(_attachmentRow);
    _removeAttachment->setObjectName(QStringLiteral("messagingRemoveAttachment"));
    _removeAttachment->setAutoRaise(true);
    attachment->addWidget(_removeAttachment);
    column->addWidget(_attachmentRow);
    connect(_removeAttachment, &QToolButton::clicked, this, [this] { _state->removeAttachment(); });
    _chooseFile = settingsButton(QStringLiteral("Выбрать файл"), "messagingChooseFile", content, "outlined");
    _send = settingsButton(QStringLiteral("Подготовить отправку"), "messagingSend", content);
    column->addLayout(row({_chooseFile, _send}));
    connect(_chooseFile, &QPushButton::clicked, this,
            [this] { _state->runDetachedAction([s = _state] { return s->chooseFile(); }); });
    connect(_send, &QPushButton::clicked, this, [this] { _state->runDetachedAction([s = _state] { return s->send(); }); });
}

void MessagingSettings::_buildOutbox(QWidget *content, QVBoxLayout *column)
{
    column->addWidget(divider(content));
    column->addWidget(settingsHeading(QStringLiteral("Отправки"), content));
    auto *outbox = new QWidget(content);
    outbox->setObjectName(QStringLiteral("messagingOutbox"));
    _outboxCards = new QVBoxLayout(outbox);
    _outboxCards->setContentsMargins(0, 0, 0, 0);
    column->addWidget(outbox);
    column->addStretch(1);
}

void MessagingSettings::showQr(QLabel *image, const Json &provider)
{
    const Json &qr = jsonAt(provider, "qr_png");
    if (!qr.is_string()) {
        image->clear();
        image->setVisible(false);
        return;
    }
    const QString text = QString::fromStdString(qr.get<std::string>());
    if (image->property("qrText").toString() != text || image->pixmap().isNull()) {
        const QString data = text.mid(text.lastIndexOf(QLatin1Char(',')) + 1);
        QPixmap picture;
        picture.loadFromData(QByteArray::fromBase64(data.toLatin1()), "PNG");
        if (!picture.isNull() && picture.width() < 220)
            picture = picture.scaled(220, 220, Qt::KeepAspectRatio, Qt::FastTransformation);
        image->setPixmap(picture);
        image->setProperty("qrText", text);
    }
    image->setVisible(!image->pixmap().isNull());
}

void MessagingSettings::render()
{
    const MessagingSettingsState &s = *_state;
    const bool idle = !s.busy();
    const bool telegram = s.selectedProvider() == QLatin1String("telegram");
    const Json provider = s.provider();
    const QString state = jsonText(provider, "state");

    _error->setVisible(s.error().has_value());
    _error->setText(s.error().value_or(QString()));
    _start->setEnabled(idle);
    _refresh->setEnabled(idle);
    _telegramChoice->setChecked(telegram);
    _whatsappChoice->setChecked(!telegram);
    _telegramChoice->setEnabled(idle);
    _whatsappChoice->setEnabled(idle);
    _stateLine->setText(messagingStateLine(s.selectedProvider(), provider));

    _telegramBlock->setVisible(telegram && state != QLatin1String("ready"));
    const Json &configured = jsonAt(provider, "app_configured");
    const bool unconfigured = configured.is_boolean() && !configured.get<bool>();
    _appWarning->setVisible(unconfigured);
    if (!_appToggledByOwner && _appToggle->isChecked() != unconfigured)
        _appToggle->setChecked(unconfigured);
    _renewQr->setVisible(state == QLatin1String("qr_required") || state == QLatin1String("qr_expired")
                         || state == QLatin1String("login_failed"));
    for (QPushButton *b : {_connectTelegram, _renewQr, _requestCode, _finishLogin, _connectWhatsapp})
        b->setEnabled(idle);
    showQr(_telegramQr, telegram ? provider : Json::object());
    _whatsappBlock->setVisible(!telegram);
    showQr(_whatsappQr, telegram ? Json::object() : provider);

    const MessagingPermissions &p = s.permissions();
    const std::pair<QCheckBox *, bool> values[] = {{_contactsRead, p.contactsRead},   {_sendText, p.sendText},
                                                   {_sendFile, p.sendFile},           {_historyRead, p.historyRead},
                                                   {_downloadFiles, p.downloadFiles}, {_allowAny, p.allowAnyRecipient},
                                                   {_requireConfirmation, p.requireConfirmation}};
    for (const auto &[box, on] : values) {
        box->setChecked(on);
        box->setEnabled(idle);
    }
    _allowAny->setEnabled(idle && s.canAllowAnyRecipient());
    _historyBoxes->setVisible(telegram);

    Field &query = _fields[std::size_t(MessagingField::RecipientQuery)];
    const QString queryLabel = telegram ? QStringLiteral("Точный @username или me для «Избранного»")
                                        : QStringLiteral("Номер получателя, например ") + kWhatsappExample;
    query.label->setText(queryLabel);
    query.edit->setPlaceholderText(queryLabel);
    _resolve->setEnabled(idle);
    _findContacts->setEnabled(idle);

    renderRecipients();
    renderCombos();
    _searchBlock->setVisible(telegram);
    _search->setEnabled(idle && s.canSearchHistory());
    renderResults();
    _downloadNote->setVisible(s.downloadNote().has_value());
    _downloadNote->setText(s.downloadNote().value_or(QString()));
    _save->setEnabled(idle && s.canSavePermissions());
    _revoke->setEnabled(idle && s.canSavePermissions());
    _signOut->setEnabled(idle);

    _recipientChoice->setVisible(!s.recipients().empty());
    _recipientChoice->setEnabled(idle);
    _attachmentRow->setVisible(s.attachment().has_value());
    _attachmentName->setText(s.attachment() ? jsonShown(jsonAt(*s.attachment(), "name")) : QString());
    _removeAttachment->setEnabled(idle);
    _chooseFile->setEnabled(idle);
    _send->setEnabled(idle && s.canSend());
    renderOutbox();

    for (std::size_t i = 0; i < _fields.size(); ++i) {
        const QString &text = s.text(MessagingField(i));
        if (_fields[i].edit && _fields[i].edit->text() != text)
            _fields[i].edit->setText(text);
    }
}

void MessagingSettings::renderRecipients()
{
    const Json &recipients = _state->recipients();
    if (_shownRecipients != recipients) {
        _shownRecipients = recipients;
        clearSettingsRows(_recipientRows);
        _recipientRemovers.clear();
        const QColor ink = palette().color(QPalette::WindowText);
        for (const Json &recipient : recipients) {
            auto *card = new QFrame;
            card->setObjectName(QStringLiteral("messagingRecipient"));
            card->setProperty("skin", QStringLiteral("card"));
            auto *r = new QHBoxLayout(card);
            auto *texts = new QVBoxLayout;
            QLabel *title = settingsLine(jsonShown(jsonAt(recipient, "title")), card, "messagingRecipientTitle");
            QFont bold = title->font();
            bold.setBold(true);
            title->setFont(bold);
            texts->addWidget(title);
            const QString id = messagingRecipientId(recipient);
            texts->addWidget(settingsMuted(id, card, "messagingRecipientId"));
            r->addLayout(texts, 1);
            auto *remove = new QToolButton(card);
            remove->setObjectName(QStringLiteral("messagingRemoveRecipient"));
            remove->setToolTip(QStringLiteral("Убрать получателя"));
            remove->setIcon(homeIcon(QStringLiteral("close"), ink, 18));
            remove->setAutoRaise(true);
            remove->setProperty("recipientId", id);
            connect(remove, &QToolButton::clicked, this, [this, id] { _state->removeRecipient(id); });
            r->addWidget(remove);
            _recipientRemovers.emplace_back(remove);
            _recipientRows->addWidget(card);
            card->show(); // at once, not on the next pass of the loop
        }
    }
    for (const QPointer<QToolButton> &remove : _recipientRemovers)
        if (remove)
            remove->setEnabled(!_state->busy());
}

void MessagingSettings::renderCombos()
{
    const Json &recipients = _state->recipients();
    if (!_shownCombos || *_shownCombos != recipients) {
        _shownCombos = recipients;
        const QSignalBlocker a(_searchChat);
        const QSignalBlocker b(_recipientChoice);
        _searchChat->clear();
        _recipientChoice->clear();
        for (const Json &recipient : recipients) {
            const QString id = messagingRecipientId(recipient);
            const QString title = jsonShown(jsonAt(recipient, "title"));
            _searchChat->addItem(title, id);
            _recipientChoice->addItem(title + QStringLiteral(" · ") + id, id);
        }
    }
    const std::optional<QString> &selected = _state->selectedRecipient();
    const int index = selected ? _searchChat->findData(*selected) : -1;
    const QSignalBlocker a(_searchChat);
    const QSignalBlocker b(_recipientChoice);
    _searchChat->setCurrentIndex(index);
    _recipientChoice->setCurrentIndex(index);
    _searchChat->setEnabled(!_state->busy());
}

void MessagingSettings::renderResults()
{
    const Json &results = _state->results();
    if (!_shownResults || *_shownResults != results) {
        _shownResults = results;
        clearSettingsRows(_resultRows);
        _downloads.clear();
        const QColor ink = palette().color(QPalette::WindowText);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Json &result = results[i];
            auto *card = new QFrame;
            card->setObjectName(QStringLiteral("messagingResult"));
            card->setProperty("skin", QStringLiteral("card"));
            auto *r = new QHBoxLayout(card);
            auto *texts = new QVBoxLayout;
            texts->addWidget(settingsLine(messagingResultTitle(result), card, "messagingResultTitle"));
            texts->addWidget(settingsMuted(messagingResultLine(result), card, "messagingResultLine"));
            r->addLayout(texts, 1);
            if (jsonAt(result, "attachment").is_object()) {
                auto *download = new QToolButton(card);
                download->setObjectName(QStringLiteral("messagingDownload"));
                download->setToolTip(QStringLiteral("Скачать в зельвору"));
                download->setIcon(pageIcon(QStringLiteral("download"), ink, 18));
                download->setAutoRaise(true);
                const int index = int(i);
                connect(download, &QToolButton::clicked, this,
                        [this, index] { _state->runDetachedAction([s = _state, index] { return s->download(index); }); });
                r->addWidget(download);
                _downloads.emplace_back(download);
            }
            _resultRows->addWidget(card);
            card->show(); // at once, not on the next pass of the loop
        }
    }
    for (const QPointer<QToolButton> &download : _downloads)
        if (download)
            download->setEnabled(!_state->busy() && _state->canDownload());
}

void MessagingSettings::renderOutbox()
{
    const Json &outbox = _state->outbox();
    if (!_shownOutbox || *_shownOutbox != outbox) {
        _shownOutbox = outbox;
        clearSettingsRows(_outboxCards);
        _confirms.clear();
        for (const Json &item : outbox) {
            const Json &payload = jsonAt(item, "payload");
            auto *card = new QFrame;
            card->setObjectName(QStringLiteral("messagingOutboxItem"));
            card->setProperty("skin", QStringLiteral("card"));
            auto *c = new QVBoxLayout(card);
            c->addWidget(settingsLine(jsonShown(jsonAt(payload, "account")) + QStringLiteral(" → ")
                                          + jsonShown(jsonAt(payload, "recipient_id")),
                                      card, "messagingOutboxTarget"));
            const QString text = jsonShown(jsonAt(payload, "text"));
            if (!text.isEmpty())
                c->addWidget(settingsLine(text, card, "messagingOutboxText"));
            const QString attachmentId = jsonShown(jsonAt(payload, "attachment_id"));
            if (!attachmentId.isEmpty()) {
                const Json &name = jsonAt(item, "attachment_name");
                c->addWidget(settingsLine(QStringLiteral("Файл: ") + (name.is_null() ? attachmentId : jsonShown(name)),
                                          card, "messagingOutboxFile"));
            }
            c->addWidget(settingsMuted(messagingOutboxStateText(item), card, "messagingOutboxState"));
            if (jsonText(item, "state") == QLatin1String("needs_confirmation")) {
                QPushButton *confirm =
                    settingsButton(QStringLiteral("Подтвердить эту отправку"), "messagingConfirm", card);
                const QString id = jsonShown(jsonAt(item, "id"));
                connect(confirm, &QPushButton::clicked, this,
                        [this, id] { _state->runDetachedAction([s = _state, id] { return s->confirm(id); }); });
                c->addLayout(row({confirm}));
                _confirms.emplace_back(confirm);
            }
            _outboxCards->addWidget(card);
            card->show(); // at once, not on the next pass of the loop
        }
    }
    for (const QPointer<QPushButton> &confirm : _confirms)
        if (confirm)
            confirm->setEnabled(!_state->busy());
}

QCoro::Task<std::optional<Json>> MessagingSettings::chooseContact(Json items)
{
    QPointer<MessagingSettings> self(this);
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("messagingContactsDialog"));
    dialog->setWindowTitle(QStringLiteral("Выберите точного получателя"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinimumWidth(380);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(settingsHeading(QStringLiteral("Выберите точного получателя"), dialog));
    auto chosen = std::make_shared<std::optional<Json>>();
    if (items.empty())
        column->addWidget(settingsLine(QStringLiteral("Совпадений нет"), dialog, "messagingNoContacts"));
    for (const Json &item : items) {
        QPushButton *option = settingsButton(jsonShown(jsonAt(item, "title")) + u'\n' + messagingRecipientId(item),
                                             "messagingContactOption", dialog, "text");
        setButtonLayout(option, Qt::AlignLeft, QSize(10, 6));
        connect(option, &QPushButton::clicked, dialog, [dialog, chosen, item] {
            *chosen = item;
            dialog->accept();
        });
        column->addWidget(option);
    }
    QPushButton *close = settingsButton(QStringLiteral("Закрыть"), "dialogCancel", dialog, "text");
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    column->addLayout(row({close}));
    SignalWait closed(dialog, &QDialog::finished);
    dialog->open();
    co_await closed;
    if (!self)
        co_return std::nullopt;
    co_return *chosen;
}

MessagingSettingsLink::MessagingSettingsLink(const QString &folder, QWidget *parent)
    : SettingsPageLink(folder,
                       {QStringLiteral("messaging"), QStringLiteral("Telegram и WhatsApp"),
                        QStringLiteral("Подключение аккаунтов, получатели и разрешения этого компьютера"),
                        [](const QColor &ink) { return pageIcon(QStringLiteral("send"), ink, 22); },
                        [](const QString &folder) -> QWidget * { return new MessagingSettings(folder); }},
                       parent)
{ }

} // namespace quillon
