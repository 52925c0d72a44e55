#pragma once
// The controls of the preview tabs' toolbars that are not plain buttons:
// SegmentedControl, a row of buttons of which one may show as selected (the
// rich/plain-text switch, back and forward). The toolbars themselves are
// made, validated and acted on by PreviewTabController
// (previewtoolbars.cpp). Main thread only.

#include <QString>
#include <QWidget>

#include <vector>

#include "app/shell/toolbaritems.h"

class QToolButton;

// Toolbar item identifiers of the preview tabs.
inline constexpr char kTogglePlainTextItemID[] = "togglePlainTextItemID";
inline constexpr char kBackForwardItemID[] = "backForwardItemID";
inline constexpr char kPrevPageItemID[] = "prevPageItemID";
inline constexpr char kNextPageItemID[] = "nextPageItemID";
inline constexpr char kGoPageItemID[] = "goPageItemID";
inline constexpr char kZoomInItemID[] = "zoomInItemID";
inline constexpr char kZoomOutItemID[] = "zoomOutItemID";
inline constexpr char kZoomActualItemID[] = "zoomActualItemID";
inline constexpr char kZoomToFitItemID[] = "zoomToFitItemID";
inline constexpr char kZoomToItemID[] = "zoomToItemID";
inline constexpr char kRotateLeftItemID[] = "rotateLeftItemID";
inline constexpr char kRotateRightItemID[] = "rotateRightItemID";
inline constexpr char kToggleDrawerItemID[] = "toggleDrawerItemID";
inline constexpr char kPrintItemID[] = "NSToolbarPrintItem";
inline constexpr char kShowFontsItemID[] = "NSToolbarShowFontsItem";
inline constexpr char kCustomizeItemID[] = "NSToolbarCustomizeToolbarItem";
inline constexpr const char* kFlexibleSpaceItemID = ToolbarItems::kFlexibleSpace;
inline constexpr const char* kSpaceItemID = ToolbarItems::kSpace;
inline constexpr const char* kSeparatorItemID = ToolbarItems::kSeparator;

class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    // labels: the segments' tooltips; selecting: whether a clicked segment
    // stays shown as selected.
    SegmentedControl(const QStringList& tooltips, bool selecting, QWidget* parent = nullptr);

    int SegmentCount() const { return static_cast<int>(mSegments.size()); }
    QToolButton* Segment(int index) const { return mSegments.at(static_cast<size_t>(index)); }
    void SetSegmentEnabled(int index, bool enabled);
    bool IsSegmentEnabled(int index) const;
    // The segment shown as selected, or -1.
    int SelectedSegment() const;
    void SetSelectedSegment(int index);

signals:
    void segmentClicked(int index);

private:
    std::vector<QToolButton*> mSegments;
};
