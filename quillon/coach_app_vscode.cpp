/*
 * Shows the history of a VS Code chat as a pushed page, waits until that page is destroyed and
 * reports whether the chat was continued from it.
 */
#include "coach_app.h"

#include "async.h"
#include "errors.h"
#include "network.h"
#include "vscode_history_reader.h"
#include "workspace.h"

#include <QPointer>

#include <memory>

namespace quillon {

QCoro::Task<bool> CoachHome::readVscodeChat(Json row, std::function<QCoro::Task<bool>(Json)> continueChat)
{
    QPointer<NetworkLink> link = _network;
    if (!link)
        throw UserError(QStringLiteral("Связь с сетью ещё не готова"));
    // The link is tested again at each read, since it may go while the page stays open.
    auto open = [link](Json entry) -> QCoro::Task<VscodeHistorySource> {
        if (!link)
            throw UserError(QStringLiteral("Изменился аккаунт"));
        co_return co_await link->vscodeHistory(std::move(entry));
    };
    auto *reader = new VscodeHistoryReader(std::move(row), open, std::move(continueChat), _controller.clock());
    // Shared because it is read after the reader is gone; it stays false if finished was not
    // emitted.
    auto continued = std::make_shared<bool>(false);
    connect(reader, &VscodeHistoryReader::finished, reader, [continued](bool result) { *continued = result; });
    pushPage(reader);
    // Done when the page goes: by "Назад" or after a continue.
    SignalWait gone(reader, &QObject::destroyed);
    co_await gone;
    co_return *continued;
}

} // namespace quillon
