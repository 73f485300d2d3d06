// One fake target plug-in; the build gives each copy its name, its init result and the folder
// of its metadata.json.
#include "faketarget.h"

class FakeTargetPlugin : public FakeTarget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.test.target" FILE "metadata.json")

public:
    FakeTargetPlugin() : FakeTarget(QStringLiteral(FAKE_PLUGIN_NAME), FAKE_INIT_SUCCEEDS) {}
};

#include "faketargetplugin.moc"
