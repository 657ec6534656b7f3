/*
 * Reduces a host's view and a list of jobs to one status, then shows it as a compact icon-and-text
 * row. executionStatus picks the kind and text by a fixed precedence: queued, compacting, running,
 * accepted, idle. The widget computes that status once in its constructor and never updates it, so
 * fresh data needs a new widget.
 */
#include "phone_execution_status.h"

#include "home_icons.h"
#include "phone_readiness.h"

#include <QHBoxLayout>
#include <QLabel>

namespace quillon {

namespace {

// An unset `wanted` matches nothing, so without a chosen host or project no job counts.
bool textIs(const Json &map, const char *key, const std::optional<QString> &wanted)
{
    return wanted && map.is_object() && map.contains(key) && map[key].is_string()
           && QString::fromStdString(map[key].get<std::string>()) == *wanted;
}

} // namespace

PhoneExecutionStatus executionStatus(const Json &view, const std::vector<Json> &jobs,
                                     const std::optional<QString> &chosenHost, const std::optional<QString> &projectId)
{
    bool queued = false;
    bool accepted = false;
    for (const Json &job : jobs) {
        if (!textIs(job, "host_id", chosenHost) || !textIs(job, "project_id", projectId))
            continue;
        // A job without a state yields null, which equals neither string. value() needs an object,
        // and textIs has already made sure of that.
        const Json state = job.value("state", Json());
        queued = queued || state == "queued";
        accepted = accepted || state == "accepted";
    }
    // Queued wins over whatever the view reports: one queued and one accepted job on a busy host
    // still give "queued".
    if (queued)
        return {QStringLiteral("queued"), QStringLiteral("Поручение в очереди на ПК")};
    if (jsonTrue(view, "context_compacting"))
        return {QStringLiteral("compacting"), QStringLiteral("Codex сжимает рабочий контекст")};
    const Json phase = view.is_object() ? view.value("phase", Json()) : Json();
    // Being busy without a phase text is not enough for "running"; it falls through to "accepted"
    // or "idle".
    if (jsonTrue(view, "busy") && phase.is_string() && !phase.get<std::string>().empty())
        return {QStringLiteral("running"), QString::fromStdString(phase.get<std::string>())};
    if (accepted)
        return {QStringLiteral("accepted"), QStringLiteral("ПК принял поручение")};
    return {QStringLiteral("idle"), QString()};
}

PhoneExecutionStatusLine::PhoneExecutionStatusLine(const Json &view, const std::vector<Json> &jobs,
                                                   const std::optional<QString> &chosenHost,
                                                   const std::optional<QString> &projectId, QWidget *parent)
    : QWidget(parent), _status(executionStatus(view, jobs, chosenHost, projectId))
{
    setObjectName(QStringLiteral("phoneExecutionStatus"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // Idle carries an empty text, and that text, not the kind, decides whether the row hides
    // itself and skips building its labels.
    if (_status.text.isEmpty()) {
        setVisible(false);
        return;
    }
    const QString icon = _status.kind == QLatin1String("compacting") ? QStringLiteral("collapse")
                         : _status.kind == QLatin1String("queued")   ? QStringLiteral("clock")
                                                                      : QStringLiteral("dots");
    auto *mark = new QLabel(this);
    mark->setPixmap(homeIcon(icon, palette().color(QPalette::WindowText), 16).pixmap(16, 16));
    row->addWidget(mark);
    auto *text = new QLabel(_status.text, this);
    text->setObjectName(QStringLiteral("phoneExecutionText"));
    text->setWordWrap(true);
    QFont small = text->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    text->setFont(small);
    // Caps the label at two lines: a line spacing of 15 gives 15 * 2 + 2 = 32 pixels, and longer
    // wrapped text is cut off.
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
    row->addWidget(text, 1);
}

} // namespace quillon
