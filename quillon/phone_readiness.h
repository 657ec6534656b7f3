#pragma once

#include "json_types.h"

#include <QString>

#include <optional>

namespace quillon {

// Whether the console may send to the selected host now, and if not, why.
struct PhoneReadiness {
    QString state;
    QString title;
    QString detail;
    bool canSend = false;
};

PhoneReadiness phoneReadiness(bool uploading, bool selectionMatches, bool controlPending, bool sending,
                              bool hasRefreshProblem, bool trusted, const Json &view);

// Why the console's chat list cannot switch now, or none when it can.
struct PhoneSwitchFacts {
    bool hostChosen = false;
    bool sending = false;
    bool uploading = false;
    bool controlPending = false;
};
std::optional<QString> phoneSwitchingBlocked(const PhoneSwitchFacts &facts, const Json &view);

// True when the map holds the key with exactly the boolean true.
bool jsonTrue(const Json &map, const char *key);

} // namespace quillon
