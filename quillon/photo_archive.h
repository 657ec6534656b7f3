#pragma once

#include "json_types.h"

#include <QString>

namespace quillon {

// Photos a phone sent to this host: one verified copy per content digest
// under a folder per month of capture, and one record per transfer.
class PhotoArchive {
public:
    explicit PhotoArchive(QString base) : _base(std::move(base)) {}

    // Files a downloaded and checked photo; the record on disk afterwards.
    Json ingest(const QString &file, const Json &transfer) const;
    // The folders of a "/"-separated path under the base, refusing links.
    QString folder(const QString &relative) const;

private:
    QString _base;
};

} // namespace quillon
