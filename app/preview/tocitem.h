#pragma once
// TOCItem: a PDF outline as a tree whose items are also chained in document
// order (an item before its sub-items, sub-items in outline order; the root
// is not in the chain but points at its first item). It finds the item a page
// position belongs to (the last item whose destination is at or before it; a
// position before the first destination belongs to the first item) and
// counts hits per item: its own and those of its sub-items.
//
// Points are page coordinates with y growing downwards, so on one page a
// smaller y comes first. The root owns its tree; main thread only.

#include <QPointF>
#include <QString>

#include <memory>
#include <vector>

class QPdfDocument;

class TOCItem {
public:
    // One outline entry as read from a document.
    struct Outline {
        QString label;
        int page = 0;
        QPointF point;
        std::vector<Outline> children;
    };

    // The root of a tree for the outline (the outline's own label and
    // destination are not used).
    static std::unique_ptr<TOCItem> FromOutline(const Outline& root);
    // The outline of a document (empty when it has none).
    static Outline OutlineOf(QPdfDocument* document);

    TOCItem(const TOCItem&) = delete;
    TOCItem& operator=(const TOCItem&) = delete;

    const QString& Label() const { return mLabel; }
    int DestinationPage() const { return mDestPage; }
    QPointF DestinationPoint() const { return mDestPoint; }
    TOCItem* Parent() const { return mParent; }
    const std::vector<std::unique_ptr<TOCItem>>& Children() const { return mChildren; }
    TOCItem* PreviousFlat() const { return mPreviousFlat; }
    TOCItem* NextFlat() const { return mNextFlat; }

    // Whether the destination comes after that position.
    bool IsAfter(int page, QPointF point) const;
    // The item the position belongs to, walking from this item; none when
    // the walk starts at a root without items.
    TOCItem* FindTOCItem(int page, QPointF point);
    TOCItem* LastDescendant();

    void ResetHits();
    void AddHits(unsigned count);
    unsigned SelfHits() const { return mSelfHits; }
    unsigned DescendantsHits() const { return mDescendantsHits; }

private:
    TOCItem() = default;
    static std::unique_ptr<TOCItem> Build(const Outline& outline, TOCItem* parent, TOCItem*& previous);

    TOCItem* mParent = nullptr;
    TOCItem* mPreviousFlat = nullptr;
    TOCItem* mNextFlat = nullptr;
    std::vector<std::unique_ptr<TOCItem>> mChildren;
    QString mLabel;
    int mDestPage = 0;
    QPointF mDestPoint;
    unsigned mSelfHits = 0;
    unsigned mDescendantsHits = 0;
};
