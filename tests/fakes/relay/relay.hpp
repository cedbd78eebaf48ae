// The fake relay's state and request handling, free of any networking so that the server loop
// in main.cpp stays small. One Relay serves every connection; all state sits behind one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakerelay {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Incoming {
    std::string method;
    std::string target;  // path with query, as sent
    Headers headers;     // in arrival order
    std::string body;
};

struct Outgoing {
    unsigned status = 200;
    Headers headers;
    std::string body;
    int delay_ms = 0;  // the server waits this long before answering
};

class Relay {
public:
    // `seed` is applied at start and again after every reset.
    explicit Relay(Json seed = Json::object(), std::int64_t token_lifetime = 7200);
    Outgoing handle(const Incoming& in);

private:
    struct User {
        std::int64_t id = 0;
        std::string username, password, email, display_name, group = "default";
        double quota = 0, used_quota = 0;
        bool require_2fa = false;
    };
    struct AccessToken {
        std::int64_t user_id = 0;
        std::int64_t expires_at = 0;
    };
    struct Failure {
        std::string method, path;
        unsigned status = 500;
        std::string body, content_type;
        Headers headers;
        int count = 1;  // 0: every time
        int delay_ms = 0;
    };

    void reset_locked();
    Json seed_locked(const Json& seed);
    std::optional<Outgoing> take_failure_locked(const std::string& method, const std::string& path,
                                                const std::string& target);
    Outgoing control(const Incoming& in, const std::string& path, const std::string& query);
    Outgoing api(const Incoming& in, const std::string& path, const std::string& query);

    // Account requests.
    Outgoing login(const Json& body);
    Outgoing reg(const Json& body);
    Outgoing verification(const std::string& query);
    Outgoing refresh(const Incoming& in);
    Outgoing logout(const Incoming& in, bool auth_session);
    Outgoing self(const User& u);
    Outgoing topup_info();
    Outgoing amount(const Json& body);
    Outgoing pay(const User& u, const Json& body, const std::string& host);
    Outgoing list_tokens(const User& u, const std::string& query);
    Outgoing save_token(const User& u, const Json& body, bool update);
    Outgoing batch_keys(const User& u, const Json& body);
    Outgoing single_key(const User& u, std::int64_t id);
    Outgoing log_self(const User& u, const std::string& query);
    Outgoing models(const Incoming& in);
    Outgoing fake_pay(const std::string& form);

    // Signed-in user of a request, or the 401 answer.
    std::pair<User*, std::optional<Outgoing>> authenticate(const Incoming& in);
    User* user_by_name(const std::string& name);
    User* user_by_id(std::int64_t id);
    Json user_json(const User& u) const;
    Json issue_session(User& u, Headers& set_cookies);
    std::string random_text(std::size_t n, const char* alphabet);

    std::mutex mu_;
    std::mt19937_64 rng_;
    Json seed_;
    std::int64_t default_lifetime_;

    std::int64_t token_lifetime_ = 7200;
    double new_user_quota_ = 0;
    Json topup_;  // settings of the top-up requests
    Json groups_;
    Json models_;  // group name -> array of model ids; "*" for any group
    std::vector<User> users_;
    std::int64_t next_user_id_ = 1;
    std::vector<Json> tokens_;  // each has id, user_id, key (stored without prefix) and the rest
    std::int64_t next_token_id_ = 1;
    std::vector<Json> logs_;  // each has user_id
    std::int64_t next_log_id_ = 1;
    std::map<std::string, std::int64_t> cookie_sessions_;  // cookie value -> user id
    std::map<std::string, std::int64_t> auth_sessions_;    // sid -> user id
    std::map<std::string, AccessToken> access_tokens_;
    std::map<std::string, std::string> codes_;  // e-mail -> verification code
    std::vector<Failure> failures_;
    std::vector<Json> requests_;
    std::int64_t orders_ = 0;
    std::map<std::string, std::pair<std::int64_t, double>> open_orders_;  // trade no -> user, quota
};

// Helpers shared with main.cpp and kept testable.
std::string url_decode(const std::string& s, bool plus_is_space);
std::map<std::string, std::string> parse_query(const std::string& query);

}  // namespace fakerelay
