// SPDX-License-Identifier: MIT
// Pictures to benchmark with, drawn in code so that no image files are
// checked in: a photograph-like gradient and a rendered block diagram.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

struct rgb {
    uint8_t r, g, b;
};

inline uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// A smooth colour picture with a little grain, like a scanned photograph:
// no runs to speak of.
inline rgb photo(int x, int y, int w, int h)
{
    const uint32_t grain = mix(uint32_t(y) * 65599u + uint32_t(x)) & 7;
    const int64_t dx = x - w / 2, dy = y - h / 3;
    const int rings = int((dx * dx + dy * dy) / (int64_t(w) * 4 + 1));
    return {uint8_t(int64_t(x) * 255 / w ^ grain), uint8_t(int64_t(y) * 255 / h + grain),
            uint8_t(rings * 3 + int(grain))};
}

// A rendered block diagram: boxes with borders and lines of small glyphs,
// connectors between them and a light grid on a white page. Long runs of
// background broken by lines, and busy stretches of text.
enum : uint8_t {
    DIAGRAM_WHITE,
    DIAGRAM_BLACK,
    DIAGRAM_GRID,
    DIAGRAM_FILL_A,
    DIAGRAM_FILL_B,
    DIAGRAM_FILL_C,
    DIAGRAM_TEXT,
    DIAGRAM_ACCENT,
    DIAGRAM_COLOURS  // palette entries the diagram uses
};

inline uint8_t diagram(int x, int y, int w, int h)
{
    const int cell_w = std::max(w / 12, 8), cell_h = std::max(h / 12, 8);
    const int ix = x % cell_w, iy = y % cell_h;
    const uint32_t cell = mix(uint32_t(x / cell_w) * 131u + uint32_t(y / cell_h));
    const int left = cell_w / 6, right = cell_w - cell_w / 6;
    const int top = cell_h / 5, bottom = cell_h - cell_h / 5;
    constexpr int border = 3;
    if (ix >= left && ix < right && iy >= top && iy < bottom) {
        if (ix < left + border || ix >= right - border || iy < top + border ||
            iy >= bottom - border)
            return DIAGRAM_BLACK;
        // Up to five lines of text, 9 px glyphs on 16 px lines, 7 px apart.
        const int tx = ix - left - 12, ty = iy - top - 12;
        const int line = ty / 16;
        if (tx >= 0 && ty >= 0 && line < 5 && ty % 16 < 9) {
            const int percent = int(40 + mix(cell + uint32_t(line)) % 60);
            const int line_len = (right - left - 24) * percent / 100;
            const uint32_t glyph = mix(cell ^ uint32_t(line * 977) ^ uint32_t(tx / 7) * 7919u);
            if (tx < line_len && tx % 7 < 6 && glyph % 7 != 0 &&
                (mix(glyph + uint32_t(ty % 16) * 6 + uint32_t(tx % 7)) & 3) == 0)
                return DIAGRAM_TEXT;
        }
        return uint8_t(DIAGRAM_FILL_A + cell % 3);
    }
    if (iy >= cell_h / 2 && iy < cell_h / 2 + 2 && (ix < left || ix >= right))
        return (cell & 4) ? DIAGRAM_ACCENT : DIAGRAM_BLACK;
    if (ix >= cell_w / 2 && ix < cell_w / 2 + 2 && (iy < top || iy >= bottom) && (cell & 1))
        return DIAGRAM_BLACK;
    if (x % 40 == 0 || y % 40 == 0) return DIAGRAM_GRID;
    return DIAGRAM_WHITE;
}

inline bool diagram_ink(uint8_t index)
{
    return index == DIAGRAM_BLACK || index == DIAGRAM_TEXT || index == DIAGRAM_ACCENT;
}

// 256 colours: the diagram's own, then a ramp that keeps the map non-grey.
inline std::vector<rgb> diagram_palette()
{
    std::vector<rgb> p = {{255, 255, 255}, {0, 0, 0},       {225, 230, 240}, {255, 240, 200},
                          {210, 235, 255}, {220, 250, 215}, {40, 40, 60},    {200, 40, 40}};
    for (int i = DIAGRAM_COLOURS; i < 256; ++i) p.push_back({uint8_t(i), uint8_t(255 - i), 128});
    return p;
}

// 3 bits of red, 3 of green, 2 of blue.
inline std::vector<rgb> palette_332()
{
    std::vector<rgb> p;
    for (int i = 0; i < 256; ++i)
        p.push_back({uint8_t((i >> 5) * 255 / 7), uint8_t((i >> 2 & 7) * 255 / 7),
                     uint8_t((i & 3) * 255 / 3)});
    return p;
}

inline uint8_t index_332(rgb c) { return uint8_t((c.r >> 5) << 5 | (c.g >> 5) << 2 | c.b >> 6); }

inline uint8_t luminance(rgb c) { return uint8_t((77 * c.r + 150 * c.g + 29 * c.b) >> 8); }
