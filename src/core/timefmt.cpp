/*
 * Turns system_clock time points into local-time text with localtime_r and strftime, and reads the
 * clock as Unix milliseconds or seconds. rfc3339_local splits the time into whole seconds and
 * nanoseconds, formats the seconds, then appends the shortest exact fraction and the offset taken
 * from tm_gmtoff. local_time_text formats with a caller's strftime pattern.
 */
#include "core/timefmt.hpp"

#include <ctime>
#include <string>

namespace core {

namespace {

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    // localtime_r fills the caller's tm rather than a shared buffer; its result is not checked, so
    // a failure leaves the zeroed tm.
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    auto secs = ns_total / 1'000'000'000;
    auto ns = ns_total % 1'000'000'000;
    // Integer division truncates toward zero. For -1.5 s it gives secs -1 and ns -500000000, which
    // becomes secs -2 and ns 500000000.
    if (ns < 0) {  // before 1970: floor to the whole second below
        ns += 1'000'000'000;
        secs -= 1;
    }
    std::tm tm = local_tm(static_cast<std::time_t>(secs));
    char buf[64];
    std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, len);
    if (ns != 0) {
        // Uses the fewest digits that keep the value exact: ns 250000000 gives ".250", 2000 gives
        // ".000002", and 1500 gives ".000001500".
        int digits = ns % 1'000'000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
        long long frac = ns;
        for (int i = digits; i < 9; ++i) frac /= 10;
        std::snprintf(buf, sizeof buf, ".%0*lld", digits, frac);
        out += buf;
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The offset is in seconds east of UTC: 28800 gives "+08:00" and -12600 gives "-03:30".
    // Leftover seconds are dropped.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
    return out;
}

std::string local_time_text(std::chrono::system_clock::time_point tp, std::string_view fmt) {
    std::tm tm = local_tm(std::chrono::system_clock::to_time_t(tp));
    std::string f(fmt);
    // An empty pattern returns "" without calling strftime.
    if (f.empty()) return {};
    // strftime gives 0 both for "too small" and for an empty result; grow a few times.
    for (std::size_t size = 128; size <= 65536; size *= 4) {
        std::string buf(size, '\0');
        std::size_t n = std::strftime(buf.data(), buf.size(), f.c_str(), &tm);
        if (n > 0) {
            buf.resize(n);
            return buf;
        }
    }
    return {};
}

std::int64_t now_unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_unix_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace core
