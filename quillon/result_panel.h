#pragma once

// The project-details pane of the home screen: whether the chat's folder
// holds something to open, ready-made requests, the learning step, the
// project's files with a viewer and what the engine did in the task.

#include "json_types.h"

#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <vector>

class QDialog;
class QFrame;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class CoachHome;

struct QuickAction {
    QString icon;
    QString label;
    QString request;
    bool review = false;
};
// The three ready-made requests in panel order.
const std::vector<QuickAction> &quickActions();

// A page of the project's top folder to open in the browser.
bool hasWebResult(const QStringList &files);
// Title and details text of one engine action of the task.
QString workItemTitle(const Json &item);
QString workItemDetails(const Json &item);

// Whole text of one project file; refuses a file over kMaxViewBytes and one
// whose real path lies outside the real project folder.
QString readProjectFile(const QString &folder, const QString &relativePath);

class ResultPanel : public QScrollArea {
    Q_OBJECT
public:
    static constexpr qint64 kMaxViewBytes = 150'000;

    explicit ResultPanel(CoachHome &home, QWidget *parent = nullptr);
    void refresh();

    // Opens the chat's preview in the browser.
    QCoro::Task<> showResult();
    // Only https, and http on 127.0.0.1.
    static QCoro::Task<> openUrl(QString address);
    QCoro::Task<> viewFile(QString path);

    QToolButton *filesFold() const { return _filesFold; }
    QToolButton *workFold() const { return _workFold; }

private:
    void restyle();
    void refreshFiles();
    void refreshWork();
    QToolButton *makeFold(const QString &name, QWidget *&body, QVBoxLayout *&rows);
    QPushButton *rowButton(const QString &name, const QString &icon, const QString &text, QWidget *parent);

    CoachHome &_home;
    QFrame *_card;
    QLabel *_stateIcon;
    QLabel *_stateText;
    QPushButton *_open;
    std::vector<QPushButton *> _quick;
    QFrame *_lesson;
    QLabel *_lessonHeading;
    QLabel *_lessonText;
    QPushButton *_tried;
    QVBoxLayout *_checks;
    QStringList _shownChecks;
    QToolButton *_filesFold;
    QWidget *_filesBody = nullptr;
    QVBoxLayout *_fileRows = nullptr;
    QPushButton *_refreshFiles;
    QPushButton *_showFolder;
    QToolButton *_workFold;
    QWidget *_workBody = nullptr;
    QVBoxLayout *_workRows = nullptr;
    std::optional<QStringList> _shownFiles;
    std::optional<std::vector<Json>> _shownWork;
};

// The project info sheet of a narrow window: the result panel at 0.8 of the
// window's height.
QDialog *openProjectInfoSheet(CoachHome &home);

} // namespace quillon
