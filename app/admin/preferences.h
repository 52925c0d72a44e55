#pragma once
// Preferences: the one preferences window, titled "Preferences". Its tab
// bar has an item per pane class (the actions of a hidden toolbar); a pane is made the first time its item is chosen, the window
// takes the pane's size keeping its top edge, and every loaded pane applies
// its changes when the window stops being active or closes. Closing the
// window ends the object; the next request makes a new one whose panes read
// the stored settings again. Ctrl+W and Esc close it, Ctrl+Q quits. Main thread only. The application lists the
// General, Files, Index and New Versions panes, and System Menu while
// its program is installed.
//
// PreferencePaneVersionChecking: the New Versions pane (automatic checks
// and beta versions, user defaults of the application). Without a version
// list address the boxes show unticked and disabled, and store nothing.

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <vector>

class Preferences;
class QAction;
class QCheckBox;
class QToolBar;

class PreferencePane : public QObject {
    Q_OBJECT
public:
    explicit PreferencePane(Preferences* preferences) : mPreferences(preferences) {}
    ~PreferencePane() override;
    QWidget* View() const { return mView; }
    virtual void Load() {}
    virtual void ApplyChanges() {}
    virtual void Close() {}

protected:
    QWidget* mView = nullptr;
    Preferences* mPreferences;
};

// A pane class: its identifier (the nib name), toolbar title and maker.
struct PreferencePaneClass {
    QString className;
    QString identifier;
    QString title;
    std::function<PreferencePane*(Preferences*)> make;
};

class Preferences : public QMainWindow {
    Q_OBJECT
public:
    // The one window, made with these pane classes when there is none.
    static Preferences* UniquePreferences(std::vector<PreferencePaneClass> paneClasses);
    static Preferences* OpenedPreferences();
    // Closes the open window, as its close button does.
    static void ClosePreferences();
    // The pane classes the application lists.
    static std::vector<PreferencePaneClass> ApplicationPaneClasses();

    // Shows that pane class's pane (as a click on its item) and returns it.
    PreferencePane* SwitchToPreferencePane(const QString& className);
    void ApplyChanges();
    PreferencePane* CurrentPane() const { return mCurrentPrefPane; }
    // The window closes, its panes with it.
    bool Closing() const { return mClosing; }
    const std::vector<PreferencePane*>& LoadedPanes() const { return mLoadedPanes; }
    QToolBar* Toolbar() const { return mToolbar; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    explicit Preferences(std::vector<PreferencePaneClass> paneClasses);
    ~Preferences() override;
    void ToolbarActionWithIdentifier(const QString& identifier);
    void SwitchTo(PreferencePane* pane, const PreferencePaneClass& paneClass);

    static QPointer<Preferences> sUniquePreferences;
    std::vector<PreferencePaneClass> mPaneClasses;
    std::vector<PreferencePane*> mLoadedPanes;
    std::vector<int> mLoadedClassIndexes;
    PreferencePane* mCurrentPrefPane = nullptr;
    QWidget* mCurrentView = nullptr;
    QToolBar* mToolbar;
    class QTabBar* mTabBar;
    bool mClosing = false;
    bool mWasActive = false;
};

class PreferencePaneVersionChecking : public PreferencePane {
    Q_OBJECT
public:
    explicit PreferencePaneVersionChecking(Preferences* preferences);
    void Load() override;
    void ApplyChanges() override;
    void Change();

    QCheckBox* mVersCheckingChk;
    QCheckBox* mBetaVersCheckingChk;

private:
    bool mHasAddress = false;
};
