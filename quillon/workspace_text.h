#pragma once

#include "json_types.h"

#include <QString>
#include <QStringList>

namespace quillon {

struct BrennikProject;

// The owner's own text of a prompt the app sent with context blocks after it.
QString visibleProviderUserText(const BrennikProject &project, const QString &text, const Json &previous);

// What the owner wrote, from the text of an engine user item: the visible
// text above, cut before the learning conditions the app appended, with the
// attachment listing shown as the chat showed it when it was sent.
QString ownerPromptText(const BrennikProject &project, const QString &text, const Json &previous);

// The "reasoningEffort" texts of a model entry's "supportedReasoningEfforts".
QStringList modelEfforts(const Json &model);

} // namespace quillon
