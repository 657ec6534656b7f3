#pragma once

// The text the owner confirms for a proposal of the advanced page: a mail to
// send, an event to create, or a change at the service.

#include "json_types.h"

#include <QString>

namespace quillon {

// The preview reply of the host as readable Russian text. Members of an
// unexpected kind are written in their plain form, never refused.
QString advancedPreview(const Json &preview);

// What a change at the service is called, by its operation's name.
QString managedOperationTitle(const QString &operation);

} // namespace quillon
