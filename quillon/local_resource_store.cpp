/*
 * Keeps the access settings of one device identity in a JSON file and answers read-only folder
 * requests against them. Writers go through settings() and save(): update() edits what it has just
 * read, and addRoot() first checks the folder and stores its resolved path. browse() reads the
 * settings again for each request, so a withdrawn folder is refused from the next one on. Nothing
 * is cached between calls, and refusals leave as exceptions.
 */
#include "local_resource_store.h"

#include "atomic_file.h"
#include "crypto.h"
#include "errors.h"
#include "strict_json.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace quillon {

namespace {

// Limits both the file read and the JSON parse.
constexpr qint64 kMaxSettingsBytes = 1'048'576;

[[noreturn]] void refuse(const char *code) { throw FormatError(QString::fromUtf8(code), QString::fromUtf8(code)); }

// A folder the owner chose that cannot be allowed: a refusal shown as it is.
[[noreturn]] void refuseFolder(const QString &text) { throw FormatError(text, text); }

// Gives an empty string when the path doesn't exist, so comparing the result with a real path also
// fails for a vanished folder.
QString resolved(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

// True when `inner` is `outer` or lies below it; both resolved and absolute.
bool within(const QString &inner, const QString &outer)
{
    if (inner == outer)
        return true;
    // The slash keeps siblings apart: /home/a/docs2 starts with /home/a/docs but not with
    // /home/a/docs/. The root folder already ends in one.
    const QString prefix = outer.endsWith(u'/') ? outer : outer + u'/';
    return inner.startsWith(prefix);
}

std::string utf8(const QString &text) { return text.toStdString(); }

} // namespace

bool accessFlag(const Json &settings, const char *key)
{
    if (!settings.is_object())
        return false;
    const auto found = settings.find(key);
    // A missing key, 1 or "true" all read as false.
    return found != settings.end() && found->is_boolean() && found->get<bool>();
}

LocalResourceStore::LocalResourceStore(QString profileFolder, const QString &networkId, const QString &deviceId)
    : _profile(std::move(profileFolder)), _scope(networkId + u'/' + deviceId)
{
}

QString LocalResourceStore::root() const
{
    return _profile + QStringLiteral("/device-resources/") + resourceHash(_scope.toUtf8());
}

QString LocalResourceStore::config() const { return root() + QStringLiteral("/access.json"); }

Json LocalResourceStore::settings() const
{
    const QFileInfo info(config());
    // Tested before exists(), which follows links: a dangling link would otherwise pass for a
    // missing file and yield the defaults.
    if (info.isSymLink())
        refuse("unsafe_config");
    if (!info.exists()) {
        Json defaults = Json::object();
        defaults["voice_messages"] = false;
        defaults["roots"] = Json::array();
        return defaults;
    }
    const std::optional<QByteArray> bytes = readFileNoLinks(config(), kMaxSettingsBytes, _profile);
    // A file that exists but can't be read is refused, not replaced by defaults, because update()
    // would then save those over the owner's settings.
    if (!bytes)
        refuse("unsafe_config");
    Json parsed = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), kMaxSettingsBytes);
    if (!parsed.is_object())
        throw FormatError(QStringLiteral("access.json is not an object"));
    return parsed;
}

void LocalResourceStore::save(const Json &settings) const
{
    if (!QDir().mkpath(root()))
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось создать папку ресурсов устройства"), root());
    AtomicWriteOptions options;
    options.root = _profile;
    options.siblingSuffix = QStringLiteral(".new");
    writeFileAtomically(config(), QByteArray::fromStdString(settings.dump()), options);
}

Json LocalResourceStore::update(const std::function<void(Json &)> &change) const
{
    // If the read or the edit throws, save() isn't reached and the stored file stays as it was.
    Json current = settings();
    change(current);
    save(current);
    return current;
}

void LocalResourceStore::addRoot(const QString &path) const
{
    const QFileInfo chosen(path);
    // Links are resolved first, so the checks below and the stored path concern the real folder.
    // browse() relies on the stored path being in this form.
    const QString real = chosen.canonicalFilePath();
    if (real.isEmpty() || !QFileInfo(real).isDir())
        refuseFolder(QStringLiteral("Папка не найдена"));
    static const QStringList system = {QStringLiteral("/"), QStringLiteral("/etc"), QStringLiteral("/proc"),
                                       QStringLiteral("/sys"), QStringLiteral("/dev"), QStringLiteral("/run")};
    const QString name = QFileInfo(real).fileName();
    if (name.startsWith(u'.') || system.contains(real))
        refuseFolder(QStringLiteral("Выберите отдельную папку документов"));
    const QString profile = resolved(_profile);
    // Overlap is refused both ways. With the profile in /home/a/app, choosing /home/a would expose
    // it and /home/a/app/x lies inside it. An empty profile path must skip the test: within()
    // would turn it into "/" and match every absolute path.
    if (!profile.isEmpty() && (within(profile, real) || within(real, profile)))
        refuseFolder(QStringLiteral("Выберите папку документов, отдельно от профиля приложения"));
    Json current = settings();
    Json roots = current.contains("roots") && current["roots"].is_array() ? current["roots"] : Json::array();
    if (roots.size() >= std::size_t(kMaxRoots))
        refuseFolder(QStringLiteral("Разрешено до16 папок"));
    // A folder already listed keeps its id and nothing is written. The limit is tested first, so a
    // full list refuses even a repeated folder.
    for (const Json &entry : roots)
        if (entry.is_object() && entry.value("path", Json()) == utf8(real))
            return;
    Json entry = Json::object();
    // The id is what other devices use to name the folder; "file.resources" gives out id and name
    // but not the path.
    entry["id"] = utf8(deviceRandom(18));
    entry["path"] = utf8(real);
    entry["name"] = utf8(name);
    roots.push_back(entry);
    current["roots"] = roots;
    save(current);
}

