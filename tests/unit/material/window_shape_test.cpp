// The window's outline: where the tab's step lies at the widths the window takes, and the same
// outline for a bottom-left origin.
#include <gtest/gtest.h>

#include "platform/material.hpp"

namespace {

TEST(WindowShape, TheStepLiesAtFortyTwoPercentWithinItsBounds) {
    struct Case {
        double width, step_x;
    };
    // 460: 0.42 of the width; 360: raised to 182; 200: 84 raised to 182, then lowered to 96.
    for (const Case c : {Case{460, 193.2}, Case{360, 182}, Case{760, 319.2}, Case{200, 96}}) {
        SCOPED_TRACE(c.width);
        EXPECT_NEAR(platform::window_shape_step_x(c.width), c.step_x, 1e-9);
        auto path = platform::window_shape_path(true, c.width, 640);
        ASSERT_EQ(path.size(), 12u);
        // The top edge: at y 0 up to the step, 36 points lower from 60 points after it.
        EXPECT_EQ(path[0].kind, platform::ShapeStep::Move);
        EXPECT_DOUBLE_EQ(path[1].x, c.step_x);
        EXPECT_DOUBLE_EQ(path[1].y, 0);
        EXPECT_DOUBLE_EQ(path[3].x, c.step_x + 60);
        EXPECT_DOUBLE_EQ(path[3].y, 36);
        EXPECT_DOUBLE_EQ(path[4].x, c.width - 26);
        // Closed where it started.
        EXPECT_DOUBLE_EQ(path.back().x, path.front().x);
        EXPECT_DOUBLE_EQ(path.back().y, path.front().y);
    }
}

TEST(WindowShape, ABottomLeftOriginMirrorsEveryPoint) {
    auto top = platform::window_shape_path(true, 460, 640);
    auto bottom = platform::window_shape_path(false, 460, 640);
    ASSERT_EQ(top.size(), bottom.size());
    for (std::size_t i = 0; i < top.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(top[i].kind, bottom[i].kind);
        EXPECT_DOUBLE_EQ(bottom[i].x, top[i].x);
        EXPECT_DOUBLE_EQ(bottom[i].y, 640 - top[i].y);
        if (top[i].kind == platform::ShapeStep::Curve) {
            EXPECT_DOUBLE_EQ(bottom[i].c1y, 640 - top[i].c1y);
            EXPECT_DOUBLE_EQ(bottom[i].c2y, 640 - top[i].c2y);
            EXPECT_DOUBLE_EQ(bottom[i].c1x, top[i].c1x);
        }
    }
}

}  // namespace
