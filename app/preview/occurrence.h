#pragma once
// Occurrence: one hit as a detached preview tab lists it: its snippet and
// where it is (PDF page and point, y growing downwards). IsInRange says
// whether it lies at or after a start position and before an end position
// in reading order.

#include <QPointF>

#include "app/preview/hitfinder.h"

struct Occurrence {
    Snippet title;
    int page = 0;
    QPointF point;

    bool IsInRange(int startPage, QPointF start, int endPage, QPointF end) const
    {
        const bool fromStart = page > startPage || (page == startPage && point.y() >= start.y());
        const bool beforeEnd = page < endPage || (page == endPage && point.y() < end.y());
        return fromStart && beforeEnd;
    }
};
