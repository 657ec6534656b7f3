#pragma once

#include "json_types.h"

#include <QString>

namespace quillon {

// How one device record of the relay's list is shown.
bool isKnownDevice(const Json &record);
bool isArchivedDevice(const Json &record);
QString deviceCode(const Json &record);
QString devicePlatform(const Json &record);
// The presence line; nowMs is the wall clock in Unix milliseconds.
QString devicePresence(const Json &record, qint64 nowMs);
// True when the card is drawn in the accent colour.
bool devicePresenceActive(const Json &record);
// "phone", "tablet", "laptop", "desktop", "computer" or "device".
QString deviceIcon(const Json &record);
bool deviceIsShared(const Json &record);
bool deviceBlocked(const Json &record);
bool deviceForgotten(const Json &record);

// The confirmation of one lifecycle action: its title and text.
struct LifecycleWording {
    QString title;
    QString text;
};
LifecycleWording lifecycleWording(const QString &action);

// The button of the middle lifecycle action in a device's details:
// "unblock", "restore" or "block".
QString middleLifecycleAction(const Json &record);

// The body of this device's settings request; the name is trimmed.
Json deviceSettingsBody(const QString &name, const QString &usage, const QString &form);
// The type a settings dialog starts with: the record's form when it is one of
// the four, else "desktop".
QString initialDeviceForm(const Json &record);

} // namespace quillon
