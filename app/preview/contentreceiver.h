#pragma once
// What an object that shows document content takes from its search tab: the
// content the index server sent for a request (WBRequestMatchContent), with
// the request's number. A receiver keeps the number it asked for and ignores
// others; it asks the search whether that number is still awaited
// (WBIsMatchContentAwaited) when told to check.

#include <QString>

#include <cstdint>

struct MatchContent {
    QString content;
    QString title;
    QString people;
    QString keywords;
    QString otherMetadata;
    QString tags;
};

class ContentReceiver {
public:
    virtual ~ContentReceiver() = default;
    virtual void ReceivedContent(const MatchContent& content, int32_t tag) = 0;
    // Called after the content received was given: a request the search no
    // longer awaits gets no text (its index's connection ended first).
    virtual void CheckAwaitedContent() {}
};
