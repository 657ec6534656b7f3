#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quillon {

class NetworkLink;
class ResourceBrowserModel;
class ResourceEntriesModel;

// The page on which the owner looks through the folders another of the
// owner's devices allows. Rules in ResourceBrowserModel; this only draws.
class ResourceBrowser : public QWidget {
    Q_OBJECT
public:
    // Loads the list of roots at once.
    ResourceBrowser(NetworkLink &link, QString deviceId, QString deviceName, QWidget *parent = nullptr);
    // Tests give the model its requests.
    ResourceBrowser(std::unique_ptr<ResourceBrowserModel> model, QString deviceName, QWidget *parent = nullptr);
    ~ResourceBrowser() override;

    ResourceBrowserModel &model() const { return *_model; }

private:
    void redraw();

    std::unique_ptr<ResourceBrowserModel> _model;
    QToolButton *_up;
    QLabel *_heading;
    QToolButton *_refresh;
    QProgressBar *_progress;
    QLabel *_error;
    ResourceEntriesModel *_entries;
    QListView *_list;
    QLabel *_empty;
    QWidget *_pages;
    QPushButton *_back;
    QPushButton *_next;
};

} // namespace quillon
