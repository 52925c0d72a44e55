#pragma once
// SeekerCommands: the commands that reach Seeker from other programs over
// the session bus (search, update all, update folder) and the bookmarks
// window's command; it also installs the event rewrites. Searches go to the controller's search windows. Made
// after the application controller has started; Quit runs before it
// terminates.
//
// Main thread only.

#include <QObject>

#include <memory>

class EventRewriter;
class SeekerController;
class SingleInstance;

class SeekerCommands : public QObject {
    Q_OBJECT
public:
    // instance may be null (no session bus).
    SeekerCommands(SeekerController& controller, SingleInstance* instance);
    ~SeekerCommands() override;

    void OpenBookmarksWindow();
    // Records whether the bookmarks window is open and closes it.
    void Quit();

private:
    SeekerController& mController;
    std::unique_ptr<EventRewriter> mRewriter;
    bool mQuit = false;
};
