#include "desktop_composer.h"

#include "skin_style.h"
#include "home_text.h"

#include "appearance_theme.h"
#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "desktop_platform.h"
#include "desktop_voice_service.h"
#include "local_speech.h"
#include "voice_input_button.h"
#include "errors.h"
#include "file_exchange.h"
#include "home_icons.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace quillon {

namespace {

constexpr qint64 kMaxPreferenceBytes = 4096;
constexpr qint64 kMaxJournalBytes = 4096;

const QString kOnlyCurrentTask = QStringLiteral("Дополнение доступно только для текущей задачи: текст и изображения");
const QString kBadJournal = QStringLiteral("Недопустимый журнал дополнения");

bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

QString microsNow()
{
    using namespace std::chrono;
    return QString::number(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

quint32 randomBelow2To30()
{
    const QByteArray bytes = secureRandom(4);
    quint32 value = 0;
    for (char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value & 0x3FFFFFFFu;
}

// Writes one follow-up record through its ".tmp" sibling.
void writeJournal(const QString &folder, const QString &journal, const Json &record)
{
    if (isLink(journal) || isLink(journal + QStringLiteral(".tmp")))
        throw UserError(kBadJournal);
    AtomicWriteOptions options;
    options.root = folder;
    options.siblingSuffix = QStringLiteral(".tmp");
    try {
        writeFileAtomically(journal, QByteArray::fromStdString(record.dump()), options);
    } catch (const FileError &error) {
        if (error.reason() == FileError::Reason::SymbolicLink)
            throw UserError(kBadJournal);
        throw;
    }
}

Json journalRecord(const QString &command, const QString &thread, const QString &turn, const char *state)
{
    Json record = Json::object();
    record["command"] = command.toStdString();
    record["thread"] = thread.toStdString();
    record["turn"] = turn.toStdString();
    record["state"] = state;
    return record;
}

} // namespace

const QString DesktopComposer::kEmptyTask = QStringLiteral("Напишите, что поручить помощнику");
const QString DesktopComposer::kUnavailableVoiceText = QStringLiteral(
    "Распознавание сейчас недоступно. Проверьте подключение к устройству с распознаванием речи.");

QString DesktopComposer::inputFileName() { return QStringLiteral("desktop-input.json"); }
QString DesktopComposer::attachmentsFolderName() { return QStringLiteral("desktop_attachments"); }
QString DesktopComposer::followUpsFolderName() { return QStringLiteral("desktop-follow-ups"); }

QString DesktopComposer::followUpJournalName(const QString &projectKey, const QString &thread, const QString &turn)
{
    return resourceHash((projectKey + QLatin1Char('/') + thread + QLatin1Char('/') + turn).toUtf8())
           + QStringLiteral(".json");
}

DesktopComposer::DesktopComposer(QTextDocument *input, DesktopComposerActions actions, QWidget *parent)
    : QWidget(parent), _input(input), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("desktop-composer"));
    if (!_input->documentLayout() || !qobject_cast<QPlainTextDocumentLayout *>(_input->documentLayout()))
        _input->setDocumentLayout(new QPlainTextDocumentLayout(_input));
    _state = _actions.state ? _actions.state() : ComposerControllerState{};

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(6);
    // Extra height goes above the field: the composer stays at the foot.
    column->addStretch(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    _field = new QPlainTextEdit(this);
    _field->setObjectName(QStringLiteral("composer-input"));
    _field->setDocument(_input);
    _field->setTabChangesFocus(true);
    column->addWidget(_field);
    const auto fitField = [this] {
        // Two to four visible lines, growing with the text.
        const int lines = std::clamp(_input->blockCount() > 0 ? int(_input->documentLayout()->documentSize().height()) : 1, 2, 4);
        const int lineHeight = _field->fontMetrics().lineSpacing();
        const int frame = int(_field->document()->documentMargin() * 2) + _field->frameWidth() * 2 + 4;
        _field->setFixedHeight(lines * lineHeight + frame);
    };
    connect(_input, &QTextDocument::contentsChanged, this, fitField);
    fitField();

    _hint = new HomeText(this);
    _hint->setObjectName(QStringLiteral("composer-hint"));
    column->addWidget(_hint);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("composer-progress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);

    _errorLine = new QLabel(this);
    _errorLine->setObjectName(QStringLiteral("composer-error"));
    _errorLine->setWordWrap(true);
    _errorLine->setTextFormat(Qt::PlainText);
    column->addWidget(_errorLine);

    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    _attach = new QToolButton(this);
    _attach->setObjectName(QStringLiteral("composer-attach"));
    _attach->setToolTip(QStringLiteral("Прикрепить файл"));
    _access = new QToolButton(this);
    _access->setObjectName(QStringLiteral("composer-full-access"));
    _access->setCheckable(true);
    _send = new QPushButton(this);
    _send->setObjectName(QStringLiteral("composer-send"));
    row->addWidget(_attach);
    row->addWidget(_access);
    // The dictation control goes between them, taking the remaining width.
    row->addWidget(_send);
    _controls = row;
    column->addLayout(row);

    connect(_attach, &QToolButton::clicked, this, [this] { runDetached(attach()); });
    connect(_access, &QToolButton::clicked, this, [this] { toggle(); });
    connect(_send, &QPushButton::clicked, this, [this] { runDetached(send()); });

    loadFullAccess();
    followAppearance(this, [this] { refresh(); });
}

DesktopComposer::~DesktopComposer()
{
    *_alive = false;
    // The control cancels its recording while the services still exist.
    delete _voiceButton;
    if (_speech)
        _speech->dispose();
    // The shared text outlives the field.
    _field->setDocument(nullptr);
}

QString DesktopComposer::projectKey() const
{
    return _state.selectedId ? *_state.selectedId : QStringLiteral("new");
}

std::vector<ChatAttachment> &DesktopComposer::attached()
{
    return _attachments[projectKey()];
}

bool DesktopComposer::editable() const
{
    return !_sending && !_attaching && !_state.switchingProject;
}

void DesktopComposer::loadFullAccess()
{
    if (_state.profileDirectory.isEmpty())
        return;
    const QString path = QDir(_state.profileDirectory).filePath(inputFileName());
    try {
        const std::optional<QByteArray> bytes = readFileNoLinks(path, kMaxPreferenceBytes, _state.profileDirectory);
        if (!bytes)
            return;
        const Json value = parseStrictJson(bytes->toStdString(), kMaxPreferenceBytes);
        if (value.is_object()) {
            const auto it = value.find("full_access");
            _fullAccess = !(it != value.end() && it->is_boolean() && !it->get<bool>());
        }
    } catch (...) {
        // An unreadable choice leaves full access on.
    }
}

void DesktopComposer::toggle()
{
    _fullAccess = !_fullAccess;
    refresh();
    const QString profile = _state.profileDirectory;
    if (profile.isEmpty() || !QFileInfo(profile).isDir())
        return;
    AtomicWriteOptions options;
    options.root = profile;
    try {
        writeFileAtomically(QDir(profile).filePath(inputFileName()),
                            QByteArray::fromStdString(Json{{"full_access", _fullAccess}}.dump()), options);
    } catch (...) {
        // The choice stays in force for this run.
    }
}

void DesktopComposer::setError(const std::optional<QString> &error)
{
    _error = error;
}

QCoro::Task<> DesktopComposer::attach()
{
    _state = _actions.state ? _actions.state() : _state;
    if (_attaching || _sending || _state.switchingProject)
        co_return;
    if (attached().size() >= std::size_t(kMaxAttachments)) {
        setError(QStringLiteral("Можно прикрепить до пяти файлов"));
        refresh();
        co_return;
    }
    const QString key = projectKey();
    const QString profile = _state.profileDirectory;
    _attaching = true;
    setError(std::nullopt);
    refresh();
    const std::shared_ptr<bool> alive = _alive;
    std::optional<QString> failure;
    try {
        // Copies: the composer may go away while they wait.
        const auto choose = _actions.chooseFile;
        std::optional<ChosenFile> chosen;
        if (choose)
            chosen = co_await choose();
        if (chosen && *alive) {
            ChatAttachment copy = co_await copyAttachment(*chosen, profile);
            ChatAttachment registered = co_await registerDocumentAttachment(std::move(copy));
            // The list of the project that was selected when attaching began.
            if (*alive)
                _attachments[key].push_back(std::move(registered));
        }
    } catch (...) {
        failure = QStringLiteral("Не удалось прикрепить файл: ") + currentFailureText();
    }
    if (!*alive)
        co_return;
    if (failure)
        setError(failure);
    _attaching = false;
    refresh();
}

QCoro::Task<ChatAttachment> DesktopComposer::copyAttachment(const ChosenFile &file, const QString &profile)
{
    const QFileInfo source(file.path);
    const qint64 size = source.isFile() ? source.size() : 0;
    if (!safeTransferName(file.name) || size < 1 || size > kMaxAttachmentBytes)
        throw UserError(QStringLiteral("Выберите файл до 25 МиБ с обычным именем"));
    if (profile.isEmpty())
        throw UserError(QStringLiteral("Вложение вне профиля"));
    const QString folder = QDir(profile).filePath(attachmentsFolderName());
    if (isLink(folder))
        throw UserError(QStringLiteral("Недопустимая папка вложений"));
    if (!QDir().mkpath(folder))
        throw UserError(QStringLiteral("Не удалось создать папку вложений"));
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    const QString profileResolved = QFileInfo(profile).canonicalFilePath();
    if (resolved.isEmpty() || profileResolved.isEmpty() || !resolved.startsWith(profileResolved + QLatin1Char('/')))
        throw UserError(QStringLiteral("Вложение вне профиля"));
    const QString name = microsNow() + QLatin1Char('-') + QString::number(randomBelow2To30());
    QDir target(resolved);
    if (!target.mkdir(name))
        throw UserError(QStringLiteral("Не удалось создать папку вложения"));
    const QString copy = target.filePath(name + QLatin1Char('/') + file.name);
    if (!QFile::copy(file.path, copy))
        throw UserError(QStringLiteral("Не удалось скопировать файл"));
    co_return ChatAttachment{file.name, copy};
}

QCoro::Task<> DesktopComposer::send()
{
    _state = _actions.state ? _actions.state() : _state;
    if (_sending || _attaching || _state.switchingProject)
        co_return;
    const QString text = _input->toPlainText();
    if (text.trimmed().isEmpty() && attached().empty()) {
        // A press is never dropped without a word.
        setError(kEmptyTask);
        refresh();
        co_return;
    }
    const QString key = projectKey();
    const std::vector<ChatAttachment> attachments = attached();
    const ComposerControllerState state = _state;
    _sending = true;
    setError(std::nullopt);
    refresh();
    const std::shared_ptr<bool> alive = _alive;
    std::optional<QString> failure;
    bool accepted = false;
    try {
        if (state.busy) {
            co_await sendFollowUp(key, attachments, state, text);
            accepted = true;
        } else if (const auto submit = _actions.submit) {
            accepted = co_await submit(_fullAccess, attachments);
        }
    } catch (...) {
        failure = currentFailureText();
    }
    if (!*alive)
        co_return;
    if (accepted)
        removeSent(key, attachments);
    if (failure)
        setError(failure);
    _sending = false;
    refresh();
}

QCoro::Task<> DesktopComposer::sendFollowUp(const QString &key, const std::vector<ChatAttachment> &attachments,
                                            const ComposerControllerState &state, const QString &text)
{
    if (!state.executionThread || !state.activeTurnId || state.uncertain)
        throw UserError(kOnlyCurrentTask);
    for (const ChatAttachment &attachment : attachments) {
        if (!attachment.isImage())
            throw UserError(kOnlyCurrentTask);
    }
    const QString thread = *state.executionThread;
    const QString turn = *state.activeTurnId;
    const QString folder = QDir(state.profileDirectory).filePath(followUpsFolderName());
    if (state.profileDirectory.isEmpty() || isLink(folder))
        throw UserError(QStringLiteral("Недопустимая папка дополнений"));
    if (!QDir().mkpath(folder))
        throw UserError(QStringLiteral("Не удалось создать папку дополнений"));
    const QString journal = QDir(folder).filePath(followUpJournalName(key, thread, turn));
    if (isLink(journal))
        throw UserError(kBadJournal);
    if (QFileInfo::exists(journal)) {
        // An earlier follow-up of this turn that was never confirmed may
        // have reached the engine: it is never sent a second time.
        const std::optional<QByteArray> bytes = readFileNoLinks(journal, kMaxJournalBytes, folder);
        const Json record = parseStrictJson(bytes ? bytes->toStdString() : std::string(), kMaxJournalBytes);
        const bool confirmed = record.is_object() && record.contains("state") && record["state"] == "accepted";
        if (!confirmed)
            throw UserError(QStringLiteral("Исход предыдущего дополнения неизвестен. Оно не будет отправлено повторно; "
                                           "проверьте ход работы"));
    }
    const QString command = QStringLiteral("desktop-followup-") + QString::fromLatin1(secureRandom(20).toHex());
    writeJournal(folder, journal, journalRecord(command, thread, turn, "unknown"));
    const std::shared_ptr<bool> alive = _alive;
    const auto followUp = _actions.followUp;
    if (!followUp)
        throw UserError(kOnlyCurrentTask);
    co_await followUp(attachments, command, text, thread, turn);
    writeJournal(folder, journal, journalRecord(command, thread, turn, "accepted"));
    if (!*alive)
        co_return;
    _state = _actions.state ? _actions.state() : _state;
    if (projectKey() == key && _input->toPlainText() == text)
        _input->setPlainText(QString());
}

void DesktopComposer::removeSent(const QString &key, const std::vector<ChatAttachment> &sent)
{
    std::vector<ChatAttachment> &list = _attachments[key];
    std::erase_if(list, [&](const ChatAttachment &item) {
        return std::any_of(sent.begin(), sent.end(), [&](const ChatAttachment &s) {
            return s.name == item.name && s.path == item.path;
        });
    });
}

void DesktopComposer::refresh()
{
    if (_actions.state)
        _state = _actions.state();
    const bool canEdit = editable();
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    const QColor muted = skinColor(this, QColor(defaultLook::mutedText));

    _field->setPlaceholderText(_state.connected ? QStringLiteral("Что поручить помощнику?")
                                                : QStringLiteral("Опишите задачу. Для отправки подключите Codex."));
    _field->setEnabled(!_sending);
    _hint->setText(_fullAccess ? QStringLiteral("Полный доступ включён") : QStringLiteral("С подтверждением действий"));
    setForeground(_hint, muted);
    setPixelSize(_hint, 12);
    _progress->setVisible(_attaching);

    rebuildChips();

    setForeground(_errorLine, skinErrorColor(this));
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());

    _attach->setIcon(homeIcon(QStringLiteral("clip"), ink));
    _attach->setEnabled(canEdit);

    _access->setChecked(_fullAccess);
    _access->setIcon(homeIcon(_fullAccess ? QStringLiteral("lock-open") : QStringLiteral("lock"), ink));
    _access->setToolTip(_fullAccess ? QStringLiteral("Полный доступ включён — выключить")
                                    : QStringLiteral("Полный доступ выключен — включить"));
    _access->setEnabled(canEdit && !_state.busy);
    const QColor selected = skinColor(this, QColor(defaultLook::paleGreenStrong));
    if (_fullAccess)
        setSurface(_access, selected, 6);
    else
        setSkin(_access, QString());

    refreshVoice(canEdit);

    _send->setIcon(homeIcon(QStringLiteral("arrow-up"), skinOnAccent(this, QColor(defaultLook::white))));
    _send->setText(_sending ? QStringLiteral("Отправляем…")
                            : _state.busy ? QStringLiteral("Дополнить") : QStringLiteral("Сделать"));
    const bool taskState = !_state.busy || (_state.activeTurnId && _state.executionThread && !_state.uncertain);
    const bool ready = taskSendReady(_state.connected, _state.authenticated, _state.nativeChatConfigured);
    _send->setEnabled(canEdit && taskState && ready);
    const QColor accent = skinAccentBackground(this);
    setSurface(_send, accent, 16);
    QPalette disabled = _send->palette();
    disabled.setColor(QPalette::Disabled, QPalette::Window, muted);
    if (disabled != _send->palette())
        _send->setPalette(disabled);
    setForeground(_send, skinOnAccent(this, QColor(defaultLook::white)));
    setButtonLayout(_send, Qt::AlignHCenter, QSize(16, 6));
}

void DesktopComposer::refreshVoice(bool canEdit)
{
    const QString identity = QStringLiteral("desktop-voice-") + _state.selectedId.value_or(QString());
    if (_voiceButton && _voiceButton->objectName() == identity) {
        _voiceButton->setVoiceEnabled(canEdit);
        return;
    }
    if (!_voice) {
        _voice = std::make_shared<DesktopVoiceService>(DesktopPlatform::messenger());
        _speech = std::make_shared<LocalSpeech>();
        _speechAwareVoice = std::make_shared<SpeechAwareVoice>(_voice, _speech);
    }
    // A fresh control per project; the old one cancels what it recorded.
    delete _voiceButton;
    VoiceInputButtonOptions options;
    options.enabled = canEdit;
    options.compact = true;
    options.unavailableText = kUnavailableVoiceText;
    _voiceButton = new VoiceInputButton(_field, _speechAwareVoice, options, systemClock(), this);
    _voiceButton->setObjectName(identity);
    _controls->insertWidget(2, _voiceButton, 1);
}

void DesktopComposer::rebuildChips()
{
    const std::vector<ChatAttachment> &list = attached();
    // The strip is made for the first file attached: most chats have none.
    if (!_chipsArea) {
        if (list.empty())
            return;
        auto *column = static_cast<QVBoxLayout *>(layout());
        _chipsArea = new QScrollArea(this);
        _chipsArea->setObjectName(QStringLiteral("composer-attachments"));
        _chipsArea->setWidgetResizable(true);
        _chipsArea->setFrameShape(QFrame::NoFrame);
        _chipsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _chipsArea->setFixedHeight(44);
        _chips = new QWidget(_chipsArea);
        new QHBoxLayout(_chips);
        _chipsArea->setWidget(_chips);
        _chipsArea->hide();
        column->insertWidget(column->indexOf(_progress) + 1, _chipsArea);
    }
    QLayout *row = _chips->layout();
    while (QLayoutItem *item = row->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    _chipsArea->setVisible(!list.empty());
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    const QColor chipBackground = skinColor(this, QColor(defaultLook::paleGreen));
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto *chip = new QFrame(_chips);
        chip->setObjectName(QStringLiteral("attachment-chip"));
        setSurface(chip, chipBackground, 14);
        auto *chipRow = new QHBoxLayout(chip);
        chipRow->setContentsMargins(8, 2, 4, 2);
        auto *icon = new QLabel(chip);
        icon->setPixmap(homeIcon(QStringLiteral("file"), ink, 16).pixmap(16, 16));
        auto *name = new QLabel(list[i].name, chip);
        name->setTextFormat(Qt::PlainText);
        chipRow->addWidget(icon);
        chipRow->addWidget(name);
        if (editable()) {
            auto *remove = new QToolButton(chip);
            remove->setObjectName(QStringLiteral("attachment-remove-%1").arg(i));
            remove->setIcon(homeIcon(QStringLiteral("close"), ink, 14));
            remove->setAutoRaise(true);
            const ChatAttachment item = list[i];
            connect(remove, &QToolButton::clicked, this, [this, item] {
                std::vector<ChatAttachment> &current = attached();
                const auto it = std::find_if(current.begin(), current.end(), [&](const ChatAttachment &a) {
                    return a.name == item.name && a.path == item.path;
                });
                if (it != current.end())
                    current.erase(it);
                refresh();
            });
            chipRow->addWidget(remove);
        }
        row->addWidget(chip);
    }
    static_cast<QHBoxLayout *>(row)->addStretch(1);
}

} // namespace quillon
