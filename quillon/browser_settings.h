#pragma once

// The separate browser's page: the host's policy, one page opening, the
// open tabs and the openings whose outcome is unknown, all through the
// service API of one browser data folder. The page never starts the host.

#include "json_types.h"
#include "marlevet_client.h"
#include "settings_page_parts.h"

#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class Clock;

// The origins of the allowed sites text: lines trimmed, empty ones dropped,
// each origin once, in the order first written.
QStringList allowedOrigins(const QString &text);

// 24 secure random bytes as 48 lowercase hex digits.
QString pageRequestId();

class BrowserSettings : public QWidget {
    Q_OBJECT
public:
    explicit BrowserSettings(const QString &folder, QWidget *parent = nullptr);
    BrowserSettings(const QString &folder, Clock &clock, BrowserLocalLimits limits, QWidget *parent = nullptr);
    ~BrowserSettings() override;

    const QString &folder() const { return _folder; }
    bool busy() const { return _busy; }
    bool loaded() const { return _loaded; }
    bool enabled() const { return _enabled; }
    const std::optional<QString> &error() const { return _error; }
    const std::optional<QString> &notice() const { return _notice; }
    const QStringList &unknown() const { return _unknown; }
    const Json &tabs() const { return _tabs; }

    // Every operation started from the page: one at a time (a second is
    // dropped), its failure in the error line.
    QCoro::Task<> run(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> refresh();
    QCoro::Task<> save();
    QCoro::Task<> open();
    QCoro::Task<> read(Json tabId);
    QCoro::Task<> shot(Json tabId);
    QCoro::Task<> closeTab(Json tabId);
    QCoro::Task<> review(QString requestId);

private:
    std::shared_ptr<BrowserLocalApi> api();
    void start(std::function<QCoro::Task<>()> operation);
    void build();
    void render();
    void showFields();
    void renderCards();

    QString _folder;
    Clock *_clock;
    BrowserLocalLimits _limits;
    std::shared_ptr<BrowserLocalApi> _api;

    bool _busy = false;
    bool _enabled = false;
    bool _loaded = false;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    QString _sites;
    QString _address;
    Json _tabs = Json::array();
    QStringList _unknown;
    Json _shownTabs;
    QStringList _shownUnknown;
    bool _cardsShown = false;

    QToolButton *_refresh = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_errorLine = nullptr;
    QLabel *_noticeLine = nullptr;
    QCheckBox *_switch = nullptr;
    QPlainTextEdit *_sitesField = nullptr;
    QPushButton *_save = nullptr;
    QLineEdit *_addressField = nullptr;
    QPushButton *_open = nullptr;
    QVBoxLayout *_unknownCards = nullptr;
    QVBoxLayout *_tabCards = nullptr;
    QLabel *_noTabs = nullptr;
};

// The assistant settings' tile that opens the page on its folder.
class BrowserSettingsLink : public SettingsPageLink {
    Q_OBJECT
public:
    explicit BrowserSettingsLink(const QString &folder, QWidget *parent = nullptr);
};

} // namespace quillon
