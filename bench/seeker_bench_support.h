#pragma once
// What the Seeker benchmarks share: one offscreen application, event
// pumping until a condition holds, and the process's resident memory.

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace SeekerBench {

inline QApplication& Application()
{
    static int argc = 1;
    static char name[] = "seeker-bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication application(argc, argv);
    return application;
}

// Runs the event loop until done() holds; false when the time ran out.
inline bool Pump(const std::function<bool()>& done, int milliseconds = 120000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop until done() holds, sleeping while no event comes (a
// coarse timer wakes it to check the time); false when the time ran out.
inline bool PumpWaiting(const std::function<bool()>& done, int milliseconds = 120000)
{
    QDeadlineTimer deadline(milliseconds);
    QTimer wake;
    wake.start(100);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline double ResidentMiB()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * 4096.0 / (1024 * 1024);
}

} // namespace SeekerBench
