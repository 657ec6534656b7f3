#pragma once

#include "json_types.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace quillon {

// The full history of one conversation as one ordered list: the live
// messages of the observed state merged with archive pages fetched by
// sequence number, within a memory budget. changed() follows every fetch.
class ConversationScrollback : public QObject {
    Q_OBJECT
public:
    using ScopeReader = std::function<std::optional<QString>()>;
    using PageFetcher = std::function<QCoro::Task<Json>(QString path)>;

    static constexpr int kPageLimit = 40;
    static constexpr std::size_t kMaxPageItems = 100;
    static constexpr qint64 kArchiveBudget = 25'165'824;
    static constexpr qint64 kLiveBudget = 8'388'608;
    static const QString kLoadFailed;

    ConversationScrollback(ScopeReader scope, PageFetcher fetcher, QObject *parent = nullptr);
    ~ConversationScrollback() override;

    // Merges a conversation state; may start a fetch.
    void observe(const std::optional<QString> &scope, const Json &state);
    // The fetches complete when done and never fail.
    QCoro::Task<> older();
    QCoro::Task<> newer();
    QCoro::Task<> latest();
    QCoro::Task<> retry();
    void reset();
    void dispose();

    const std::vector<Json> &messages();
    bool hasOlder() const;
    bool hasNewer() const;
    std::optional<qint64> firstSequence() const;
    std::optional<qint64> lastSequence() const;
    bool loading() const { return _loading; }
    const std::optional<QString> &errorText() const { return _error; }
    bool paging() const { return _paging; }
    bool anchored() const { return _anchored; }
    bool followingNewest() const { return _following; }
    bool disposed() const { return _disposed; }
    qint64 archiveTotal() const { return _archiveTotal; }

    // Lowercase hex SHA-256 of the compact JSON [role, text].
    static QString signature(const Json &role, const Json &text);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> fetch(QString kind);
    bool validFor(qint64 generation, const std::optional<QString> &scope) const;
    std::vector<Json> validatedPage(const Json &reply, bool before, qint64 cursor) const;
    void accept(std::vector<Json> records, qint64 total, const QString &kind, bool continueFollowing);
    void computeView();
    void notify();

    ScopeReader _scopeReader;
    PageFetcher _fetcher;
    std::optional<QString> _scope;
    std::optional<QString> _conversationId;
    std::optional<QString> _error;
    qint64 _archiveTotal = 0;
    qint64 _generation = 0;
    qint64 _temporaryKeys = 0;
    bool _loading = false;
    bool _paging = false;
    bool _anchored = false;
    bool _following = true;
    bool _disposed = false;
    QString _lastKind = QStringLiteral("tail");
    std::optional<QString> _pendingRevision;
    bool _refreshWanted = false;
    std::map<qint64, Json> _archive;
    std::vector<Json> _live;
    std::optional<std::vector<Json>> _view;
};

} // namespace quillon
