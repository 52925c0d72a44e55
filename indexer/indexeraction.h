#pragma once
// IndexerAction::Action: the record by which Culler's threads hand work to the
// indexer thread through its action pipe. Copied by value; the node and the
// exception belong to the action, and whoever handles it releases both
// (ReleaseAction).

#include <mxml.h>

#include "foundation/core/exceptions.h"

class WimbrelServer;

namespace IndexerAction {

enum Kind : int {
    ActionAdminCommand = 0,
    ActionQueryCommand = 1,
    ActionCrawlerResult = 2000,
    ActionCrawlerGone = 2001,
    ActionThreadException = 3002,
    ActionSettingsChanged = 3003,
    ActionSessionEnded = 3004,
    // A query answered on its session's thread failed: the failure is
    // logged (damage starts the rebuild), then its answer (the node) sent.
    ActionQueryFailed = 3005,
};

// Queue indexes: 0 most urgent.
inline constexpr int kPriorityCount = 3;
inline constexpr int kAdminPriority = 0;
inline constexpr int kQueryPriority = 1;
inline constexpr int kCrawlerPriority = 2;

struct Action {
    int kind = 0;
    WimbrelServer* session = nullptr;
    mxml_node_t* node = nullptr;
    HierarchicalException* exception = nullptr;
    int priority = 0;
};

inline Action MakeAction(int kind, int priority, mxml_node_t* node = nullptr,
                         HierarchicalException* exception = nullptr, WimbrelServer* session = nullptr)
{
    Action action;
    action.kind = kind;
    action.priority = priority;
    action.node = node;
    action.exception = exception;
    action.session = session;
    return action;
}

// Deletes the node (unlinking it from any parent) and the exception.
inline void ReleaseAction(Action& action)
{
    if (action.node) {
        mxmlDelete(action.node);
        action.node = nullptr;
    }
    delete action.exception;
    action.exception = nullptr;
}

}  // namespace IndexerAction
