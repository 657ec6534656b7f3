#pragma once

// The records as large as an upload may make that a sync reads past: the
// second of three records down, the failure the pass ends with (none where
// it travels) and the cursor it stops at.

#include "memory_rig.h"

#include "json_metatype.h"

#include <QTest>

namespace zelvora::test {

inline void largeRecordRows()
{
    QTest::addColumn<quillon::Json>("second");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<qint64>("cursor");
    const auto padded = [](const std::string &text) {
        return eventPacket("dev-2", "big-2", quillon::Json{{"kind", "fact"}, {"text", text}});
    };
    QTest::newRow("largest that travels")
        << padded(std::string(longestTravellingText(padded), 'x')) << QString() << qint64(3);
    QTest::newRow("a page carries it, no runtime takes it")
        << paddedMemoryPacket("dev-2", "big-2", 400'000) << QStringLiteral("Запрос слишком большой") << qint64(0);
    QTest::newRow("at the packet cap, no page carries it")
        << paddedMemoryPacket("dev-2", "big-2", quillon::kMemoryPacketMaxChars)
        << QStringLiteral("Изменился курсор памяти") << qint64(1);
    QTest::newRow("fewer characters than the cap, more bytes than a page")
        << oversizedMemoryPacket("dev-2", "big-2") << QStringLiteral("Изменился курсор памяти") << qint64(1);
}

} // namespace zelvora::test
