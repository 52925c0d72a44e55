// The PDF outline tree: document order, the item of a position, hit counts.

#include <gtest/gtest.h>

#include "app/preview/occurrence.h"
#include "app/preview/tocitem.h"

namespace {

// Chapter 1 on page 0 (y 100), chapter 2 on page 5 (y 140) with section 2.1
// on page 6 (y 0); page coordinates with y downwards.
TOCItem::Outline Book()
{
    // The root has no label or destination of its own and only holds the chapters.
    TOCItem::Outline root;
    TOCItem::Outline one{QStringLiteral("1"), 0, QPointF(0, 100), {}};
    TOCItem::Outline section{QStringLiteral("2.1"), 6, QPointF(0, 0), {}};
    TOCItem::Outline two{QStringLiteral("2"), 5, QPointF(0, 140), {section}};
    root.children = {one, two};
    return root;
}

TEST(TOCItem, ItemsAreChainedInDocumentOrder)
{
    // The walk begins at the root's NextFlat, so the root is not among the labels. A parent comes
    // before its children, which puts "2" ahead of "2.1".
    const auto root = TOCItem::FromOutline(Book());
    std::vector<QString> order;
    for (TOCItem* item = root->NextFlat(); item; item = item->NextFlat())
        order.push_back(item->Label());
    EXPECT_EQ(order, (std::vector<QString>{"1", "2", "2.1"}));
    TOCItem* first = root->NextFlat();
    // The first item has nothing before it: the chain does not lead back to the root.
    EXPECT_EQ(first->PreviousFlat(), nullptr);
    EXPECT_EQ(first->NextFlat()->PreviousFlat(), first);
    EXPECT_EQ(root->Children()[1]->LastDescendant()->Label(), QStringLiteral("2.1"));
    // An item without children is its own last descendant.
    EXPECT_EQ(root->Children()[0]->LastDescendant(), root->Children()[0].get());
}

TEST(TOCItem, APositionBelongsToTheLastItemAtOrBeforeIt)
{
    const auto root = TOCItem::FromOutline(Book());
    // Page counts first, then y. Page 5 at y 50 is above chapter 2's y 140, so it still belongs to
    // "1"; page 6 at y 0 is exactly the destination of "2.1" and belongs to it. A position before
    // every destination falls to the first item.
    const struct {
        int page;
        double y;
        const char* expected;
    } cases[] = {
        {5, 50, "1"},    // page 5 above chapter 2's destination
        {5, 300, "2"},
        {7, 10, "2.1"},
        {0, 20, "1"},    // before the first destination
        {0, 500, "1"},
        {6, 0, "2.1"},
    };
    for (const auto& test : cases) {
        TOCItem* item = root->FindTOCItem(test.page, QPointF(0, test.y));
        ASSERT_NE(item, nullptr) << test.page << " " << test.y;
        EXPECT_EQ(item->Label(), QString::fromLatin1(test.expected)) << test.page << " " << test.y;
    }
    // With no items there is no first one to fall back to, so the result is null.
    const auto empty = TOCItem::FromOutline(TOCItem::Outline());
    EXPECT_EQ(empty->FindTOCItem(3, QPointF()), nullptr);
}

TEST(TOCItem, HitsCountForTheItemAndAsDescendantsOfItsAncestors)
{
    const auto root = TOCItem::FromOutline(Book());
    // Page 7 lies past the last destination, which gives section 2.1; page 0 at y 200 below gives
    // chapter 1. The root then sums 1 + 2 = 3 descendant hits.
    TOCItem* section = root->FindTOCItem(7, QPointF(0, 10));
    section->AddHits(1);
    root->FindTOCItem(0, QPointF(0, 200))->AddHits(2);
    TOCItem* two = root->Children()[1].get();
    EXPECT_EQ(section->SelfHits(), 1u);
    EXPECT_EQ(two->SelfHits(), 0u);
    EXPECT_EQ(two->DescendantsHits(), 1u);
    EXPECT_EQ(root->DescendantsHits(), 3u);
    // A reset on the root reaches the whole tree, including the items' own counts.
    root->ResetHits();
    EXPECT_EQ(root->DescendantsHits(), 0u);
    EXPECT_EQ(section->SelfHits(), 0u);
    EXPECT_EQ(root->Children()[0]->SelfHits(), 0u);
}

} // namespace

namespace {

TEST(Occurrence, IsInARangeInReadingOrder)
{
    // Page 2 at y 100 (y downwards).
    const Occurrence hit{Snippet(), 2, QPointF(0, 100)};
    // The range starts on the hit's page at y 50, above the hit's 100, and ends on a later page,
    // where y no longer matters for it.
    EXPECT_TRUE(hit.IsInRange(2, QPointF(0, 50), 3, QPointF(0, 20)));
    EXPECT_FALSE(hit.IsInRange(2, QPointF(0, 150), 3, QPointF(0, 20)));
    // The end is exclusive: 101 takes in the hit at 100, an end of 100 does not. The start is
    // inclusive, as the last check shows, so two adjoining ranges never both claim a hit.
    EXPECT_TRUE(hit.IsInRange(1, QPointF(0, 900), 2, QPointF(0, 101)));
    EXPECT_FALSE(hit.IsInRange(1, QPointF(0, 900), 2, QPointF(0, 100)));
    EXPECT_TRUE(hit.IsInRange(2, QPointF(0, 100), 2, QPointF(0, 200)));
}

} // namespace
