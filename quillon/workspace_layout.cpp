#include "workspace_layout.h"

#include <algorithm>

namespace quillon {

// ---- WorkspaceLayout ----

void WorkspaceLayout::toggleNavigation()
{
    if (_dialogFocus) {
        _dialogFocus = false;
        _navigationCollapsed = false;
    } else {
        _navigationCollapsed = !_navigationCollapsed;
    }
    Q_EMIT changed();
}

void WorkspaceLayout::toggleSecondary()
{
    if (_dialogFocus) {
        _dialogFocus = false;
        _secondaryCollapsed = false;
    } else {
        _secondaryCollapsed = !_secondaryCollapsed;
    }
    Q_EMIT changed();
}

void WorkspaceLayout::toggleFocus()
{
    _dialogFocus = !_dialogFocus;
    Q_EMIT changed();
}

void WorkspaceLayout::resizeNavigation(double width)
{
    _navigationWidth = std::clamp(width, kMinWidth, kMaxWidth);
    Q_EMIT changed();
}

void WorkspaceLayout::resizeSecondary(double width)
{
    _secondaryWidth = std::clamp(width, kMinWidth, kMaxWidth);
    Q_EMIT changed();
}

WorkState WorkspaceLayout::workFor(const QStringList &key) const
{
    const auto it = _work.find(key);
    return it == _work.end() ? WorkState{} : it->second;
}

void WorkspaceLayout::toggleWork(const QStringList &key)
{
    const WorkState now = workFor(key);
    _work[key] = WorkState{!now.collapsed, now.generation + 1};
    Q_EMIT changed();
}

} // namespace quillon
