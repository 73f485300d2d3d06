// One fake datasource plug-in; the build gives each copy its name, its init result and the
// folder of its metadata.json.
#include "fakedatasource.h"

#ifdef FAKE_NEEDS_DEPENDENCY
extern "C" int corvane_fake_dependency(void);
#endif

class FakeSourcePlugin : public FakeDatasource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.test.datasource" FILE "metadata.json")

public:
    FakeSourcePlugin() : FakeDatasource(QStringLiteral(FAKE_PLUGIN_NAME), FAKE_INIT_SUCCEEDS)
    {
#ifdef FAKE_NEEDS_DEPENDENCY
        corvane_fake_dependency();
#endif
    }
};

#include "fakesourceplugin.moc"