Json LocalResourceStore::browse(const QString &action, const Json &value) const
{
    const Json current = settings();
    const Json roots = current.contains("roots") && current["roots"].is_array() ? current["roots"] : Json::array();
    if (action == QLatin1String("file.resources")) {
        Json listed = Json::array();
        for (const Json &entry : roots) {
            if (!entry.is_object())
                continue;
            Json item = Json::object();
            item["id"] = entry.value("id", Json());
            item["name"] = entry.value("name", Json());
            listed.push_back(item);
        }
        Json result = Json::object();
        result["roots"] = listed;
        result["read_only"] = true;
        return result;
    }
    if (action != QLatin1String("file.list") || !value.is_object())
        refuse("unsupported_file_action");
    // Unknown keys are refused rather than ignored, so a caller learns that an option had no
    // effect.
    for (const auto &[key, item] : value.items()) {
        (void)item;
        if (key != "resource" && key != "path" && key != "after" && key != "limit")
            refuse("unsupported_file_action");
    }

    const Json *root = nullptr;
    for (const Json &entry : roots)
        if (entry.is_object() && value.contains("resource") && entry.value("id", Json()) == value["resource"]) {
            root = &entry;
            break;
        }
    // An entry without a text path gets the same refusal as an unknown id.
    if (!root || !(*root).value("path", Json()).is_string())
        refuse("local_root_not_granted");

    const Json pathValue = value.value("path", Json(""));
    if (!pathValue.is_string())
        refuse("invalid_relative_path");
    const QString relative = QString::fromStdString(pathValue.get<std::string>());
    if (relative.size() > kMaxPathChars || relative.contains(u'\\') || relative.contains(u':')
        || relative.contains(QChar(u'\0')) || relative.startsWith(u'/'))
        refuse("invalid_relative_path");
    // Empty parts vanish, so "a//b/" means a, then b, and an empty path lists the root itself. The
    // dot test below stops "..", "." and hidden folders alike.
    const QStringList segments = relative.split(u'/', Qt::SkipEmptyParts);
    for (const QString &segment : segments)
        if (segment.startsWith(u'.'))
            refuse("invalid_relative_path");

    const QString base = QString::fromStdString((*root)["path"].get<std::string>());
    // The path was stored resolved, so a difference means that the folder is gone or a link now
    // stands somewhere along it.
    if (resolved(base) != base)
        refuse("root_changed");
    QString folder = base;
    // Each level is checked on its own: for "x/y" first base/x, then base/x/y. A link in the
    // middle is refused even if it leads back inside the root.
    for (const QString &segment : segments) {
        folder += (folder.endsWith(u'/') ? QString() : QStringLiteral("/")) + segment;
        const QFileInfo step(folder);
        if (step.isSymLink() || !step.isDir() || resolved(folder) != folder)
            refuse("directory_link_denied");
    }

    const Json afterValue = value.value("after", Json(""));
    const Json limitValue = value.value("limit", Json(kMaxPage));
    if (!afterValue.is_string() || !limitValue.is_number_integer())
        refuse("invalid_page");
    const qint64 limit = limitValue.get<qint64>();
    if (limit < 1 || limit > kMaxPage)
        refuse("invalid_page");
    const QString after = QString::fromStdString(afterValue.get<std::string>());

    struct Entry {
        QString name;
        bool directory;
        qint64 size;
    };
    std::vector<Entry> page;
    qint64 counted = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        // Entries are counted before any filter, so hidden and skipped ones use up the limit too.
        if (++counted > kMaxFolderEntries)
            throw UserError(QStringLiteral("Каталог слишком большой; выберите более узкую папку"));
        const QFileInfo info = it.fileInfo();
        const QString name = info.fileName();
        // The comparison is strict, so the name passed as "after" isn't repeated. It uses the same
        // order as the sorted page below, which successive pages depend on.
        if (name.startsWith(u'.') || !(after < name) || name.size() > kMaxNameChars)
            continue;
        if (info.isSymLink() || !(info.isDir() || info.isFile()) || resolved(path) != info.absoluteFilePath())
            continue;
        Entry entry{name, info.isDir(), info.size()};
        // Keeps only the limit + 1 smallest names, in order, whatever order the folder delivers.
        // With limit 2 and c, a, d, b the page goes c; a c; a c d; then b enters and d drops out,
        // leaving a b c.
        const auto at = std::lower_bound(page.begin(), page.end(), entry,
                                         [](const Entry &a, const Entry &b) { return a.name < b.name; });
        page.insert(at, std::move(entry));
        if (qint64(page.size()) > limit + 1)
            page.pop_back();
    }

    Json entries = Json::array();
    for (qint64 i = 0; i < std::min<qint64>(limit, qint64(page.size())); ++i) {
        Json item = Json::object();
        item["name"] = utf8(page[std::size_t(i)].name);
        item["directory"] = page[std::size_t(i)].directory;
        item["size"] = page[std::size_t(i)].size;
        entries.push_back(item);
    }
    Json result = Json::object();
    result["entries"] = entries;
    // The extra entry only tells that more follow. In the example above a and b are sent and next
    // is "b", so the following request starts at c; without an extra entry next is null.
    result["next"] = qint64(page.size()) > limit ? Json(utf8(page[std::size_t(limit - 1)].name)) : Json();
    result["read_only"] = true;
    return result;
}

} // namespace quillon
