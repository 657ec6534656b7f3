/*
 * Declares the settings page for the messaging accounts of one folder, and the tile that leads to
 * it. The page owns no messaging logic: the build methods create the widgets once, actions go to
 * the state object, and the render methods bring the widgets in line with it. Copies of the JSON
 * last shown sit beside the layouts they were drawn into. The widget pointers start as null, so
 * nothing may use them before they are built.
 */
#pragma once

#include "json_types.h"
#include "messaging_client.h"
#include "settings_page_parts.h"

#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class Clock;
class MessagingSettingsState;

// The page of the local messaging service's accounts and permissions, on
// one folder; it draws its state and hands every action to it.
class MessagingSettings : public QWidget {
    Q_OBJECT
public:
    explicit MessagingSettings(const QString &folder, QWidget *parent = nullptr);
    MessagingSettings(const QString &folder, Clock &clock, MessagingLimits limits, QWidget *parent = nullptr);
    ~MessagingSettings() override;

    const QString &folder() const { return _folder; }
    // Dereferences without a check, while the member starts as null, so the state must be set
    // during construction before anyone calls this.
    MessagingSettingsState &state() { return *_state; }
    void dispose();

private:
    struct Field {
        QWidget *box = nullptr;
        QLineEdit *edit = nullptr;
        QLabel *label = nullptr;
    };

    void build();
    void _buildServiceControls(QWidget *content, QVBoxLayout *column);
    void _buildTelegramBlock(QWidget *content, QVBoxLayout *column);
    void _buildWhatsappBlock(QWidget *content, QVBoxLayout *column);
    void _buildPermissions(QWidget *content, QVBoxLayout *column);
    void _buildSearchBlock(QWidget *content, QVBoxLayout *column);
    void _buildPermissionButtons(QWidget *content, QVBoxLayout *column);
    void _buildSending(QWidget *content, QVBoxLayout *column);
    void _buildOutbox(QWidget *content, QVBoxLayout *column);
    Field _field(int which, const QString &label, bool secret = false);
    void render();
    void renderRecipients();
    void renderResults();
    void renderOutbox();
    void renderCombos();
    void showQr(QLabel *image, const Json &provider);
    // Takes the list by value because a coroutine may outlive the caller's argument; the copy
    // lives in its frame across suspensions. An empty optional stands for no choice, which is
    // distinct from a chosen object.
    QCoro::Task<std::optional<Json>> chooseContact(Json items);

    QString _folder;
    MessagingSettingsState *_state = nullptr;
    std::vector<Field> _fields;

    QLabel *_error = nullptr;
    QPushButton *_start = nullptr;
    QPushButton *_refresh = nullptr;
    QPushButton *_telegramChoice = nullptr;
    QPushButton *_whatsappChoice = nullptr;
    QLabel *_stateLine = nullptr;
    QWidget *_telegramBlock = nullptr;
    QLabel *_appWarning = nullptr;
    QToolButton *_appToggle = nullptr;
    QWidget *_appBody = nullptr;
    bool _appToggledByOwner = false;
    QPushButton *_connectTelegram = nullptr;
    QPushButton *_renewQr = nullptr;
    QLabel *_telegramQr = nullptr;
    QPushButton *_requestCode = nullptr;
    QPushButton *_finishLogin = nullptr;
    QWidget *_whatsappBlock = nullptr;
    QPushButton *_connectWhatsapp = nullptr;
    QLabel *_whatsappQr = nullptr;

    QCheckBox *_contactsRead = nullptr;
    QCheckBox *_sendText = nullptr;
    QCheckBox *_sendFile = nullptr;
    QWidget *_historyBoxes = nullptr;
    QCheckBox *_historyRead = nullptr;
    QCheckBox *_downloadFiles = nullptr;
    QCheckBox *_allowAny = nullptr;
    QCheckBox *_requireConfirmation = nullptr;
    QPushButton *_resolve = nullptr;
    QPushButton *_findContacts = nullptr;
    QVBoxLayout *_recipientRows = nullptr;
    // Starts as JSON null, which compares unequal to an empty array, so a first comparison with an
    // empty list still counts as a change.
    Json _shownRecipients;
    // Guarded pointers turn null when Qt destroys a button, so a removed row leaves no dangling
    // entry here. Test each one before use.
    std::vector<QPointer<QToolButton>> _recipientRemovers;
    QWidget *_searchBlock = nullptr;
    QComboBox *_searchChat = nullptr;
    QPushButton *_search = nullptr;
    QVBoxLayout *_resultRows = nullptr;
    // The empty optional can mean that nothing was drawn yet, which an empty JSON list cannot
    // express by itself.
    std::optional<Json> _shownResults;
    std::vector<QPointer<QToolButton>> _downloads;
    QLabel *_downloadNote = nullptr;
    QPushButton *_save = nullptr;
    QPushButton *_revoke = nullptr;
    QPushButton *_signOut = nullptr;

    QComboBox *_recipientChoice = nullptr;
    QWidget *_attachmentRow = nullptr;
    QLabel *_attachmentName = nullptr;
    QToolButton *_removeAttachment = nullptr;
    QPushButton *_chooseFile = nullptr;
    QPushButton *_send = nullptr;

    QVBoxLayout *_outboxCards = nullptr;
    std::optional<Json> _shownOutbox;
    std::vector<QPointer<QPushButton>> _confirms;
    std::optional<Json> _shownCombos;
};

// The settings tile that opens the page on its folder.
class MessagingSettingsLink : public SettingsPageLink {
    Q_OBJECT
public:
    explicit MessagingSettingsLink(const QString &folder, QWidget *parent = nullptr);
};

} // namespace quillon
