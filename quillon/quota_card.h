#pragma once

#include "json_types.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

namespace quillon {

// The length of a usage window: "5 ч.", "1.5 ч.", "7 дн.", "45 мин.";
// "Окно" when the engine gave no number.
QString quotaWindow(const Json &minutes);
// A moment as the card writes it: local "yyyy-MM-dd HH:mm:ss.zzz".
QString quotaMoment(qint64 unixMillis);
// A reading more than two whole minutes old is stale.
bool quotaReadingStale(qint64 checkedMillis, qint64 nowMillis);

// "Остаток лимитов Codex": the engine's rate-limit record, rebuilt from the
// record it is given; with a refresh action, the button that runs it.
class QuotaCard : public QFrame {
    Q_OBJECT
public:
    // `engineConnected`: the card below it says Codex is connected, so an
    // empty record is not told as a missing connection. `keySignIn`: the
    // engine signed in with an API key, for which it reports no limits, so
    // while the record holds none the card says only that.
    QuotaCard(const Json &quota, std::function<void()> onRefresh, qint64 nowMillis, QWidget *parent = nullptr,
              bool engineConnected = false, bool keySignIn = false);
    static const QString kNotConnected;
    static const QString kNotReported;
    static const QString kKeySignIn;
};

} // namespace quillon
