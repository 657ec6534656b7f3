#pragma once

// The page "Защищённая история": the owner runtime's encrypted copy of the
// network's conversations, first their catalog, then one conversation's
// messages, each text read on demand. A generation counter drops every late
// result; an account change closes the page for good.

#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class EncryptedConversation;
class NetworkLink;

class EncryptedHistoryPage : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kMaxOffset = 10'000;
    using Opener = std::function<std::shared_ptr<EncryptedConversation>(const QString &id)>;

    EncryptedHistoryPage(std::shared_ptr<EncryptedConversation> catalogReader, Opener openConversation,
                         NetworkLink *link, QWidget *parent = nullptr);
    ~EncryptedHistoryPage() override;

    const Json &catalogEntries() const { return _catalogEntries; }
    const Json &messages() const { return _messages; }
    const std::map<std::string, QString> &texts() const { return _texts; }
    const std::shared_ptr<EncryptedConversation> &open() const { return _open; }
    bool busy() const { return _busy; }
    bool complete() const { return _complete; }
    bool closed() const { return _closed; }
    const std::optional<QString> &notice() const { return _notice; }
    int generation() const { return _generation; }

    QCoro::Task<> run(std::function<QCoro::Task<>(int generation)> action);
    bool valid(int generation);
    QCoro::Task<> loadCatalog();
    QCoro::Task<> select(QString id);
    QCoro::Task<> read(Json entry);
    // The link's listener: closes the page once the account scope moved.
    void scopeChanged();

private:
    void build();
    void redraw();
    void drawList();
    bool current(int generation) const { return !_disposed && !_closed && _generation == generation; }

    std::shared_ptr<EncryptedConversation> _catalogReader;
    Opener _openConversation;
    QPointer<NetworkLink> _link;

    Json _catalogEntries = Json::array();
    Json _messages = Json::array();
    std::map<std::string, QString> _texts;
    std::shared_ptr<EncryptedConversation> _open;
    bool _busy = false;
    bool _complete = true;
    bool _closed = false;
    std::optional<QString> _notice;
    int _generation = 0;
    bool _disposed = false;

    QToolButton *_catalogButton = nullptr;
    QToolButton *_reload = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_noticeLine = nullptr;
    QLabel *_partial = nullptr;
    QVBoxLayout *_list = nullptr;
};

} // namespace quillon
