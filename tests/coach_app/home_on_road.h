/*
 * Builds the coach app on the controller of an existing road with an empty course and fresh
 * progress, then shows it, so a test can start at the home screen.
 */
#pragma once

#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "course.h"
#include "progress.h"

#include <QSize>

#include <memory>

namespace coachtest {

// The home screen over a road's controller, shown as the owner opens it.
struct HomeOnRoad {
    // app is built from the two members above it, so it must stay last: it is then created after
    // them and destroyed first.
    std::unique_ptr<quillon::AppearanceController> appearance;
    quillon::ProgressController progress;
    std::unique_ptr<quillon::CoachApp> app;

    explicit HomeOnRoad(road::Road &road, QSize size = QSize(1100, 760))
        : appearance(quillon::AppearanceController::memory()),
          progress(quillon::Progress{}, quillon::ProgressStore(road.home.dataDir() + "/brennik")),
          app(std::make_unique<quillon::CoachApp>(std::nullopt, appearance.get(), *road.controller, quillon::Course{},
                                                  progress))
    {
        app->resize(size);
        app->show();
    }

    quillon::CoachHome *home() const { return app->home(); }
};

} // namespace coachtest
