// The route the configuration tests write into Codex's folder: a name that needs escaping, an
// address with a trailing "/", and a model list that holds the default model second.
#pragma once

#include "codex/vault.hpp"

namespace codex_test {

inline codex::RouteWithModels sample_route() {
    codex::RouteWithModels r;
    r.profile.id = "profile-route";
    r.profile.name = "GPT \"KESP\" 1";
    r.profile.endpoint_url = "https://relay.example/v1/";
    r.profile.api_key = "sk-abc123";
    r.models = {"other", "gpt-6.1-sol"};
    return r;
}

}  // namespace codex_test
