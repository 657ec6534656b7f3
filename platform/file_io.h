#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Writes every byte to the descriptor, through interrupted and short writes.
bool writeAll(int fd, const QByteArray &bytes);

// Makes a rename or link inside the folder durable; a folder that cannot be
// opened is left as it is.
void syncFolder(const QString &folder);

} // namespace platform
