#pragma once

#include "json_types.h"
#include "messaging_client.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class Timer;

// The seven values the owner grants the service for a week.
struct MessagingPermissions {
    bool contactsRead = false;
    bool sendText = false;
    bool sendFile = false;
    bool requireConfirmation = true;
    bool allowAnyRecipient = false;
    bool historyRead = false;
    bool downloadFiles = false;
    bool operator==(const MessagingPermissions &) const = default;
};

enum class MessagingField { ApiId, ApiHash, Phone, Code, Password, RecipientQuery, Message, ChatSearch };
enum class MessagingPermission { ContactsRead, SendText, SendFile, RequireConfirmation, AllowAnyRecipient,
                                 HistoryRead, DownloadFiles };

inline constexpr qint64 kMessagingPollMs = 3'000;
inline constexpr qint64 kMessagingAttachmentBytes = 26'214'400;
inline constexpr qint64 kMessagingPermissionSeconds = 604'800;

// Pure rules of the page.
bool jsonIsTrue(const Json &object, const char *key);
QString jsonText(const Json &object, const char *key); // a string member, or none
QString jsonShown(const Json &value);                  // any value as the page shows it
QString messagingStateLine(const QString &providerName, const Json &provider);
QString messagingOutboxStateText(const Json &item);
QString messagingResultTitle(const Json &result);
QString messagingResultLine(const Json &result);
// The recipient's id as the page compares it.
QString messagingRecipientId(const Json &recipient);

// The state of the messaging settings page: what it holds, its operations
// and the one-at-a-time wrapper they run through. The page draws it.
class MessagingSettingsState : public QObject {
    Q_OBJECT
public:
    // Asks the owner to pick one of the contacts; none when the dialog is closed.
    using ContactChooser = std::function<QCoro::Task<std::optional<Json>>(Json items)>;

    MessagingSettingsState(QString folder, Clock &clock, MessagingLimits limits, QObject *parent = nullptr);
    ~MessagingSettingsState() override;

    void setContactChooser(ContactChooser chooser) { _chooseContact = std::move(chooser); }

    // The first refresh, then the poll.
    void open();
    // The page has gone: nothing in flight touches it any more.
    void dispose();
    bool disposed() const { return _disposed; }

    MessagingLocalApi &api();
    const QString &folder() const { return _folder; }

    const QString &text(MessagingField field) const { return _texts[std::size_t(field)]; }
    void setText(MessagingField field, const QString &text) { _texts[std::size_t(field)] = text; }

    const Json &results() const { return _results; }
    const std::optional<QString> &downloadNote() const { return _downloadNote; }
    const std::optional<QString> &searchedChat() const { return _searchedChat; }
    const QString &selectedProvider() const { return _selectedProvider; }
    const std::optional<QString> &selectedRecipient() const { return _selectedRecipient; }
    const std::optional<QString> &error() const { return _error; }
    bool busy() const { return _busy; }
    const MessagingPermissions &permissions() const { return _permissions; }
    bool unsavedChanges() const { return _unsaved; }
    const Json &status() const { return _status; }
    const std::optional<Json> &attachment() const { return _attachment; }
    const Json &recipients() const { return _recipients; }
    const Json &outbox() const { return _outbox; }

    // Derived from the status at each use.
    Json provider() const;
    Json account() const;

    // Enabled rules beyond "not busy".
    bool canAllowAnyRecipient() const;
    bool canSearchHistory() const;
    bool canDownload() const;
    bool canSavePermissions() const;
    bool canSend() const;

    // The wrapper of every operation: dropped while busy or once disposed.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action, bool quiet = false);
    void runDetachedAction(std::function<QCoro::Task<>()> action, bool quiet = false);

    // Local edits: no request.
    void chooseProvider(const QString &provider);
    void setPermission(MessagingPermission which, bool value);
    void removeRecipient(const QString &id);
    void chooseSearchChat(const QString &id);
    void chooseRecipient(const QString &id);
    void removeAttachment();

    // Operations (each meant to run through run()).
    QCoro::Task<> refresh();
    void loadPermissions();
    QCoro::Task<> startService();
    QCoro::Task<> connectTelegram();
    QCoro::Task<> renewQr();
    QCoro::Task<> requestCode();
    QCoro::Task<> finishLogin();
    QCoro::Task<> connectWhatsapp();
    QCoro::Task<> savePermissions();
    QCoro::Task<> revoke();
    QCoro::Task<> signOut();
    QCoro::Task<> resolve();
    QCoro::Task<> findContacts();
    QCoro::Task<> searchHistory();
    QCoro::Task<> download(int resultIndex);
    QCoro::Task<> chooseFile();
    QCoro::Task<> send();
    QCoro::Task<> confirm(QString itemId);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<Json> call(QString path, QString method = QStringLiteral("GET"),
                           std::optional<Json> value = std::nullopt, std::optional<QByteArray> bytes = std::nullopt);
    void addRecipient(const QString &id, const Json &title);
    void redraw();

    QString _folder;
    Clock &_clock;
    MessagingLimits _limits;
    std::unique_ptr<MessagingLocalApi> _api;
    std::array<QString, 8> _texts;
    Json _results = Json::array();
    std::optional<QString> _downloadNote;
    std::optional<QString> _searchedChat;
    QString _selectedProvider = QStringLiteral("telegram");
    std::optional<QString> _selectedRecipient;
    std::optional<QString> _error;
    bool _busy = false;
    MessagingPermissions _permissions;
    bool _unsaved = false;
    Json _status = Json::object();
    std::optional<Json> _attachment;
    Json _recipients = Json::array();
    Json _outbox = Json::array();
    std::unique_ptr<Timer> _poll;
    ContactChooser _chooseContact;
    bool _disposed = false;
};

} // namespace quillon
