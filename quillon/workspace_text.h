#pragma once

#include "json_types.h"

#include <QString>
#include <QStringList>

namespace quillon {

struct BrennikProject;

// The owner's own text of a prompt the app sent with context blocks after it.
QString visibleProviderUserText(const BrennikProject &project, const QString &text, const Json &previous);

// The "reasoningEffort" texts of a model entry's "supportedReasoningEfforts".
QStringList modelEfforts(const Json &model);

} // namespace quillon
