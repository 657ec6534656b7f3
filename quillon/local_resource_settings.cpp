#include "local_resource_settings.h"

#include "appearance_theme.h"
#include "async.h"
#include "desktop_host/channels.h"
#include "desktop_platform.h"
#include "device_resources.h"
#include "errors.h"
#include "home_icons.h"
#include "local_resource_store.h"
#include "network.h"
#include "relay_client.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

struct CodeText {
    const char *code;
    const char *text;
};

// Searched in this order: the first code found anywhere in a text wins.
const CodeText kCodes[] = {
    {"peer_not_enrolled",
     "Устройства ещё не связаны защищённым кодом. Выполните первую привязку на принимающем компьютере."},
    {"peer_key_not_locally_proven", "Ключ устройства ещё не подтверждён. Завершите защищённую привязку."},
    {"desktop_peer_denied", "Доступ к этому устройству не подтверждён или отозван."},
    {"voice_messages_not_granted",
     "На этом компьютере выключен приём голоса. Включите его в разделе «Файлы → Доступ к этому компьютеру»."},
    {"voice_grant_revoked", "Приём голоса отключён на компьютере."},
    {"local_root_not_granted", "Папка не открыта для сети. Разрешите её на самом компьютере."},
    {"local_file_permission_denied", "На компьютере выключено чтение файлов. Включите его во вкладке «Файлы»."},
    {"directory_link_denied", "Переход по ссылкам запрещён. Откройте для сети исходную папку."},
    {"root_changed", "Папка изменилась или диск отключён. Повторно выберите её на компьютере."},
    {"voice_hash_mismatch", "Запись повреждена. Воспроизведение не начато."},
};

QLabel *line(const QString &text, QWidget *parent, const QString &name = {})
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

} // namespace

const QString LocalResourceSettings::kUnsupported =
    QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой.");

QString resourceMessageForText(const QString &text)
{
    for (const CodeText &entry : kCodes) {
        if (text.contains(QLatin1String(entry.code)))
            return QString::fromUtf8(entry.text);
    }
    return text;
}

QString resourceMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const desktop_host::ChannelException &channel) {
        if (channel.isNotImplemented())
            return LocalResourceSettings::kUnsupported;
        return channel.message().isEmpty() ? QStringLiteral("ОС не выполнила запрос. Проверьте разрешения приложения.")
                                           : channel.message();
    } catch (const RelayTransportError &transport) {
        if (transport.kind() == RelayTransportError::Kind::Timeout)
            return QStringLiteral("Устройство не подтвердило действие вовремя. Проверьте состояние перед повтором.");
    } catch (const RelayFailure &) {
    } catch (const RelayDecodeError &) {
    } catch (const FormatError &format) {
        // A refusal's code may sit in its detail behind a generic sentence.
        const QString found = resourceMessageForText(format.text());
        if (found != format.text())
            return found;
        const QString fromDetail = resourceMessageForText(format.detail());
        return fromDetail != format.detail() ? fromDetail : format.text();
    } catch (...) {
    }
    return resourceMessageForText(QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
}

LocalResourceSettings::LocalResourceSettings(DeviceResources &resources, ChooseFolder chooseFolder, QWidget *parent)
    : QWidget(parent), _resources(&resources), _chooseFolder(std::move(chooseFolder))
{
    setObjectName(QStringLiteral("localResourceSettings"));
    if (!_chooseFolder)
        _chooseFolder = [] { return DesktopPlatform::chooseResourceFolder(); };
    _settings = Json::object();
    _settings["roots"] = Json::array();
    _settings["voice_messages"] = false;

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _progress = new QProgressBar(this);
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    auto *heading = line(QStringLiteral("Доступ к этому компьютеру"), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    layout->addWidget(line(QStringLiteral("Только доверенные устройства. Эти права меняются здесь."), this));
    _voice = new QCheckBox(QStringLiteral("Принимать голосовые сообщения"), this);
    _voice->setObjectName(QStringLiteral("resourceVoiceSwitch"));
    layout->addWidget(_voice);
    auto *voiceNote = line(QStringLiteral("Воспроизводить через динамики. Громкость не меняется."), this);
    voiceNote->setContentsMargins(24, 0, 0, 0);
    layout->addWidget(voiceNote);
    _roots = new QVBoxLayout;
    layout->addLayout(_roots);
    _add = new QPushButton(QStringLiteral("Разрешить папку для просмотра"), this);
    _add->setObjectName(QStringLiteral("resourceAddFolder"));
    _add->setProperty("skin", QStringLiteral("text"));
    layout->addWidget(_add, 0, Qt::AlignLeft);
    _errorLine = line(QString(), this, QStringLiteral("resourceSettingsError"));
    _errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_errorLine);

    connect(_voice, &QCheckBox::clicked, this, [this](bool on) { runDetached(setVoiceMessages(on)); });
    connect(_add, &QPushButton::clicked, this, [this] { runDetached(addFolder()); });
    followAppearance(this, [this] {
        const AppearanceTheme *theme = appearanceThemeOf(this);
        const QColor error = theme ? theme->scheme.error : QColor(0xFFBA1A1A);
        _errorLine->setStyleSheet(QStringLiteral("color: %1;").arg(error.name(QColor::HexArgb)));
        _add->setIcon(homeIcon(QStringLiteral("folder"), skinColor(this, QColor::fromRgba(defaultLook::darkInk)), 18));
    });
    redraw();
}

