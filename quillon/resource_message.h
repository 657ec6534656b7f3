#pragma once

#include <QString>

#include <exception>

namespace quillon {

// The owner's text for a failure of a resource action or of the resource
// screens: the host's own channel message, the update notice for a channel
// the host does not serve, the time-out notice, else the text of a format
// error (or the general connection notice) turned into its sentence by the
// first refusal code found anywhere inside it.
QString resourceMessage(std::exception_ptr failure);
// The same for the failure being handled in a catch block.
QString currentResourceMessage();

// The code table on its own: the sentence of the first code inside `text`,
// else `text` unchanged.
QString resourceCodeText(const QString &text);

} // namespace quillon
