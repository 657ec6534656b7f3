/*
 * Turns an exception into a sentence for the owner. resourceMessage() rethrows it to sort it by
 * type; texts that may carry a refusal code then go through resourceCodeText(), which looks them
 * up in one ordered table. Channel messages skip that table.
 */
#include "resource_message.h"

#include "errors.h"
#include "relay_client.h"

#include "desktop_host/channels.h"

#include <array>
#include <utility>

namespace quillon {

namespace {

// In this order: the first code that occurs in a text decides.
const std::array<std::pair<const char *, const char *>, 10> kCodeTexts = {{
    {"peer_not_enrolled",
     "Устройства ещё не связаны защищённым кодом. Выполните первую привязку на принимающем компьютере."},
    {"peer_key_not_locally_proven", "Ключ устройства ещё не подтверждён. Завершите защищённую привязку."},
    {"desktop_peer_denied", "Доступ к этому устройству не подтверждён или отозван."},
    {"voice_messages_not_granted",
     "На этом компьютере выключен приём голоса. Включите его в разделе «Файлы → Доступ к этому компьютеру»."},
    {"voice_grant_revoked", "Приём голоса отключён на компьютере."},
    {"local_root_not_granted", "Папка не открыта для сети. Разрешите её на самом компьютере."},
    {"local_file_permission_denied", "На компьютере выключено чтение файлов. Включите его во вкладке «Файлы»."},
    {"directory_link_denied", "Переход по ссылкам запрещён. Откройте для сети исходную папку."},
    {"root_changed", "Папка изменилась или диск отключён. Повторно выберите её на компьютере."},
    {"voice_hash_mismatch", "Запись повреждена. Воспроизведение не начато."},
}};

} // namespace

QString resourceCodeText(const QString &text)
{
    // The table's order decides, not the place in the text: "root_changed, voice_grant_revoked"
    // gives the sentence for voice_grant_revoked, which stands earlier in the table.
    for (const auto &[code, sentence] : kCodeTexts)
        if (text.contains(QLatin1String(code)))
            return QString::fromUtf8(sentence);
    return text;
}

QString resourceMessage(std::exception_ptr failure)
{
    // `failure` must hold an exception, since std::rethrow_exception does not accept a null
    // pointer.
    try {
        std::rethrow_exception(failure);
    } catch (const desktop_host::ChannelException &e) {
        if (e.isNotImplemented())
            return QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой.");
        if (e.message().isEmpty())
            return QStringLiteral("ОС не выполнила запрос. Проверьте разрешения приложения.");
        return e.message();
    } catch (const RelayTransportError &e) {
        // Other kinds of relay error leave this handler without returning and reach the general
        // notice at the end, as do unknown exceptions.
        if (e.kind() == RelayTransportError::Kind::Timeout)
            return QStringLiteral("Устройство не подтвердило действие вовремя. Проверьте состояние перед повтором.");
    } catch (const FormatError &e) {
        return resourceCodeText(e.text());
    } catch (...) {
    }
    // This notice contains none of the codes, so the lookup returns it unchanged.
    return resourceCodeText(QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
}

// Meant for a catch block: elsewhere std::current_exception() is null, which resourceMessage()
// cannot take.
QString currentResourceMessage() { return resourceMessage(std::current_exception()); }

} // namespace quillon
