// The controller's project preview server.
#include "workspace.h"

#include "errors.h"
#include "preview_server.h"

#include <QFileInfo>
#include <QPointer>

namespace quillon {

namespace {
const QString kPortBusy = QStringLiteral(
    "Адрес проекта занят. Закройте другую копию Зельворы и повторите. Адрес не меняем, чтобы сохранить доступ к данным браузера.");
}

std::optional<QString> BrennikController::previewUrl() const
{
    if (!_preview)
        return std::nullopt;
    return QStringLiteral("http://127.0.0.1:%1%2").arg(_preview->port()).arg(_preview->prefix());
}

void BrennikController::closePreview()
{
    if (_preview) {
        _preview->close();
        _preview.reset();
    }
}

QCoro::Task<QString> BrennikController::startPreview()
{
    if (!project())
        throw UserError(QStringLiteral("Сначала создайте проект"));
    if (!QFileInfo(*projectDirectory() + QStringLiteral("/index.html")).isFile())
        throw UserError(QStringLiteral("В проекте ещё нет index.html. Попросите Codex создать веб-приложение."));
    if (!_preview) {
        const std::optional<qint64> stored = project()->previewPort;
        if (stored && (*stored < 1 || *stored > 65535))
            throw UserError(kPortBusy);
        QPointer<BrennikController> self(this);
        auto server = std::make_unique<PreviewServer>(
            [self]() -> std::optional<QString> { return self ? self->projectDirectory() : std::nullopt; }, _clock);
        if (!server->listen(stored ? quint16(*stored) : quint16(0)))
            throw UserError(kPortBusy);
        mutableProject()->previewPort = server->port();
        _preview = std::move(server);
        co_await save();
    }
    notifyListeners();
    co_return *previewUrl();
}

} // namespace quillon
