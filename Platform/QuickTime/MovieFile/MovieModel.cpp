/*
 * Searches the parsed movie model and works out the rectangle its visible tracks cover. The
 * lookups scan linearly and return the first match or null; the pointer refers into the model's
 * own vector, so it dangles once that vector reallocates. The rectangle comes from carrying track
 * corners through two matrices in floating point and rounding only at the end.
 */
#include "QuickTime/MovieFile/MovieModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QTFile
{

const DescriptionExtension* SampleDescription::FindExtension(FourCC type) const
{
    for (const DescriptionExtension& e : extensions)
        if (e.type == type)
            return &e;
    return nullptr;
}

const TrackReference* TrackModel::FindReference(FourCC type) const
{
    for (const TrackReference& r : references)
        if (r.type == type)
            return &r;
    return nullptr;
}

const TrackModel* MovieModel::FindTrack(uint32_t trackId) const
{
    for (const TrackModel& t : tracks)
        if (t.header.trackId == trackId)
            return &t;
    return nullptr;
}

const UserDataItem* FindUserDataItem(const std::vector<UserDataItem>& items, FourCC type)
{
    for (const UserDataItem& item : items)
        if (item.type == type)
            return &item;
    return nullptr;
}

namespace
{
struct Point
{
    double x, y;
};

// Treats the point as a row vector (x, y, 1). The third column has 30 fraction bits and the others
// 16, so 0x8000 in v[0] scales x by 0.5. A w of 0 skips the division.
Point Transform(const Matrix& m, Point p)
{
    const auto& v = m.values;
    auto fixed = [](int32_t value, int bits) { return double(value) / double(int64_t(1) << bits); };
    double x = fixed(v[0], 16) * p.x + fixed(v[3], 16) * p.y + fixed(v[6], 16);
    double y = fixed(v[1], 16) * p.x + fixed(v[4], 16) * p.y + fixed(v[7], 16);
    double w = fixed(v[2], 30) * p.x + fixed(v[5], 30) * p.y + fixed(v[8], 30);
    if (w != 0 && w != 1)
    {
        x /= w;
        y /= w;
    }
    return {x, y};
}

// Clamps before the cast, since converting an out-of-range double is undefined. The negated
// comparisons also catch NaN, which gives the minimum. Halves round away from zero: -2.5 becomes
// -3.
int32_t ToPixels(double value)
{
    double rounded = std::round(value);
    if (!(rounded > double(std::numeric_limits<int32_t>::min())))
        return std::numeric_limits<int32_t>::min();
    if (!(rounded < double(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();
    return int32_t(rounded);
}
} // namespace

MovieBox ComputeMovieBox(const MovieModel& movie)
{
    bool any = false;
    double left = 0, top = 0, right = 0, bottom = 0;
    for (const TrackModel& track : movie.tracks)
    {
        if (!track.header.Enabled() || track.header.width <= 0 || track.header.height <= 0)
            continue;
        double w = double(track.header.width) / 65536.0;
        double h = double(track.header.height) / 65536.0;
        // Rotation can make any corner the extreme one: a quarter turn that sends (w, h) to (-h,
        // w) puts the left edge at -h.
        for (Point corner : {Point{0, 0}, Point{w, 0}, Point{0, h}, Point{w, h}})
        {
            Point p = Transform(movie.header.matrix, Transform(track.header.matrix, corner));
            if (!any)
            {
                // Seeding from the first corner keeps the origin out of the box unless a track
                // reaches it.
                left = right = p.x;
                top = bottom = p.y;
                any = true;
            }
            left = std::min(left, p.x);
            right = std::max(right, p.x);
            top = std::min(top, p.y);
            bottom = std::max(bottom, p.y);
        }
    }
    MovieBox box;
    if (any)
    {
        box.left = ToPixels(left);
        box.top = ToPixels(top);
        box.right = ToPixels(right);
        box.bottom = ToPixels(bottom);
    }
    return box;
}

} // namespace QTFile
