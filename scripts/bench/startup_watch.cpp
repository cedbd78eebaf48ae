// startup_watch [--record FILE | --reference FILE] [--module-page] [--timeout MS] <title> -- <program> [args...]
//
// Starts the program and watches, as a user would see it, the screen where its top-level window
// titled <title> lies (the desktop painted one known colour, the pointer parked in a corner).
//
//   --record FILE     waits until the window shows a page (not one flat colour) that then stays
//                     unchanged for 2 s, saves that picture (the page as it settles) to FILE and
//                     prints "settled_ms=N".
//   --reference FILE  prints "page_ms=N" for the first picture that shows the page of FILE: at
//                     least 97 % of the reference's ink (pixels that stand out from its main colour
//                     and are not the desktop) is there, each within 24 of its value per channel.
//   --module-page     also requires of that picture (and of the recorded one) the module page's
//                     own layout (the launch button of the shell tests' check).
//
// With a reference it also prints "early_frames=N early_black=M": how many distinct pictures
// before the page showed anything but the desktop in the window's place (with --module-page: and
// failed the module page's check), and how many of those were mostly black.
//   --after MS        (with --reference) goes on watching for MS after the page showed and prints
//                     "later_pictures=N later_pixels=P later_max=D": how many distinct pictures
//                     followed the first one of the page, and the most pixels and the largest
//                     channel difference by which one of them differed from that first picture
//                     (a page that repaints itself after it appeared). With --frames DIR each
//                     picture from the page's first one on is saved as DIR/<ms>.ppm.
// Then it ends the program (by its pid). Exit status 1 when the page never showed in time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "x11_probe.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Image = x11probe::Probe::Image;

constexpr std::uint32_t kDesktop = 0x2e8b57;

int channel(std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); }
int distance(std::uint32_t a, std::uint32_t b) {
    int d = 0;
    for (int shift : {0, 8, 16}) d = std::max(d, std::abs(channel(a, shift) - channel(b, shift)));
    return d;
}

bool only_desktop(const Image& image) {
    for (auto p : image.pixels)
        if (p != kDesktop) return false;
    return true;
}

bool mostly_black(const Image& image) {
    std::size_t black = 0;
    for (auto p : image.pixels)
        if (distance(p, 0) < 16) ++black;
    return black * 2 >= image.pixels.size();
}

// The reference's ink: where it differs from its own main colour and is not the desktop.
struct Reference {
    Image image;
    std::vector<std::size_t> ink;
};

Reference with_ink(Image image) {
    std::map<std::uint32_t, std::size_t> counts;
    for (auto p : image.pixels) ++counts[p];
    std::uint32_t main_colour = 0;
    std::size_t best = 0;
    for (auto [p, n] : counts)
        if (p != kDesktop && n > best) best = n, main_colour = p;
    Reference ref{std::move(image), {}};
    for (std::size_t i = 0; i < ref.image.pixels.size(); ++i)
        if (ref.image.pixels[i] != kDesktop && distance(ref.image.pixels[i], main_colour) > 48) ref.ink.push_back(i);
    return ref;
}

bool shows(const Reference& ref, const Image& image) {
    if (image.width != ref.image.width || image.height != ref.image.height || ref.ink.empty()) return false;
    std::size_t there = 0;
    for (auto i : ref.ink)
        if (distance(image.pixels[i], ref.image.pixels[i]) <= 24) ++there;
    return there * 100 >= ref.ink.size() * 97;
}

bool save(const std::string& path, const Image& image) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    for (auto p : image.pixels) {
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
    }
    return static_cast<bool>(out);
}

std::optional<Image> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    Image image;
    int max = 0;
    if (!(in >> magic >> image.width >> image.height >> max) || magic != "P6" || max != 255) return std::nullopt;
    in.get();
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
    for (auto& p : image.pixels) {
        unsigned char rgb[3];
        if (!in.read(reinterpret_cast<char*>(rgb), 3)) return std::nullopt;
        p = (std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | rgb[2];
    }
    return image;
}

// What the window showed after the page's first picture.
struct Later {
    int pictures = 0;        // distinct pictures after the first one
    std::size_t pixels = 0;  // the most pixels one of them differs by from the first one
    int max = 0;             // the largest channel difference of one pixel
};

