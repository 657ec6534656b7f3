#include "file_exchange.h"
#include "strict_json.h"


namespace quillon {

bool safeTransferName(const QString &name)
{
    if (name.isEmpty() || name.size() > 180)
        return false;
    if (name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar ch : name) {
        const char16_t u = ch.unicode();
        if (u == u'\\' || u == u'/' || u <= 0x1F || u == 0x7F)
            return false;
        if (u == u'<' || u == u'>' || u == u':' || u == u'"' || u == u'|' || u == u'?' || u == u'*')
            return false;
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    static const TextPattern device(QStringLiteral("(CON|PRN|AUX|NUL|COM[1-9\u00B9\u00B2\u00B3]|LPT[1-9\u00B9\u00B2\u00B3])"));
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (!stem.isEmpty() && stem.back().isSpace())
        stem.chop(1);
    return !device.matches(stem.toUpper());
}

} // namespace quillon
