#pragma once

#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class NetworkLink;

// Read-only browsing of the folders another device allows: the list of its
// roots, then one page of 20 entries at a time inside a root, with a stack
// of the cursors of the pages before the shown one. One request at a time.
class ResourceBrowserModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kPageSize = 20;

    // One resource action on the target device; its result object.
    using Request = std::function<QCoro::Task<Json>(QString action, Json value)>;
    // A fresh DeviceResources over the link for every request.
    static Request linkRequest(NetworkLink &link, QString target);

    explicit ResourceBrowserModel(Request request, QObject *parent = nullptr);
    ~ResourceBrowserModel() override;

    // One page of the current view; ignored while a request runs.
    void load(const QString &after = {});
    // A tap on an item: a root or a folder opens at its first page.
    void open(const Json &item);
    void up();
    void nextPage();
    void previousPage();
    // The page goes: nothing is shown any more.
    void close() { _closed = true; }

    const Json &items() const { return _items; }
    const std::optional<QString> &resource() const { return _resource; }
    const std::optional<QString> &rootName() const { return _rootName; }
    const QString &path() const { return _path; }
    const QString &cursor() const { return _cursor; }
    const std::optional<QString> &next() const { return _next; }
    const QStringList &backStack() const { return _backStack; }
    bool loading() const { return _loading; }
    const std::optional<QString> &error() const { return _error; }

    bool insideRoot() const { return _resource.has_value(); }
    QString heading() const;
    bool canGoUp() const { return !_loading && insideRoot(); }
    bool canRefresh() const { return !_loading; }
    bool canGoBack() const { return !_loading && !_backStack.isEmpty(); }
    bool canGoNext() const { return !_loading && _next.has_value(); }
    bool opens(const Json &item) const;

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> loadRun(QPointer<ResourceBrowserModel> self, Request request, QString key, QString action,
                                 Json value, QString after);
    QString viewKey() const;

    Request _request;
    Json _items = Json::array();
    std::optional<QString> _resource;
    std::optional<QString> _rootName;
    QString _path;
    QString _cursor;
    std::optional<QString> _next;
    QStringList _backStack;
    bool _loading = false;
    std::optional<QString> _error;
    bool _closed = false;
};

// Whether an item is drawn as a folder, and the line under its name.
bool resourceItemIsFolder(const Json &item, bool insideRoot);
QString resourceItemSubtitle(const Json &item, bool insideRoot);
// The item's "name" as text (empty when it has none).
QString resourceItemName(const Json &item);

} // namespace quillon
