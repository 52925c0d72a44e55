#pragma once
// A scripted index server answer for many hits: a search gets the hits (ids
// and ranks only), a document-data request gets the documents asked for,
// each counted. Shared by the application tests and the results benchmark.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/tests/support/scriptedserver.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelprotocol.h"

namespace ScriptedHits {

namespace WP = WimbrelProtocol;

inline int TagOf(mxml_node_t* request, const char* element)
{
    mxml_node_t* inner = XMLHelper::GetElement(request, element);
    int tag = 0;
    XMLHelper::GetInt(inner ? inner : request, WP::tag, tag);
    return tag;
}

// The text of a search answer with hits (ids and ranks only), written
// once, around its tag: what comes before the tag's value, and after.
inline std::pair<std::string, std::string> HitsAnswerText(int hits, bool malformed)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
    mxml_node_t* found = mxmlNewElement(root, WP::foundDocuments);
    XMLHelper::AddInt(found, WP::tag, 0);
    if (malformed) {
        XMLHelper::AddString(found, WP::document, "not a document");
        XMLHelper::AddString(XMLHelper::AddElement(found, WP::document), WP::rank, "-x");
    }
    for (int id = 1; id <= hits && !malformed; ++id) {
        mxml_node_t* document = XMLHelper::AddElement(found, WP::document);
        XMLHelper::AddInt(document, WP::id, id);
        XMLHelper::AddString(document, WP::rank, std::to_string(1.0 - id / (2.0 * hits)));
    }
    mxml_node_t* document = XMLHelper::NewXML(nullptr);
    mxmlAdd(document, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, root);
    std::string text;
    XMLHelper::SaveToString(document, text);
    mxmlDelete(document);
    const std::string tag = std::string("<") + WP::tag + ">";
    const size_t value = text.find(tag) + tag.size();
    return {text.substr(0, value), text.substr(value + 1)};
}

// Answers a search with hits (ids and ranks only) and document-data
// requests with the documents asked for, counting them. malformed: the
// FoundDocuments answer holds no document that can be read. The answer's
// text is written once, so that a search costs the server only its sending.
inline ScriptedServer::Handler ServingHits(int hits, bool malformed, std::atomic<long long>* askedRows)
{
    auto answer = std::make_shared<const std::pair<std::string, std::string>>(HitsAnswerText(hits, malformed));
    return [=](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply("challenge"));
        } else if (name == WP::login) {
            session.Send(IndexLoginReply(true, false, 0));
        } else if (name == WP::search) {
            session.SendText(answer->first + std::to_string(TagOf(request, WP::search)) + answer->second);
        } else if (name == WP::getDocData) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
            mxml_node_t* data = mxmlNewElement(root, WP::documentsData);
            XMLHelper::AddInt(data, WP::tag, TagOf(request, WP::getDocData));
            mxml_node_t* asked = XMLHelper::GetElement(request, WP::getDocData);
            for (mxml_node_t* id = asked ? mxmlGetFirstChild(asked) : nullptr; id; id = mxmlGetNextSibling(id)) {
                if (mxmlGetType(id) != MXML_ELEMENT || std::string(mxmlGetElement(id)) != WP::id)
                    continue;
                int number = 0;
                XMLHelper::GetInt(id, nullptr, number);
                ++*askedRows;
                mxml_node_t* document = XMLHelper::AddElement(data, WP::document);
                XMLHelper::AddInt(document, WP::id, number);
                XMLHelper::AddString(document, WP::path, "/docs/" + std::to_string(number) + ".txt", true);
                XMLHelper::AddDateTime(document, WP::dateModified, 1600000000 + number);
                XMLHelper::AddInt64(document, WP::size, 100 + number);
            }
            session.Send(root);
        } else {
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    };
}

// One document of a scripted answer, with the data the categories read.
struct Doc {
    int id = 0;
    double rank = 0.5;
    std::string path;
    int64_t date = 0;
    int64_t size = 100;
    int itemType = 5;
    std::string language;
    std::string author;
};

// Answers every search with the documents and their data (in the search
// answer itself), and data requests with the same data.
inline ScriptedServer::Handler ServingDocuments(std::vector<Doc> documents)
{
    auto docs = std::make_shared<const std::vector<Doc>>(std::move(documents));
    auto add = [](mxml_node_t* parent, const Doc& doc) {
        mxml_node_t* document = XMLHelper::AddElement(parent, WP::document);
        XMLHelper::AddInt(document, WP::id, doc.id);
        XMLHelper::AddString(document, WP::rank, std::to_string(doc.rank));
        XMLHelper::AddString(document, WP::path, doc.path, true);
        XMLHelper::AddDateTime(document, WP::dateModified, doc.date);
        XMLHelper::AddInt64(document, WP::size, doc.size);
        XMLHelper::AddInt(document, WP::itemType, doc.itemType);
        if (!doc.language.empty())
            XMLHelper::AddString(document, WP::language, doc.language, true);
        if (!doc.author.empty())
            XMLHelper::AddString(document, WP::author, doc.author, true);
    };
    return [docs, add](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply("challenge"));
        } else if (name == WP::login) {
            session.Send(IndexLoginReply(true, false, 0));
        } else if (name == WP::search || name == WP::getDocData) {
            const bool search = name == WP::search;
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
            mxml_node_t* answer = mxmlNewElement(root, search ? WP::foundDocuments : WP::documentsData);
            XMLHelper::AddInt(answer, WP::tag, TagOf(request, search ? WP::search : WP::getDocData));
            for (const Doc& doc : *docs)
                add(answer, doc);
            session.Send(root);
        } else {
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    };
}

} // namespace ScriptedHits
