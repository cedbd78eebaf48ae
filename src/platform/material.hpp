// The main window's native material on the Linux side: the window's outline (a rounded rectangle
// whose top edge steps down to the right of a tab) applied as the X window's bounding and input
// shape, a dark translucent fill behind the transparent web view, and recovery from the loss of
// the web view's content process (logged in the run log, the page reloaded at most once per 2 s,
// the window and its state kept). Until the shell page reports that a module page is on screen
// (or at most 10 s after the window was first mapped) the window's shape is empty, so nothing
// of it shows, not even the fill: the first frame a user sees holds the page. Main thread
// throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace platform {

// Bits of morvel_material_status. What each means on this platform:
//
// | bit | value | set when (Linux)                                                                 |
// |-----|-------|----------------------------------------------------------------------------------|
// | 0   | 0x01  | the toplevel is not opaque: it has a visual with an alpha channel and the toolkit |
// |     |       | paints no background of its own (app-paintable)                                 |
// | 1   | 0x02  | the toplevel's window background is fully transparent (alpha 0)                  |
// | 2   | 0x04  | the window's material is installed and active: its fill is drawn on the toplevel |
// |     |       | before (so behind) the web view, and its outline has been built for the window's |
// |     |       | current size and scale                                                          |
// | 3   | 0x08  | the X window has a bounding and an input shape, each with extents of the window's |
// |     |       | size in device pixels                                                           |
// | 4   | 0x10  | in addition to bit 3: in both shapes the points (1, 1) and (w - 50, 12) are      |
// |     |       | outside and (60, 90) is inside, in logical points from the top left (w: width)   |
// | 5   | 0x20  | a web view was found and its background colour has alpha 0                       |
inline constexpr unsigned kMaterialNotOpaque = 0x01;
inline constexpr unsigned kMaterialClearBackground = 0x02;
inline constexpr unsigned kMaterialFill = 0x04;
inline constexpr unsigned kMaterialShape = 0x08;
inline constexpr unsigned kMaterialShapeOutline = 0x10;
inline constexpr unsigned kMaterialClearWebView = 0x20;
// Every bit: the material is completely installed.
inline constexpr unsigned kMaterialComplete = 0x3f;

// One step of the window's outline: a line to `to`, or a cubic curve to `to` through the
// control points c1 and c2. The first step is a move.
struct ShapeStep {
    enum Kind { Move, Line, Curve } kind = Move;
    double c1x = 0, c1y = 0, c2x = 0, c2y = 0;
    double x = 0, y = 0;
};
// The outline of a window `width` x `height` in logical points, closed after the last step. With
// `flipped` the origin is the top left and y grows downwards; otherwise the origin is the bottom
// left (every y mirrored).
std::vector<ShapeStep> window_shape_path(bool flipped, double width, double height);
// Where the tab's step begins on the top edge: 0.42 of the width, at least 182, at most width - 104.
double window_shape_step_x(double width);

// Installs the material on the window `label`: the outline as its shape (kept up to date on
// every resize and scale change), the fill, a transparent web view and the content-process
// recovery. Installing twice changes nothing. Fails when there is no such window.
core::Status morvel_install_material(const std::string& label);

// Test mode only (0 otherwise): the id of the window's web content process, 0 when none is known.
std::int32_t morvel_web_content_pid(const std::string& label);

// The status bits above for the window `label`; a missing window or part leaves its bits clear.
unsigned morvel_material_status(const std::string& label);

}  // namespace platform