LocalResourceSettings::~LocalResourceSettings() { *_alive = false; }

void LocalResourceSettings::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_read)
        return;
    _read = true;
    runDetached(refresh());
}

QCoro::Task<> LocalResourceSettings::refresh()
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        if (!_resources)
            throw UserError(QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
        Json settings = _resources->local().settings();
        if (!*alive)
            co_return;
        _settings = std::move(settings);
        _error.reset();
    } catch (...) {
        if (!*alive)
            co_return;
        _error = resourceMessage(std::current_exception());
    }
    redraw();
}

QCoro::Task<> LocalResourceSettings::change(Action action)
{
    if (_busy)
        co_return;
    _busy = true;
    _error.reset();
    redraw();
    const std::shared_ptr<bool> alive = _alive;
    std::optional<QString> failure;
    try {
        co_await action();
        if (*alive)
            co_await refresh();
    } catch (...) {
        failure = resourceMessage(std::current_exception());
    }
    if (!*alive)
        co_return;
    if (failure)
        _error = failure;
    _busy = false;
    redraw();
}

void LocalResourceSettings::saveSettings(const Json &settings)
{
    if (!_resources)
        throw UserError(QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
    _resources->local().save(settings);
}

QCoro::Task<> LocalResourceSettings::setVoiceMessages(bool on)
{
    QPointer<LocalResourceSettings> self(this);
    const Action action = [self, on]() -> QCoro::Task<> {
        if (self) {
            // Every key read stays: power and wake settings live here too.
            Json settings = self->_settings;
            settings["voice_messages"] = on;
            self->saveSettings(settings);
        }
        co_return;
    };
    co_await change(action);
}

QCoro::Task<> LocalResourceSettings::removeRoot(int index)
{
    QPointer<LocalResourceSettings> self(this);
    const Action action = [self, index]() -> QCoro::Task<> {
        if (self) {
            Json settings = self->_settings;
            Json &roots = settings["roots"];
            if (roots.is_array() && index >= 0 && index < static_cast<int>(roots.size()))
                roots.erase(roots.begin() + index);
            self->saveSettings(settings);
        }
        co_return;
    };
    co_await change(action);
}

QCoro::Task<> LocalResourceSettings::addFolder()
{
    QPointer<LocalResourceSettings> self(this);
    ChooseFolder choose = _chooseFolder;
    const Action action = [self, choose]() -> QCoro::Task<> {
        return [](QPointer<LocalResourceSettings> self, ChooseFolder choose) -> QCoro::Task<> {
            const std::optional<QString> path = co_await choose();
            if (!self || !path || path->isEmpty() || !self->_resources)
                co_return;
            self->_resources->local().addRoot(*path);
        }(self, choose);
    };
    co_await change(action);
}

void LocalResourceSettings::redraw()
{
    _progress->setVisible(_busy);
    const auto voice = _settings.find("voice_messages");
    _voice->setChecked(voice != _settings.end() && voice->is_boolean() && voice->get<bool>());
    _voice->setEnabled(!_busy);
    while (QLayoutItem *item = _roots->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto roots = _settings.find("roots");
    if (roots != _settings.end() && roots->is_array()) {
        int index = 0;
        for (const Json &root : *roots) {
            auto *row = new QWidget(this);
            row->setObjectName(QStringLiteral("resourceRoot"));
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            auto *icon = new QLabel(row);
            icon->setPixmap(homeIcon(QStringLiteral("folder"), skinColor(this, QColor::fromRgba(defaultLook::darkInk)), 20)
                                .pixmap(20, 20));
            rowLayout->addWidget(icon);
            auto *texts = new QVBoxLayout;
            const auto text = [&root](const char *key) {
                const auto found = root.is_object() ? root.find(key) : root.end();
                return found != root.end() && found->is_string() ? QString::fromStdString(found->get<std::string>())
                                                                 : QString();
            };
            texts->addWidget(line(text("name"), row));
            texts->addWidget(line(text("path"), row));
            rowLayout->addLayout(texts, 1);
            auto *close = new QToolButton(row);
            close->setObjectName(QStringLiteral("resourceRootClose"));
            close->setToolTip(QStringLiteral("Закрыть доступ к папке"));
            close->setIcon(homeIcon(QStringLiteral("close"), skinColor(this, QColor::fromRgba(defaultLook::darkInk)), 18));
            close->setEnabled(!_busy);
            connect(close, &QToolButton::clicked, this, [this, index] { runDetached(removeRoot(index)); });
            rowLayout->addWidget(close);
            _roots->addWidget(row);
            ++index;
        }
    }
    _add->setEnabled(!_busy);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
}

} // namespace quillon
