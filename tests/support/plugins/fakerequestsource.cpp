// A fake datasource that takes requests from the targets through machineRequest.
#include "fakedatasource.h"

#include <QLoggingCategory>

// Uses the same category name as the other fake plug-ins, so one logging rule covers them all.
Q_LOGGING_CATEGORY(lcFakeRequestSource, "fakeplugin")

class FakeRequestSource : public FakeDatasource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.test.datasource" FILE "metadata.json")

public:
    // Fixed name: init looks up the configuration section "fakeRequestSource".
    FakeRequestSource() : FakeDatasource(QStringLiteral("fakeRequestSource"), true) {}

    Q_INVOKABLE QStringList requests() const { return m_requests; }

public slots:
    void machineRequest(QString request, QVariant args)
    {
        // Every request is kept, duplicates included, in arrival order for requests(). args is
        // only logged.
        m_requests.append(request);
        qCInfo(lcFakeRequestSource).noquote()
            << "fakeRequestSource machineRequest" << request << args.toString();
    }

private:
    QStringList m_requests;
};

#include "fakerequestsource.moc"
