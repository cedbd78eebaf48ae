/*
 * Runs the top-up actions a module page sends: loading the top-up information, pricing an amount,
 * and creating a payment that opens in its own window. run_topup_action picks one of three private
 * handlers by action name. Each handler locks the shared AccountStore only around its server call,
 * then reports to the page through TopupHost::emit as a "topup-info", "topup-amount",
 * "topup-payment-opened" or "topup-error" message. topup_rules builds a module's TopupRules, which
 * decide how error texts are cleaned, whether failures also toast, and how check_payment_url
 * judges the payment address before payment_init_script hands it to the window.
 */
#include "account/panel_actions.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "account/topup_payment.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace account {
namespace {

using core::Json;

// One part of a parsed URL; nothing when the URL has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    // curl_url_get allocates the part. A part the URL lacks, such as a user name, gives a non-OK
    // code and so nullopt, which lets callers test whether a part is present through the optional
    // itself.
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::string out = raw ? raw : "";
    // The part is copied into `out` first, so it can be released here with curl_free.
    curl_free(raw);
    return out;
}

// Lowers ASCII letters only; other bytes, UTF-8 included, pass through unchanged.
std::string lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_loopback_name(std::string host) {
    host = lower(std::move(host));
    // Strips the brackets so an IPv6 literal as curl reports it, "[::1]", compares as "::1". Only
    // the three exact spellings below match.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The base of every failure message; callers add "message" or the amount fields.
Json topup_error(std::string_view stage) {
    Json message = Json::object();
    message["type"] = "topup-error";
    message["stage"] = stage;
    return message;
}

// The top-up information as the page shows it: every text in it (method names above all) as
// visible_text leaves it, so a name cannot hide or reorder what the dialog reads.
Json visible_info(const Json& value) {
    // Strings go through visible_text; numbers, booleans and null come back as they are. Keys are
    // copied unchanged and only values are rewritten, so {"methods":[{"name":s}]} keeps its shape
    // with s cleaned.
    if (value.is_string()) return core::visible_text(value.get_ref<const std::string&>());
    if (!value.is_structured()) return value;
    Json out = value.is_array() ? Json::array() : Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_array()) out.push_back(visible_info(*it));
        else out[it.key()] = visible_info(it.value());
    }
    return out;
}

std::string cleaned(const TopupRules& rules, std::string_view text) {
    return rules.clean ? rules.clean(text) : std::string(text);
}

core::Status open_topup(const TopupRules& rules, AccountStore& account, const core::HttpClient& client,
                        const TopupHost& host) {
    // The lock lives inside the lambda and is released when the lambda returns, so emit below
    // never runs while the account is locked.
    core::Result<Json> info = [&] {
        auto locked = account.lock();
        return fetch_topup_info(*locked, client);
    }();
    if (!info) {
        // Cleaned once, so the page message and the returned failure carry the same text.
        const std::string text = cleaned(rules, info.error());
        Json message = topup_error("load");
        message["message"] = text;
        host.emit(message);
        return core::fail(text);
    }
    Json message = Json::object();
    message["type"] = "topup-info";
    message["info"] = visible_info(*info);
    host.emit(message);
    return {};
}

core::Status calculate(const TopupRules& rules, AccountStore& account, const core::HttpClient& client,
                       const TopupHost& host, const Json& payload) {
    // "paymentMethod" becomes "" when it is absent or not a string. It is echoed back with the
    // amount so the page can pair each answer with its request.
    const std::int64_t amount = core::json_i64(payload, "amount");
    const Json* method_member = core::json_get(payload, "paymentMethod");
    const std::string method = method_member && method_member->is_string() ? method_member->get<std::string>() : "";
    core::Result<std::string> to_pay = [&] {
        auto locked = account.lock();
        return calculate_topup_amount(*locked, client, amount);
    }();
    if (!to_pay) {
        // The page only drops its "计算中…"; the text itself is not shown there.
        Json message = topup_error("calculate");
        message["amount"] = amount;
        message["paymentMethod"] = method;
        host.emit(message);
        // The returned failure is cleaned even though the page message carries no text.
        return core::fail(cleaned(rules, to_pay.error()));
    }
    Json message = Json::object();
    message["type"] = "topup-amount";
    message["amount"] = amount;
    message["paymentMethod"] = method;
    // The server's amount text is passed through visible_text before it reaches the page.
    message["paymentAmount"] = core::visible_text(*to_pay);
    host.emit(message);
    return {};
}

// The dialog stays open with its button back; the reason (the relay answers a refused payment
// with HTTP 200, "message":"error" and the reason in `data`) is shown once, as an error toast.
core::Status payment_failed(const TopupRules& rules, const TopupHost& host, const std::string& text) {
    // The "payment" stage message always goes out; the toast only follows where the rules ask for
    // it. Callers pass text that is already cleaned or fixed.
    Json message = topup_error("payment");
    message["message"] = text;
    host.emit(message);
    if (rules.toast_payment_failure) {
        Json toast = Json::object();
        toast["type"] = "toast";
        toast["message"] = text;
        toast["error"] = true;
        host.emit(toast);
    }
    return core::fail(text);
}

