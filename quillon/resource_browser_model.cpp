/*
 * Keeps the browsing position, which is a root, a path and a stack of page cursors, and turns each
 * move into one request. A move changes the position and calls load(), which raises the loading
 * flag, emits changed() and starts the detached loadRun(). That coroutine stores the page or the
 * error, lowers the flag and emits changed() again. Moves check that nothing is loading before
 * they touch the position, because load() silently ignores a call made meanwhile and the position
 * would then no longer match the items.
 */
#include "resource_browser_model.h"

#include "async.h"
#include "device_resources.h"
#include "network.h"
#include "resource_message.h"

namespace quillon {

namespace {

// A value that is not an object, a missing key and a non-string value all give an empty string, so
// an odd reply does not throw here.
QString textAt(const Json &object, const char *key)
{
    if (!object.is_object())
        return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it suspends. An exception thrown here reaches the caller at its co_await, which
// loadRun() turns into the error text.
QCoro::Task<Json> requestThrough(QPointer<NetworkLink> link, QString target, QString action, Json value)
{
    if (!link)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    // Lives in the frame until the awaited request has finished.
    DeviceResources resources(*link);
    QCoro::Task<Json> asking = resources.request(std::move(target), std::move(action), std::move(value));
    co_return co_await std::move(asking);
}

} // namespace

QString resourceItemName(const Json &item) { return textAt(item, "name"); }

bool resourceItemIsFolder(const Json &item, bool insideRoot)
{
    if (!insideRoot)
        return true;
    // Only a real boolean true counts; a missing key, the number 1 or the text "true" makes the
    // item a file.
    return item.is_object() && item.value("directory", Json()) == Json(true);
}

QString resourceItemSubtitle(const Json &item, bool insideRoot)
{
    if (!insideRoot)
        return {};
    if (resourceItemIsFolder(item, true))
        return QStringLiteral("Папка");
    // A size that is missing or not an integer is shown as 0, so 12 gives "12 байт" and 12.5 gives
    // "0 байт".
    const Json size = item.is_object() ? item.value("size", Json()) : Json();
    const qint64 bytes = size.is_number_integer() ? size.get<qint64>() : 0;
    return QString::number(bytes) + QStringLiteral(" байт");
}

ResourceBrowserModel::Request ResourceBrowserModel::linkRequest(NetworkLink &link, QString target)
{
    QPointer<NetworkLink> held(&link);
    return [held, target](QString action, Json value) {
        return requestThrough(held, target, std::move(action), std::move(value));
    };
}

ResourceBrowserModel::ResourceBrowserModel(Request request, QObject *parent)
    : QObject(parent), _request(std::move(request))
{
}

ResourceBrowserModel::~ResourceBrowserModel() { close(); }

QString ResourceBrowserModel::heading() const
{
    if (!insideRoot())
        return QStringLiteral("Разрешённые папки");
    // A root named "Docs" reads "Docs/" at its top and "Docs/a/b" at path "a/b".
    return _rootName.value_or(QString()) + u'/' + _path;
}

bool ResourceBrowserModel::opens(const Json &item) const
{
    return !_loading && item.is_object() && resourceItemIsFolder(item, insideRoot());
}

QString ResourceBrowserModel::viewKey() const
{
    // The "r:" prefix keeps a root whose id is "-" ("r:-/") apart from the list of roots ("-/").
    // The page cursor is not part of the key.
    return (_resource ? QStringLiteral("r:") + *_resource : QStringLiteral("-")) + u'/' + _path;
}

void ResourceBrowserModel::load(const QString &after)
{
    if (_loading || _closed)
        return;
    _loading = true;
    Q_EMIT changed();
    QString action;
    Json value = Json::object();
    if (!_resource) {
        action = QStringLiteral("file.resources");
    } else {
        action = QStringLiteral("file.list");
        value["resource"] = _resource->toStdString();
        value["path"] = _path.toStdString();
        value["limit"] = kPageSize;
        value["after"] = after.toStdString();
    }
    // The coroutine gets its own copy of the request function and the key of the view as it is
    // now, to compare when the reply arrives.
    runDetached(loadRun(QPointer<ResourceBrowserModel>(this), _request, viewKey(), action, value, after));
}

// Static, with a guarded pointer, because the model may be destroyed while the reply is awaited;
// each use of self after that is checked first.
QCoro::Task<> ResourceBrowserModel::loadRun(QPointer<ResourceBrowserModel> self, Request request, QString key,
                                            QString action, Json value, QString after)
{
    try {
        QCoro::Task<Json> asking = request(action, std::move(value));
        const Json result = co_await std::move(asking);
        // A page for a view the owner has left is dropped.
        if (self && !self->_closed && self->viewKey() == key) {
            const char *listKey = self->_resource ? "entries" : "roots";
            Json items = Json::array();
            if (result.is_object() && result.contains(listKey) && result[listKey].is_array())
                for (const Json &item : result[listKey])
                    if (item.is_object())
                        items.push_back(item);
            self->_cursor = after;
            self->_items = std::move(items);
            // A missing or non-string "next" marks the last page and disables nextPage().
            const Json next = result.is_object() ? result.value("next", Json()) : Json();
            self->_next = next.is_string() ? std::optional<QString>(QString::fromStdString(next.get<std::string>()))
                                           : std::nullopt;
            self->_error.reset();
        }
    } catch (...) {
        if (self && !self->_closed)
            self->_error = currentResourceMessage();
    }
    // Reached after a stored page, a dropped one and a failure alike; otherwise the flag would
    // stay up and block each later load.
    if (self && !self->_closed) {
        self->_loading = false;
        Q_EMIT self->changed();
    }
}

void ResourceBrowserModel::open(const Json &item)
{
    if (!opens(item))
        return;
    if (!_resource) {
        _resource = textAt(item, "id");
        _rootName = textAt(item, "name");
        _path.clear();
    } else {
        const QString name = textAt(item, "name");
        // Inside a root the path grows by name and never starts with a slash: "a" opened at the
        // top gives "a", then "b" gives "a/b".
        _path = _path.isEmpty() ? name : _path + u'/' + name;
    }
    // The stacked cursors belong to the folder being left and mean nothing in the new one.
    _backStack.clear();
    load();
}

void ResourceBrowserModel::up()
{
    if (!canGoUp())
        return;
    // Goes from "a/b" to "a", then to the root's top, and only from there back to the list of
    // roots.
    if (!_path.isEmpty()) {
        const qsizetype slash = _path.lastIndexOf(u'/');
        _path = slash < 0 ? QString() : _path.left(slash);
    } else {
        _resource.reset();
        _rootName.reset();
    }
    _backStack.clear();
    load();
}

void ResourceBrowserModel::nextPage()
{
    if (!canGoNext())
        return;
    // The first page has an empty cursor. After moving on to "c1" and then "c2" the stack holds ""
    // and "c1", and previousPage() takes "c1".
    _backStack.push_back(_cursor);
    load(*_next);
}

void ResourceBrowserModel::previousPage()
{
    if (!canGoBack())
        return;
    const QString cursor = _backStack.takeLast();
    load(cursor);
}

} // namespace quillon
