/*
 * Copies a document's bookmarks into plain outline records, then builds from them a tree whose
 * items are also linked in reading order. Lookup follows those links, while hit counts travel up
 * the parent pointers. The records keep the tree independent of the bookmark model, which lives
 * only while the outline is read.
 */
#include "app/preview/tocitem.h"

#include <QPdfBookmarkModel>
#include <QPdfDocument>

namespace {

TOCItem::Outline ReadOutline(const QPdfBookmarkModel& model, const QModelIndex& parent)
{
    TOCItem::Outline outline;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        TOCItem::Outline child = ReadOutline(model, index);
        child.label = model.data(index, static_cast<int>(QPdfBookmarkModel::Role::Title)).toString();
        child.page = model.data(index, static_cast<int>(QPdfBookmarkModel::Role::Page)).toInt();
        child.point = model.data(index, static_cast<int>(QPdfBookmarkModel::Role::Location)).toPointF();
        outline.children.push_back(std::move(child));
    }
    return outline;
}

} // namespace

TOCItem::Outline TOCItem::OutlineOf(QPdfDocument* document)
{
    if (!document)
        return Outline();
    QPdfBookmarkModel model;
    model.setDocument(document);
    return ReadOutline(model, QModelIndex());
}

std::unique_ptr<TOCItem> TOCItem::FromOutline(const Outline& root)
{
    TOCItem* previous = nullptr;
    return Build(root, nullptr, previous);
}

// The whole recursion shares previous, the item made last, and each new item links itself behind
// it. It is set before the children are built, which puts an item ahead of its sub-items.
std::unique_ptr<TOCItem> TOCItem::Build(const Outline& outline, TOCItem* parent, TOCItem*& previous)
{
    std::unique_ptr<TOCItem> item(new TOCItem);
    item->mParent = parent;
    if (previous) {
        // Only the root has no parent. It points on to the first item, whose back link stays null;
        // FindTOCItem relies on that.
        if (previous->mParent) {
            item->mPreviousFlat = previous;
            previous->mNextFlat = item.get();
        } else {
            previous->mNextFlat = item.get();
        }
    }
    previous = item.get();
    item->mLabel = outline.label;
    item->mDestPage = outline.page;
    item->mDestPoint = outline.point;
    for (const Outline& child : outline.children)
        item->mChildren.push_back(Build(child, item.get(), previous));
    return item;
}

bool TOCItem::IsAfter(int page, QPointF point) const
{
    return page < mDestPage || (page == mDestPage && point.y() < mDestPoint.y());
}

// The walk stops at the first later destination. With destinations on pages 2 and 5, page 3 stops
// at the second and returns the one before it; page 0 returns the first item itself.
TOCItem* TOCItem::FindTOCItem(int page, QPointF point)
{
    TOCItem* candidate = nullptr;
    for (TOCItem* item = this; item; item = item->mNextFlat) {
        if (!item->mParent)
            continue;
        if (item->IsAfter(page, point))
            return item->mPreviousFlat ? item->mPreviousFlat : item;
        candidate = item;
    }
    return candidate;
}

TOCItem* TOCItem::LastDescendant()
{
    TOCItem* item = this;
    while (!item->mChildren.empty())
        item = item->mChildren.back().get();
    return item;
}

void TOCItem::ResetHits()
{
    mSelfHits = 0;
    mDescendantsHits = 0;
    for (auto& child : mChildren)
        child->ResetHits();
}

void TOCItem::AddHits(unsigned count)
{
    mSelfHits += count;
    for (TOCItem* ancestor = mParent; ancestor; ancestor = ancestor->mParent)
        ancestor->mDescendantsHits += count;
}
