#pragma once
// A search center pumped by a timer, with one search tab in a window: the
// frame of the tests that drive a tab against an index source.

#include <QMainWindow>
#include <QTimer>

#include <memory>

#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "client/searchcenter.h"

class TabHarness {
public:
    explicit TabHarness(bool multiIndex)
    {
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mCenter = WBInitSearchCenter(nullptr, nullptr, multiIndex, false);
        QObject::connect(&mIdle, &QTimer::timeout, [this] { WBIdle(mCenter); });
        mIdle.start(5);
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
    }
    ~TabHarness()
    {
        mTab.reset();
        mWindow.reset();
        mIdle.stop();
        WBReleaseSearchCenter(mCenter);
    }
    TabHarness(const TabHarness&) = delete;
    TabHarness& operator=(const TabHarness&) = delete;

    SearchCenter* Center() const { return static_cast<SearchCenter*>(mCenter); }
    UserDefaults& Defaults() { return *mDefaults; }
    QMainWindow* Window() const { return mWindow.get(); }
    SearchTabController* Tab() const { return mTab.get(); }

    // A tab in a shown window, once it has ticked source.
    SearchTabController* Open(SearchSource* source, QSize size)
    {
        mWindow = std::make_unique<QMainWindow>();
        mTab = std::make_unique<SearchTabController>(mCenter, *mDefaults, mWindow.get());
        mWindow->setCentralWidget(mTab->View());
        mWindow->resize(size);
        mWindow->show();
        EXPECT_TRUE(PumpUntil([&] { return mTab->CheckStateOf(source) == 1; }));
        return mTab.get();
    }
    // The search heard from its sources and its count is shown.
    bool Done()
    {
        return PumpUntil([&] { return mTab->SearchFinished() && !mTab->IsProcessing() && !mTab->CountText().isEmpty(); });
    }
    bool Search(const QString& text)
    {
        mTab->CriterionField()->setText(text);
        mTab->PerformSearch();
        return Done();
    }

private:
    WBSearchCenterRef mCenter = nullptr;
    QTimer mIdle;
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<QMainWindow> mWindow;
    std::unique_ptr<SearchTabController> mTab;
};
