#include "test_support.h"

#include "device_resources.h"
#include "network.h"
#include "errors.h"
#include "relay_client.h"
#include "resource_message.h"

#include "desktop_host/channels.h"

#include <QTest>

#include <functional>

using desktop_host::ChannelException;
using desktop_host::ChannelResult;

namespace {

using Make = std::function<std::exception_ptr()>;

template <typename E, typename... A>
Make failing(A... args)
{
    return [=] { return std::make_exception_ptr(E(args...)); };
}

Make channelError(const QString &message)
{
    return [=] {
        return std::make_exception_ptr(
            ChannelException(ChannelResult::failure({QStringLiteral("settings"), message, {}})));
    };
}

const QString kGeneral = QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством.");
const QString kVoiceOff =
    QStringLiteral("На этом компьютере выключен приём голоса. Включите его в разделе «Файлы → Доступ к этому компьютеру».");

} // namespace

Q_DECLARE_METATYPE(Make)

class ResourceMessageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<Make>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("host message kept, codes untranslated")
            << channelError(QStringLiteral("root_changed: нет доступа")) << QStringLiteral("root_changed: нет доступа");
        QTest::newRow("host error without message")
            << channelError(QString()) << QStringLiteral("ОС не выполнила запрос. Проверьте разрешения приложения.");
        QTest::newRow("no handler for the channel")
            << Make([] { return std::make_exception_ptr(ChannelException(ChannelResult::notImplemented())); })
            << QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой.");
        QTest::newRow("time-out")
            << failing<quillon::RelayTransportError>(quillon::RelayTransportError::Kind::Timeout, QStringLiteral("read"))
            << QStringLiteral("Устройство не подтвердило действие вовремя. Проверьте состояние перед повтором.");
        QTest::newRow("connection refused")
            << failing<quillon::RelayTransportError>(quillon::RelayTransportError::Kind::Socket, QStringLiteral("refused"))
            << kGeneral;
        QTest::newRow("relay failure 404") << failing<quillon::RelayFailure>(404, QStringLiteral("Не найдено")) << kGeneral;
        QTest::newRow("relay failure with a code in its detail")
            << failing<quillon::RelayFailure>(500, QStringLiteral("voice_messages_not_granted")) << kGeneral;
        QTest::newRow("code after a prefix")
            << failing<quillon::FormatError>(QStringLiteral("d"), QStringLiteral("Отказ: voice_messages_not_granted!"))
            << kVoiceOff;
        QTest::newRow("refusal of the target")
            << failing<quillon::ResourceActionFailure>(QStringLiteral("Устройство отказало: root_changed"), false)
            << QStringLiteral("Папка изменилась или диск отключён. Повторно выберите её на компьютере.");
        QTest::newRow("table order decides")
            << failing<quillon::FormatError>(QStringLiteral("d"), QStringLiteral("voice_hash_mismatch peer_not_enrolled"))
            << QStringLiteral("Устройства ещё не связаны защищённым кодом. Выполните первую привязку на принимающем компьютере.");
        QTest::newRow("last code of the table")
            << failing<quillon::FormatError>(QStringLiteral("voice_hash_mismatch"), QStringLiteral("voice_hash_mismatch"))
            << QStringLiteral("Запись повреждена. Воспроизведение не начато.");
        QTest::newRow("format error without a code")
            << failing<quillon::FormatError>(QStringLiteral("d"), QStringLiteral("Запись пуста. Проверьте доступ к микрофону."))
            << QStringLiteral("Запись пуста. Проверьте доступ к микрофону.");
        QTest::newRow("uncertain outcome")
            << failing<quillon::ResourceActionFailure>(QStringLiteral("Результат неизвестен. Автоматического повтора нет."), true)
            << QStringLiteral("Результат неизвестен. Автоматического повтора нет.");
        QTest::newRow("other user error") << failing<quillon::UserError>(QStringLiteral("Запись не найдена")) << kGeneral;
        QTest::newRow("anything else") << failing<std::runtime_error>("boom") << kGeneral;
    }
    void texts()
    {
        QFETCH(Make, failure);
        QFETCH(QString, text);
        QCOMPARE(quillon::resourceMessage(failure()), text);
    }

    void currentFailure()
    {
        try {
            throw quillon::FormatError(QStringLiteral("local_root_not_granted"), QStringLiteral("local_root_not_granted"));
        } catch (...) {
            QCOMPARE(quillon::currentResourceMessage(),
                     QStringLiteral("Папка не открыта для сети. Разрешите её на самом компьютере."));
        }
    }
};

ZELVORA_TEST(ResourceMessageTest)
#include "resource_message_test.moc"
