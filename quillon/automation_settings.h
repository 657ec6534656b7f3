#pragma once

// The owner's page for timed assignments: the jobs, the add dialog and the
// run journal of the controller's scheduler.

#include "json_types.h"

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace quillon {

class BrennikController;
struct ScheduledJob;

// Label of a run status as the journal and a job's state show it.
QString automationStatusLabel(const QString &status);
// Local time "2026-03-01 09:05"; none for a text that is not a time.
std::optional<QString> automationLocalTime(const QString &isoText);
// The state line of a job from its newest run.
QString automationJobState(const ScheduledJob &job, const std::vector<Json> &runsNewestFirst);
// A failure's text for the page (kindOnFormat false: a format failure shows
// its message alone) or the dialog (always with its kind).
QString automationFailureText(std::exception_ptr failure, bool kindOnFormat);

// The tile that opens the page.
class AutomationSettingsLink : public QWidget {
    Q_OBJECT
public:
    explicit AutomationSettingsLink(BrennikController &controller, QWidget *parent = nullptr);

Q_SIGNALS:
    // The host pushes the page on its navigation stack.
    void openRequested(QWidget *page);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    BrennikController &_controller;
};

class AutomationJobDialog : public QDialog {
    Q_OBJECT
public:
    AutomationJobDialog(BrennikController &controller, QString projectId, QString threadId, QWidget *parent = nullptr);
    void create();
    const std::optional<QString> &error() const { return _error; }

private:
    BrennikController &_controller;
    QString _projectId;
    QString _threadId;
    QLineEdit *_title;
    QPlainTextEdit *_prompt;
    QDateTimeEdit *_firstRun;
    QComboBox *_repeat;
    QLabel *_errorLabel;
    std::optional<QString> _error;
};

class AutomationSettings : public QWidget {
    Q_OBJECT
public:
    explicit AutomationSettings(BrennikController &controller, QWidget *parent = nullptr);
    const std::optional<QString> &pageError() const { return _error; }
    AutomationJobDialog *addDialog() const { return _dialog; }

private:
    void rebuild();
    void perform(const std::function<void()> &action);
    void addJob();
    void acknowledge(const QString &runId);
    void showPrompt(const ScheduledJob &job);

    BrennikController &_controller;
    QVBoxLayout *_list;
    std::optional<QString> _error;
    QPointer<AutomationJobDialog> _dialog;
};

} // namespace quillon
