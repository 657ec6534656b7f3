/*
 * Translates Qt's application state into the app's own lifecycle states and gives network links a
 * feed to read, watch and unwatch it.
 */
#include "window_lifecycle.h"

#include "network.h"

#include <QGuiApplication>

namespace quillon {

namespace {

AppLifecycleState lifecycleOf(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::Resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::Inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::Hidden;
    case Qt::ApplicationSuspended:
        break;
    }
    // Suspended ends here, as would a value outside the enum.
    return AppLifecycleState::Paused;
}

} // namespace

void followWindowLifecycle()
{
    AppLifecycleFeed feed;
    feed.current = [] {
        // With no application object the state reads as inactive.
        return qGuiApp ? lifecycleOf(qGuiApp->applicationState()) : AppLifecycleState::Inactive;
    };
    feed.watch = [](QObject *context, std::function<void(AppLifecycleState)> changed) {
        if (qGuiApp)
            QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, context,
                             [changed](Qt::ApplicationState state) { changed(lifecycleOf(state)); });
    };
    feed.unwatch = [](QObject *context) {
        // Drops every connection from the application object to this context, not just the one
        // watch made.
        if (qGuiApp)
            QObject::disconnect(qGuiApp, nullptr, context, nullptr);
    };
    NetworkLink::useAppLifecycleFeed(std::move(feed));
}

} // namespace quillon