template <typename Ms>
Later watch_later(x11probe::Probe& probe, std::uint64_t window, const x11probe::Probe::Box& box, const Image& first,
                  Clock::time_point shown, std::chrono::milliseconds span, const std::string& frames,
                  Ms ms_since_start) {
    Later later;
    auto keep = [&](const Image& image, Clock::time_point at) {
        if (!frames.empty()) save(frames + "/" + std::to_string(ms_since_start(at)) + ".ppm", image);
    };
    keep(first, shown);
    const Image* last = &first;
    std::optional<Image> held;
    while (Clock::now() - shown < span) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (!probe.viewable(window)) continue;
        auto image = probe.capture(box);
        if (!image || image->pixels.size() != first.pixels.size() || image->pixels == last->pixels) continue;
        ++later.pictures;
        std::size_t differing = 0;
        for (std::size_t k = 0; k < image->pixels.size(); ++k) {
            const int d = distance(image->pixels[k], first.pixels[k]);
            if (d > 0) ++differing;
            later.max = std::max(later.max, d);
        }
        later.pixels = std::max(later.pixels, differing);
        keep(*image, Clock::now());
        held = std::move(image);
        last = &*held;
    }
    return later;
}

void end_child(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string record, reference_path, title, frames;
    bool module_page = false;
    auto limit = std::chrono::milliseconds(30000);
    auto after = std::chrono::milliseconds(0);
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string a = argv[i];
        if (a == "--record" && i + 1 < argc) record = argv[++i];
        else if (a == "--reference" && i + 1 < argc) reference_path = argv[++i];
        else if (a == "--module-page") module_page = true;
        else if (a == "--timeout" && i + 1 < argc) limit = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (a == "--after" && i + 1 < argc) after = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (a == "--frames" && i + 1 < argc) frames = argv[++i];
        else title = a;
    }
    if (i + 1 >= argc || title.empty() || record.empty() == reference_path.empty()) {
        std::fprintf(stderr, "usage: startup_watch [--record FILE | --reference FILE [--after MS [--frames DIR]]] [--module-page] "
                             "[--timeout MS] <title> -- <program> [args...]\n");
        return 64;
    }
    char** command = argv + i + 1;

    std::optional<Reference> reference;
    if (!reference_path.empty()) {
        auto image = load(reference_path);
        if (!image) {
            std::fprintf(stderr, "startup_watch: cannot read %s\n", reference_path.c_str());
            return 1;
        }
        reference = with_ink(std::move(*image));
    }

    x11probe::Probe probe("");  // the display named by DISPLAY
    if (!probe.ok()) {
        std::fprintf(stderr, "startup_watch: no display\n");
        return 1;
    }
    probe.set_root_colour(kDesktop);
    probe.park_pointer();

    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(command[0], command);
        _exit(127);
    }
    auto ms_since_start = [&](Clock::time_point t) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    };

    std::uint64_t window = 0;
    std::optional<Image> last;
    Clock::time_point last_change{};
    bool changed_since_check = false;
    int early = 0, early_black = 0;
    int result = 1;
    while (Clock::now() - start < limit) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            std::fprintf(stderr, "startup_watch: the program ended\n");
            break;
        }
        if (!window) window = probe.find(title);
        auto box = window && probe.viewable(window) ? probe.geometry(window) : std::nullopt;
        auto image = box ? probe.capture(*box) : std::nullopt;
        const auto now = Clock::now();
        if (image) {
            const bool changed = !last || last->pixels != image->pixels;
            if (changed) last_change = now, changed_since_check = true;
            bool done = false;
            if (reference) {
                done = shows(*reference, *image) && (!module_page || x11probe::Probe::shows_module_page(*image));
                if (done) std::printf("page_ms=%lld ", ms_since_start(now));
            } else if (now - last_change >= std::chrono::seconds(2) && changed_since_check) {
                // A flat picture (the toolkit's empty window, the bare material) is no page yet,
                // however long it stays.
                changed_since_check = false;
                const auto ink = with_ink(*image).ink.size();
                const bool page = ink * 200 >= image->pixels.size() &&
                                  (!module_page || x11probe::Probe::shows_module_page(*image));
                done = page && save(record, *image);
                if (done) std::printf("settled_ms=%lld ", ms_since_start(last_change));
            }
            if (done) {
                std::printf("early_frames=%d early_black=%d", early, early_black);
                if (reference && after.count() > 0) {
                    const Later later = watch_later(probe, window, *box, *image, now, after, frames, ms_since_start);
                    std::printf(" later_pictures=%d later_pixels=%zu later_max=%d", later.pictures, later.pixels,
                                later.max);
                }
                std::printf("\n");
                result = 0;
                break;
            }
            // With the module page's check, a picture that passes it shows the page, maybe
            // still filling in, and is no early picture.
            if (changed && reference && !only_desktop(*image) &&
                !(module_page && x11probe::Probe::shows_module_page(*image))) {
                ++early;
                if (mostly_black(*image)) ++early_black;
            }
            last = std::move(image);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    if (pid > 0) end_child(pid);
    if (result != 0) std::fprintf(stderr, "startup_watch: no page within the time-out\n");
    return result;
}
