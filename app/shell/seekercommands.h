#pragma once
// SeekerCommands: the commands that reach Seeker from other programs over
// the session bus (search, update all, update folder) and the bookmarks
// window's command, with the search windows they open. Made after the
// application controller has started; Quit runs before it terminates.
//
// Main thread only.

#include <QObject>

#include <memory>

class SearchCenterController;
class SearchWindows;
class SingleInstance;

class SeekerCommands : public QObject {
    Q_OBJECT
public:
    // instance may be null (no session bus).
    SeekerCommands(SearchCenterController& controller, SingleInstance* instance);
    ~SeekerCommands() override;

    SearchWindows& Windows() { return *mWindows; }
    void OpenBookmarksWindow();
    // Records whether the bookmarks window is open, closes it and the
    // search windows.
    void Quit();

private:
    SearchCenterController& mController;
    std::unique_ptr<SearchWindows> mWindows;
};
