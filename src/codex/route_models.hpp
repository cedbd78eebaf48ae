// The model list of an API route, read from its "/models" endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/vault.hpp"
#include "core/result.hpp"

namespace codex {

// The usable model ids of a "/models" answer body: the string `id`s of `data`, in order, without
// blank ids, ids holding control characters, or repeats. Error text when the body is not JSON.
core::Result<std::vector<std::string>> parse_route_models(std::string_view body);

// GETs the route's base URL + "/models" with its key as bearer (no redirects, 10 s in all) and
// returns the usable model ids; never an empty list.
core::Result<std::vector<std::string>> fetch_route_models(const Profile& route);

// No route gives none; otherwise the route with its freshly fetched models.
core::Result<std::optional<RouteWithModels>> refresh_route_models(
    const std::optional<Profile>& route);

}  // namespace codex
