#pragma once

#include <QObject>
#include <QStringList>

#include <map>

namespace quillon {

// Per-conversation fold of the work messages.
struct WorkState {
    bool collapsed = false;
    int generation = 0;
};

// Pane widths, shown panes, focus mode and work folds of one screen. Kept in
// memory only: every start begins with the defaults.
class WorkspaceLayout : public QObject {
    Q_OBJECT
public:
    static constexpr double kMinWidth = 200;
    static constexpr double kMaxWidth = 380;
    static constexpr double kDefaultNavigationWidth = 240;
    static constexpr double kDefaultSecondaryWidth = 260;

    using QObject::QObject;

    double navigationWidth() const { return _navigationWidth; }
    double secondaryWidth() const { return _secondaryWidth; }
    bool navigationCollapsed() const { return _navigationCollapsed; }
    bool secondaryCollapsed() const { return _secondaryCollapsed; }
    bool dialogFocus() const { return _dialogFocus; }

    void toggleNavigation();
    void toggleSecondary();
    void toggleFocus();
    void resizeNavigation(double width);
    void resizeSecondary(double width);
    // Keys are compared by value: ("desktop", chat id) on the home screen.
    WorkState workFor(const QStringList &key) const;
    void toggleWork(const QStringList &key);

Q_SIGNALS:
    void changed();

private:
    double _navigationWidth = kDefaultNavigationWidth;
    double _secondaryWidth = kDefaultSecondaryWidth;
    bool _navigationCollapsed = false;
    bool _secondaryCollapsed = true;
    bool _dialogFocus = false;
    std::map<QStringList, WorkState> _work;
};

} // namespace quillon
