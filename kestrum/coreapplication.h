#pragma once

#include "kestrum/kestrum_export.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>

namespace Kestrum {

// Console application object of the library. Other parts of the library recognise it by its
// object name and only wait inside a local event loop while its static exec() runs.
class KESTRUM_EXPORT CoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    CoreApplication(int& argc, char** argv);
    ~CoreApplication() override;

    static int exec();
    static bool isRunning();
    static bool isRestartRequested();

    static QLocale locale();
    static void changeLocale(QLocale locale);

public slots:
    virtual void onRestart();
    virtual void onQuit();
    virtual void onFatalError(const QString& source, const QString& errorMsg);
};

// Posted to the application object whenever the library's locale changes.
class KESTRUM_EXPORT LocaleEvent : public QEvent
{
public:
    LocaleEvent();
    ~LocaleEvent() override;

    QLocale locale() const;

    static const int type;
};

} // namespace Kestrum
