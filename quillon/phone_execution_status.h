#pragma once

#include "json_types.h"

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

namespace quillon {

// One line about the work on the selected host and folder.
struct PhoneExecutionStatus {
    QString kind; // "queued", "compacting", "running", "accepted" or "idle"
    QString text;
};

PhoneExecutionStatus executionStatus(const Json &view, const std::vector<Json> &jobs,
                                     const std::optional<QString> &chosenHost, const std::optional<QString> &projectId);

// Nothing for an idle status; else an icon by kind and the text, two lines at most.
class PhoneExecutionStatusLine : public QWidget {
    Q_OBJECT
public:
    PhoneExecutionStatusLine(const Json &view, const std::vector<Json> &jobs, const std::optional<QString> &chosenHost,
                             const std::optional<QString> &projectId, QWidget *parent = nullptr);
    const PhoneExecutionStatus &status() const { return _status; }

private:
    PhoneExecutionStatus _status;
};

} // namespace quillon
