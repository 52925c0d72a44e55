#pragma once
// The modal depth of the application: every modal dialog or alert runs
// inside a ModalScope. Source notifications wait while the depth is above
// 0 and are delivered when the last modal loop ends (ModalTracker::ended).
// Main thread only.

#include <QObject>

class ModalTracker : public QObject {
    Q_OBJECT
public:
    static ModalTracker& Instance();
    int Depth() const { return mDepth; }

signals:
    // The last modal loop has ended.
    void ended();

private:
    friend class ModalScope;
    int mDepth = 0;
};

class ModalScope {
public:
    ModalScope() { ++ModalTracker::Instance().mDepth; }
    ~ModalScope();
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;
};
