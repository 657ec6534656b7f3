#include "desktop_onboarding.h"

#include "atomic_file.h"
#include "errors.h"
#include "json_types.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace quillon {

namespace {

constexpr std::size_t kMaxStartupBytes = 64 * 1024;

bool existsAtAll(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool profileHoldsFiles(const QString &profile)
{
    for (const char *name : {"environment.json", "network-session.json", "node-turn.json"}) {
        if (existsAtAll(profile + QLatin1Char('/') + QLatin1String(name)))
            return true;
    }
    return false;
}

bool isBoolean(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean();
}

} // namespace

QCoro::Task<std::optional<DesktopStartupChoice>> DesktopStartupStore::read() const
{
    const QString file = path();
    if (QFileInfo(file).isSymLink())
        throw UserError(QStringLiteral("Настройки запуска являются ссылкой. Исходные данные сохранены."));
    if (!existsAtAll(file)) {
        if (profileHoldsFiles(_dataFolder + QStringLiteral("/studio")))
            co_return DesktopStartupChoice{false, true, false, false};
        if (profileHoldsFiles(_dataFolder + QStringLiteral("/control")))
            co_return DesktopStartupChoice{true, true, false, false};
        co_return std::nullopt;
    }
    const std::optional<QByteArray> bytes = readFileNoLinks(file, kMaxStartupBytes);
    if (!bytes)
        co_return std::nullopt;
    const Json stored = parseStrictJson(std::string_view(bytes->constData(), bytes->size()), kMaxStartupBytes);
    const QString damaged = QStringLiteral("Настройки запуска повреждены. Профиль не сброшен.");
    if (!stored.is_object())
        throw UserError(damaged);
    const auto schema = stored.find("schema");
    const auto language = stored.find("language");
    const auto mode = stored.find("mode");
    const bool valid = schema != stored.end() && schema->is_number_integer() && schema->get<qint64>() == 1
                       && language != stored.end() && language->is_string() && language->get<std::string>() == "ru"
                       && mode != stored.end() && mode->is_string()
                       && (mode->get<std::string>() == "assistant" || mode->get<std::string>() == "control")
                       && isBoolean(stored, "activation_complete") && isBoolean(stored, "full_access")
                       && (!stored.contains("native_bootstrap_required")
                           || isBoolean(stored, "native_bootstrap_required"));
    if (!valid)
        throw UserError(damaged);
    DesktopStartupChoice choice;
    choice.control = mode->get<std::string>() == "control";
    choice.activationComplete = stored["activation_complete"].get<bool>();
    choice.fullAccess = stored["full_access"].get<bool>();
    choice.nativeBootstrapRequired =
        stored.contains("native_bootstrap_required") && stored["native_bootstrap_required"].get<bool>();
    co_return choice;
}

QCoro::Task<> DesktopStartupStore::save(DesktopStartupChoice choice) const
{
    if (!QDir().mkpath(_dataFolder))
        throw UserError(_dataFolder + QStringLiteral(": папка не создана"));
    const QString file = path();
    if (QFileInfo(file).isSymLink())
        throw UserError(QStringLiteral("Небезопасный файл настроек запуска"));
    // A left-over sibling is never removed by the app: it may be an
    // interrupted save worth a look.
    if (existsAtAll(file + QStringLiteral(".new")))
        throw UserError(QStringLiteral("Незавершённое сохранение настроек. Профиль не изменён."));
    Json stored = Json::object();
    stored["schema"] = 1;
    stored["language"] = "ru";
    stored["mode"] = choice.control ? "control" : "assistant";
    stored["activation_complete"] = choice.activationComplete;
    stored["full_access"] = choice.fullAccess;
    stored["native_bootstrap_required"] = choice.nativeBootstrapRequired;
    AtomicWriteOptions options;
    options.siblingSuffix = QStringLiteral(".new");
    options.exclusiveSibling = true;
    writeFileAtomically(file, QByteArray::fromStdString(stored.dump()), options);
    co_return;
}

QCoro::Task<> DesktopStartupStore::initializePermissions(QString profileFolder, DesktopStartupChoice choice) const
{
    const QString file = profileFolder + QStringLiteral("/desktop-input.json");
    if (existsAtAll(file))
        co_return;
    Json input = Json::object();
    input["full_access"] = choice.fullAccess;
    writeFileAtomically(file, QByteArray::fromStdString(input.dump()));
}

} // namespace quillon
