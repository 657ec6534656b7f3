#pragma once

// What the stand-in engine answers a signed-in studio's start with: the
// owner's account, no models, no limits, and the open chat "thr-0" without turns.

#include "json_types.h"

namespace zelvora::bench {

inline quillon::Json signedInEngineAnswers()
{
    using quillon::Json;
    return Json{
        {"initialize", Json::array({{{"result", Json::object()}}})},
        {"account/read",
         Json::array({{{"result", {{"account", {{"type", "chatgpt"}, {"email", "owner@example.test"}, {"planType", "plus"}}}}}}})},
        {"model/list", Json::array({{{"result", {{"data", Json::array()}}}}})},
        {"account/rateLimits/read", Json::array({{{"result", Json::object()}}})},
        {"thread/resume", Json::array({{{"result", {{"thread", {{"id", "thr-0"}, {"turns", Json::array()}}}}}}})},
    };
}

} // namespace zelvora::bench