core::Status create_payment(const TopupRules& rules, AccountStore& account, const core::HttpClient& client,
                            const TopupHost& host, const Json& payload) {
    const std::int64_t amount = core::json_i64(payload, "amount");
    const Json* method_member = core::json_get(payload, "paymentMethod");
    const std::string method = method_member && method_member->is_string() ? method_member->get<std::string>() : "";
    core::Result<TopupPayment> payment = [&] {
        auto locked = account.lock();
        return create_topup_payment(*locked, client, amount, method);
    }();
    // The server has already created the order before the address is checked. The check's texts
    // come from the rules and are not passed through clean.
    if (!payment) return payment_failed(rules, host, cleaned(rules, payment.error()));
    if (auto checked = check_payment_url(rules, payment->url); !checked)
        return payment_failed(rules, host, checked.error());

    platform::PaymentWindowSpec spec;
    spec.label = "payment";
    spec.page = rules.payment_page;
    spec.title = rules.window_title;
    spec.width = rules.width;
    spec.height = rules.height;
    spec.init_script = payment_init_script(*payment);
    // A host without an opener gets the fixed failure here, instead of calling an empty
    // std::function, which would throw std::bad_function_call.
    core::Status opened = host.open_payment_window ? host.open_payment_window(spec) : core::fail("无法打开付款窗口。");
    if (!opened) {
        // A module with a fixed window_failure_text shows that text; otherwise the platform's
        // error is cleaned.
        const std::string text =
            rules.window_failure_text.empty() ? cleaned(rules, opened.error()) : rules.window_failure_text;
        return payment_failed(rules, host, text);
    }

    // On success the order is "topup-payment-opened", then the optional toast, then the optional
    // log.
    Json message = Json::object();
    message["type"] = "topup-payment-opened";
    host.emit(message);
    if (!rules.opened_toast.empty()) {
        Json toast = Json::object();
        toast["type"] = "toast";
        toast["message"] = rules.opened_toast;
        toast["error"] = false;
        host.emit(toast);
    }
    if (!rules.opened_log.empty()) {
        Json log = Json::object();
        log["type"] = "log";
        log["message"] = rules.opened_log;
        log["level"] = "ok";
        host.emit(log);
    }
    return {};
}

}  // namespace

TopupRules topup_rules(std::string_view module) {
    TopupRules rules;
    // This branch returns early with its own size and an https-only check. It leaves
    // window_failure_text, opened_toast and opened_log empty, so no toast or log follows an opened
    // window, and it turns off the failure toast.
    if (module == "claude") {
        rules.payment_page = "claude/payment.html";
        rules.window_title = "Ostrel 充值付款";
        rules.width = 720;
        rules.height = 800;
        rules.https_only = true;
        rules.rejected_url_text = "付款地址必须使用 HTTPS。";
        rules.unparsable_url_text = "付款地址无效。";
        rules.toast_payment_failure = false;
        rules.clean = [](std::string_view text) { return core::redact_api_keys(text); };
        return rules;
    }
    // Every other name, unknown ones included, ends up here with the default 820x760 size and http
    // or https allowed. Only "zcode" changes the page, the title, the window failure text and the
    // log.
    const bool zcode = module == "zcode";
    rules.payment_page = zcode ? "zcode/payment.html" : "codex/payment.html";
    rules.window_title = zcode ? "Tamblin 安全支付" : "Brisant 安全支付";
    rules.rejected_url_text = "付款页面地址无效。";
    rules.unparsable_url_text = "付款页面地址无效。";
    rules.window_failure_text = zcode ? "无法打开付款窗口。" : "";
    rules.opened_toast = "付款页面已打开，请扫码完成支付";
    rules.opened_log = zcode ? "" : "已创建充值订单。";
    rules.clean = [](std::string_view text) { return core::sanitize_error_text(text); };
    return rules;
}

// Lets a dispatcher route only these three actions here; any other action would fail in
// run_topup_action.
bool is_topup_action(std::string_view action) {
    return action == "open-topup" || action == "calculate-topup" || action == "create-topup-payment";
}

core::Status run_topup_action(const TopupRules& rules, AccountStore& account, const core::HttpClient& client,
                              const TopupHost& host, std::string_view action, const core::Json& payload) {
    if (action == "open-topup") return open_topup(rules, account, client, host);
    if (action == "calculate-topup") return calculate(rules, account, client, host, payload);
    if (action == "create-topup-payment") return create_payment(rules, account, client, host, payload);
    return core::fail("未知操作。");
}

core::Status check_payment_url(const TopupRules& rules, std::string_view url) {
    core::CurlUrl parsed = core::make_curl_url();
    const std::string text(url);
    // Parsing fails on empty text, on a handle that could not be made, or on text curl refuses.
    // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it cannot fetch, so those reach the scheme
    // test below.
    if (!parsed || text.empty() ||
        curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        // Addresses without "//" ("javascript:…", "data:…") are addresses of another scheme.
        const std::string scheme = lower(core::leading_url_scheme(text));
        if (!scheme.empty() && scheme != "http" && scheme != "https") return core::fail(rules.rejected_url_text);
        return core::fail(rules.unparsable_url_text);
    }
    const std::string scheme = lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    const bool scheme_ok = rules.https_only ? scheme == "https" : (scheme == "http" || scheme == "https");
    if (!scheme_ok) return core::fail(rules.rejected_url_text);
    if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD))
        return core::fail(rules.rejected_url_text);
    // The host is checked only where plain http is allowed: it must be non-empty and not one of
    // the loopback names. Under https_only, curl's parse is the only host requirement.
    if (!rules.https_only) {
        const auto host = url_part(parsed.get(), CURLUPART_HOST);
        if (!host || host->empty()) return core::fail(rules.unparsable_url_text);
        if (is_loopback_name(*host)) return core::fail(rules.rejected_url_text);
    }
    return {};
}

std::string payment_init_script(const TopupPayment& payment) {
    Json record = Json::object();
    record["url"] = payment.url;
    record["fields"] = payment.fields;
    // Indent -1 gives compact output. ensure_ascii is false, and the replace handler turns invalid
    // UTF-8 into U+FFFD instead of throwing, so any payment text can be dumped.
    return "window.__MORVEL_PAYMENT__ = " + record.dump(-1, ' ', false, Json::error_handler_t::replace) + ";";
}

}  // namespace account
