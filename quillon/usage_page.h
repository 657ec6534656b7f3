#pragma once

#include "json_types.h"
#include "usage_report_model.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QScrollArea;
class QTableView;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class UsageAccounting;

// A reply the page can show: every part it reads present and of its form.
bool usageReportReadable(const Json &reply);

// The "Расход ИИ" icon of the screens' headers; no size while the relay
// does not let this account view usage.
class UsageEntryButton : public QWidget {
    Q_OBJECT
public:
    UsageEntryButton(UsageAccounting *usage, std::function<void(QWidget *page)> push, QWidget *parent = nullptr);

private:
    void redraw();
    QPointer<UsageAccounting> _usage;
    std::function<void(QWidget *)> _push;
    QToolButton *_button = nullptr;
};

// The usage report of every user of the application, as the relay counts it.
class UsagePage : public QWidget {
    Q_OBJECT
public:
    explicit UsagePage(UsageAccounting *usage, QWidget *parent = nullptr);
    ~UsagePage() override;

    // State the page shows, for its screens and tests.
    const QDateTime &start() const { return _start; }
    const QDateTime &end() const { return _end; }
    qint64 offset() const { return _offset; }
    bool loading() const { return _loading; }
    const std::optional<QString> &error() const { return _error; }
    const std::optional<Json> &report() const { return _report; }

    void fetch();

private:
    void edit(const std::function<void()> &change);
    void accessChanged();
    void redraw();
    // The body without what the last redraw put in it, save the two tables.
    QVBoxLayout *clearBody();
    void pick(bool startValue);
    void buildReport(QVBoxLayout *column, QWidget *parent);
    void addLoginDirectory(QVBoxLayout *column);
    void addCodexAccounts(QVBoxLayout *column, QWidget *parent);
    QFrame *summaryCard(const Json &summary, QWidget *parent);
    void addCoverageNotes(const Json &reply, QVBoxLayout *column, QWidget *parent);
    void addRecords(const Json &items, QVBoxLayout *column, QWidget *parent);
    void addPaging(const Json &reply, QVBoxLayout *column, QWidget *parent);
    QDateTime now() const;

    QPointer<UsageAccounting> _usage;
    QDateTime _start;
    QDateTime _end;
    QString _operation = QStringLiteral("all");
    std::optional<qint64> _userId;
    std::optional<QString> _aiAccountId;
    std::vector<Json> _codexAccounts;
    std::vector<Json> _accounts;
    std::optional<Json> _report;
    std::optional<QString> _error;
    std::optional<QString> _identity;
    bool _loading = false;
    qint64 _offset = 0;
    qint64 _generation = 0;
    bool _shown = true;
    QDate _lastRedrawDay;

    QScrollArea *_scroll = nullptr;
    QWidget *_body = nullptr;
    UsageAccountsModel *_accountsModel = nullptr;
    UsageRecordsModel *_recordsModel = nullptr;
    QWidget *_accountsSection = nullptr;
    QTableView *_accountsTable = nullptr;
    QTableView *_recordsTable = nullptr;
};

} // namespace quillon
