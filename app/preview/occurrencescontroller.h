#pragma once
// OccurrencesController: what a preview engine tells the object that lists
// its hits (the search tab's information pane, a detached preview tab) and
// shows a PDF's outline. Every call comes on the main thread, in this order
// per document: AnimateProgress(true), ClearOccurrencesList, then per hit
// AddOccurrence (PDF hits also AddHitForTOCItemForPage per page part),
// ResetHits and ReloadTOC around PDF steps, UpdateOccurrencesWidgets after
// each step, AnimateProgress(false) when the last step ends.
//
// Points are page coordinates in points with y growing downwards (PDF), or
// (0, vertical offset) in a page (web); (0, 0) for text.

#include <QPointF>
#include <QString>

#include "app/preview/hitfinder.h"

class QPdfDocument;

class OccurrencesController {
public:
    virtual ~OccurrencesController() = default;
    virtual void AnimateProgress(bool on) = 0;
    virtual void ClearOccurrencesList() = 0;
    // current: the current occurrence, or -1 when it does not change.
    virtual void UpdateOccurrencesWidgets(int current) = 0;
    virtual void AddOccurrence(const Snippet& snippet, int page, QPointF point) = 0;
    // The outline's document (null: none).
    virtual void SetTOCRoot(QPdfDocument* document) = 0;
    virtual void ResetHits() = 0;
    virtual void AddHitForTOCItemForPage(int page, QPointF point) = 0;
    virtual void ReloadTOC() = 0;
    virtual void HighlightTOCItemForPage(int page, QPointF point, bool strict, bool asResponseToScroll) = 0;
    virtual void SetPreviewTitle(const QString& title) = 0;
};
