/*
 * Carries the host's datasets to a cloud over HTTP through libcurl. init reads the target's
 * settings (base URL, key, timeout, proxy, extra CA file), checks the base URL, and fetches a
 * connector key when none is configured. processData offers each dataset to the permission gate,
 * which either sends it on, holds it while a question about its machine runs, or drops it.
 * dispatch picks a sender by the variant's type name, and sendData wraps the row in the JSON
 * envelope given to the upload queue. Questions are CloudRequests kept in m_questions by machine;
 * askNext starts the ones the gate wants, and a single-shot timer wakes it again when the gate
 * next has work.
 */
#include "ostrel.h"

#include "cloudrequest.h"
#include "curleasy.h"
#include "curlmulti.h"
#include "ostrellogging.h"
#include "ostrelrows.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"
#include "uploadqueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>

#include <climits>

// timestampText writes this same layout by hand for years 1000 to 9999.
const QString Ostrel::c_datetimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

namespace {

const QString c_defaultBaseUrl = QStringLiteral("https://cloud.ostrel.com/corvane");

// Only empty text, "0" and "false" in any case read as false after trimming. For example " FALSE "
// is false, while "off" or "no" read as true.
bool readBool(const QVariant& value)
{
    const QString text = value.toString().trimmed();
    return !(text.isEmpty() || text == QLatin1String("0") ||
             text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

// A text setting as it stands in the file: the INI reader splits a value at every unquoted
// comma, also at one inside a URL's password, and the parts are joined again.
QString textSetting(const QVariantMap& section, const QString& key,
                    const QString& fallback = QString())
{
    // A missing key gives the fallback, but a key that is present with an empty value gives the
    // empty string. So "baseurl=" yields an empty URL, which init then rejects with "it is empty".
    const auto value = section.constFind(key);
    if (value == section.constEnd())
        return fallback;
    if (value->type() == QVariant::StringList)
        return value->toStringList().join(QLatin1Char(','));
    return value->toString();
}

// Why the cloud's base URL cannot be used; empty when it can. Uploads hand it to libcurl as it
// stands and the questions add their path and parse it leniently, so both readers must take it.
QString baseUrlFault(const QString& text)
{
    if (text.trimmed().isEmpty())
        return QStringLiteral("it is empty");
    CURLU* parsed = curl_url();
    // Frees the curl URL handle on every return below.
    const auto cleanup = qScopeGuard([parsed] { curl_url_cleanup(parsed); });
    const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, text.toUtf8().constData(), 0);
    if (code != CURLUE_OK)
        return QStringLiteral("it is no URL (%1)").arg(QString::fromUtf8(curl_url_strerror(code)));
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return QStringLiteral("it names no http or https address");
    if (url.host().isEmpty())
        return QStringLiteral("it names no host");
    return QString();
}

// Percent-encodes the UTF-8 bytes, so a key or machine name stays one path segment: "a/b" becomes
// "a%2Fb".
QString encoded(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

} // namespace

Ostrel::Ostrel(QObject* parent)
    // The hold's clock measures spans and stamps arrivals for the envelope, which is in UTC
    // anyway; UTC also spares the local-time look-up every dataset would otherwise pay.
    : QObject(parent), m_gate([] { return QDateTime::currentDateTimeUtc(); })
{
    // Keyed by the QVariant's type name. dispatch looks the name up, and a type with no sender
    // here is warned about and skipped.
    m_senders.insert("SwVerV1", &Ostrel::sendSwver);
    m_senders.insert("GeneralV1", &Ostrel::sendGeneral);
    m_senders.insert("StateV1", &Ostrel::sendState);
    m_senders.insert("OrderV1", &Ostrel::sendOrder);
    m_senders.insert("NotificationsAddV1", &Ostrel::sendNotificationAdd);
    m_senders.insert("NotificationsRemoveV1", &Ostrel::sendNotificationRemove);
    m_senders.insert("NotificationsRemoveAllV1", &Ostrel::sendNotificationRemoveAll);
    m_senders.insert("MaintenanceDefinitionV1", &Ostrel::sendMaintenanceDefinition);
    m_senders.insert("MaintenanceDefinitionsV1", &Ostrel::sendMaintenanceDefinitions);
    m_senders.insert("MaintenanceDataV1", &Ostrel::sendMaintenanceData);
    m_senders.insert("MaintenanceDatasV1", &Ostrel::sendMaintenanceDatas);
    m_senders.insert("SensorDefinitionsV1", &Ostrel::sendSensorDefinition);
    m_senders.insert("SensorDataV1", &Ostrel::sendSensorData);
    m_senders.insert("ConditionGroupDefinitionsV1", &Ostrel::sendConditionGroupDefinitions);
    m_senders.insert("ConditionDefinitionsV2", &Ostrel::sendConditionDefinitions);
    m_senders.insert("ConditionDatasV2", &Ostrel::sendConditionActualvalues);

    // Called by the upload queue for a transfer before it is used. A transfer already at the
    // current options version is left alone. After a second init, m_optionsVersion is 2, so a
    // transfer set up under version 1 gets every option and the URL again.
    m_uploads = new UploadQueue(
        [this](CurlEasy* transfer) {
            if (transfer->optionsVersion() == m_optionsVersion)
                return;
            transfer->setOptionsVersion(m_optionsVersion);
            setCurlOptions(transfer);
            transfer->set(CURLOPT_URL, m_baseUrl);
            // A timeout of 0 means no overall limit in libcurl. The low-speed pair gives up on a
            // transfer that stays below 1 byte per second for m_stallSeconds.
            curl_easy_setopt(transfer->handle(), CURLOPT_TIMEOUT, long(m_timeout));
            // Also without an overall limit, an upload that hears nothing for this long is
            // given up and retried: a cloud that accepts and never answers must not collect
            // transfers and sockets without end.
            curl_easy_setopt(transfer->handle(), CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(transfer->handle(), CURLOPT_LOW_SPEED_TIME, long(m_stallSeconds));
        },
        this);
    // The queue and the refused tally both report changes, so the pending figures are republished
    // after each one.
    m_uploads->setPendingChanged([this] { publishPending(); });
    m_refused.setChanged([this] { publishPending(); });

    // The questions' connections are kept beside the uploads': with thousands of machines to
    // ask, each question would otherwise pay a new connection (and handshake).
    CurlMulti::threadInstance()->setConnectionCache(UploadQueue::c_connectionCache +
                                                    c_maxQuestions + c_maxReaskQuestions);

    // On each wake it tells any hold lines that are due and starts waiting questions. askNext
    // re-arms the timer through schedulePermissionQuestions.
    m_permissionTimer.setSingleShot(true);
    connect(&m_permissionTimer, &QTimer::timeout, this, [this] {
        m_gate.tellDue();
        askNext();
    });
}

Ostrel::~Ostrel()
{
    // Counts queued uploads (those running included) and, separately, the datasets the gate still
    // holds.
    const int queued = m_uploads->held() + m_uploads->running();
    if (queued > 0 || m_gate.heldTotal() > 0) {
        qCAccountWarning(ostrel) << QStringLiteral(
                                        "Stopping with %1 rows not uploaded yet (%2 of them "
                                        "in transfer) and %3 datasets still waiting for "
                                        "their machine's permission; they are lost")
                                        .arg(QString::number(queued),
                                             QString::number(m_uploads->running()),
                                             QString::number(m_gate.heldTotal()));
    }
    // The tally is detached from publishPending first, so the last tell and the steps after it
    // publish nothing more.
    m_refused.setChanged({});
    m_refused.tell();
    m_pending->setTold();
    m_gate.endDropping();
    m_uploads->endDropping();
    m_gate.endForgetting();
    // Each question still open is named before it is deleted.
    for (auto question = m_questions.cbegin(); question != m_questions.cend(); ++question) {
        qCInfo(ostrel) << QStringLiteral("Asking about %1 given up: stopping")
                              .arg(boundedOutside(question.key()));
    }
    // Uploads and questions still running end silently before the members they use go.
    qDeleteAll(m_questions);
    m_questions.clear();
    delete m_uploads;
    // Any CurlEasy still parented directly to this object goes last, after the queue.
    const auto transfers = findChildren<CurlEasy*>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(transfers);
}

QString Ostrel::getPluginName()
{
    return QStringLiteral("ostrel");
}

bool Ostrel::init(QMap<QString, QVariant>* config, QMap<QString, QVariant>*)
{
    // Without a config both sections are empty maps, so the default base URL, the default timeout
    // and the system proxy apply.
    const QVariantMap section =
        config ? config->value(QStringLiteral("ostrel")).toMap() : QVariantMap();
    const QVariantMap proxySection =
        config ? config->value(QStringLiteral("proxy")).toMap() : QVariantMap();

    // Bumped first, so every upload transfer reapplies its options, including a changed URL or
    // proxy, on its next use.
    ++m_optionsVersion;
    m_baseUrl = textSetting(section, QStringLiteral("baseurl"), c_defaultBaseUrl);
    m_key = textSetting(section, QStringLiteral("key"));
    // A certificate authority trusted besides the system's, for a cloud with its own.
    const QString caFile = textSetting(section, QStringLiteral("cafile"));
    // An empty cafile keeps whatever m_caFile already holds; only a non-empty value replaces it.
    if (!caFile.isEmpty()) {
        m_caFile = caFile;
        qCInfo(ostrel) << QStringLiteral("Trusting the certificate authority in %1 besides the "
                                         "system's")
                              .arg(caFile);
    }
    // An absent timeout gives the default. A present timeout that is not an unsigned number, such
    // as "abc", becomes 0, the same as an explicit "0": a warning follows, and waitSeconds then
    // uses the default.
    bool ok = true;
    m_timeout = section.contains(QStringLiteral("timeout"))
                    ? section.value(QStringLiteral("timeout")).toString().toUInt(&ok)
                    : c_defaultWaitSeconds;
    if (!ok)
        m_timeout = 0;
    m_uploads->setTransferTimeout(m_timeout);
    if (m_timeout == 0) {
        qCWarning(ostrel) << QStringLiteral("Timeout %1 gives no limit for waiting on the cloud; "
                                            "waiting up to %2 seconds for its answers")
                                 .arg(section.value(QStringLiteral("timeout")).toString(),
                                      QString::number(c_defaultWaitSeconds));
    }

    // When useSystemProvided is absent, the system proxy is used.
    const bool useSystemProvided =
        proxySection.contains(QStringLiteral("useSystemProvided"))
            ? readBool(proxySection.value(QStringLiteral("useSystemProvided")))
            : true;
    QString host = textSetting(proxySection, QStringLiteral("host"));
    // -1 marks that no port was given, so the host is then used as it stands.
    int port = -1;
    if (proxySection.contains(QStringLiteral("port"))) {
        port = proxySection.value(QStringLiteral("port")).toString().toInt(&ok);
        if (!ok)
            port = 0;
    }
    const QString user = textSetting(proxySection, QStringLiteral("user"));
    const QString password = textSetting(proxySection, QStringLiteral("password"));

    m_proxy.clear();
    m_proxyUserPassword.clear();
    if (host.isEmpty()) {
        if (useSystemProvided)
            getSystemProxy(m_proxy, m_proxyUserPassword);
    } else {
        if (!host.contains(QLatin1String("://")))
            host = QStringLiteral("http://%1").arg(host);
        // One substitution pass: a percent-encoded login in the host ("%2F") must stay as it is.
        m_proxy = port != -1 ? QStringLiteral("%1:%2").arg(host, QString::number(port)) : host;
    }
    // The login is set whenever a user is given, also for a proxy taken from the system.
    if (!user.isEmpty())
        m_proxyUserPassword = QStringLiteral("%1:%2").arg(user, password);
    if (!m_proxy.isEmpty())
        qCInfo(ostrel) << QStringLiteral("Using proxy: %1").arg(maskedUrl(m_proxy));
    const QString fault = baseUrlFault(m_baseUrl);
    // A base URL fault turns the target off: init returns false. The masked URL is shown only when
    // the URL is not empty.
    if (!fault.isEmpty()) {
        const QString value =
            m_baseUrl.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(maskedUrl(m_baseUrl));
        qCCritical(ostrel) << QStringLiteral("Cannot use ostrel/baseurl%1: %2; the cloud target is "
                                             "off until the next start")
                                  .arg(value, fault);
        return false;
    }
    qCInfo(ostrel) << QStringLiteral("Using url: %1").arg(maskedUrl(m_baseUrl));
    if (QUrl(m_baseUrl, QUrl::TolerantMode)
            .scheme()
            .compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
        qCWarning(ostrel) << QStringLiteral("The cloud URL is plain http: the connector key and "
                                            "all data travel unencrypted");
    }

    // A configured key is kept as it is, and the gate learns that the key is not new.
    if (!m_key.isEmpty()) {
        m_keyIsNew = false;
        m_gate.setKeyIsNew(false);
        return true;
    }
    qCInfo(ostrel) << QStringLiteral("No key existed in config.");
    // Otherwise a key is fetched from the cloud while init blocks, then written back to the config
    // under ostrel/key.
    const QString key = getConnectorId(&ok);
    if (!ok || key.isEmpty()) {
        qCCritical(ostrel) << QStringLiteral("Without a connector key nothing can be uploaded; "
                                             "the cloud target is off until the next start");
        return false;
    }
    m_key = key;
    emit writeConfig(QStringLiteral("ostrel/key"), key);
    m_keyIsNew = true;
    m_gate.setKeyIsNew(true);
    return true;
}

void Ostrel::getSystemProxy(QString&, QString&)
{
    qCWarning(ostrel) << "Reading proxy currently not supported on non Windows platforms :(";
}

// Shared by the upload transfers, the questions and the key request, so all of them use the same
// proxy, CA and redirect rules.
void Ostrel::setCurlOptions(CurlEasy* transfer)
{
    CURL* handle = transfer->handle();
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // Redirects may not leave TLS (the key stands in the URL) and may not go on forever.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // An https base only allows redirects to https; an http base allows both schemes.
    const bool plainBase = m_baseUrl.startsWith(QLatin1String("http:"), Qt::CaseInsensitive);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, plainBase ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
    transfer->set(CURLOPT_PROXY, m_proxy);
    if (!m_proxyUserPassword.isEmpty()) {
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
        transfer->set(CURLOPT_PROXYUSERPWD, m_proxyUserPassword);
    }
    // libcurl stops a transfer whose answer is known to be larger than c_maxAnswerBytes.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(UploadQueue::c_maxAnswerBytes));
    if (!m_caFile.isEmpty())
        transfer->set(CURLOPT_CAINFO, m_caFile);
}

// A timeout of 0 still waits for the default number of seconds.
unsigned Ostrel::waitSeconds() const
{
    return m_timeout == 0 ? c_defaultWaitSeconds : m_timeout;
}

// The caller owns the request; getConnectorId holds it in a unique_ptr.
CloudRequest* Ostrel::newRequest(const QString& failurePrefix, const QUrl& url)
{
    auto* request = new CloudRequest(failurePrefix, this);
    setCurlOptions(request->transfer());
    request->start(url, m_timeout, waitSeconds());
    return request;
}

QString Ostrel::getConnectorId(bool* ok)
{
    qCInfo(ostrel) << QStringLiteral("Getting a connector key");
    *ok = false;
    const QUrl url(QStringLiteral("%1/connectorId").arg(m_baseUrl), QUrl::TolerantMode);
    const std::unique_ptr<CloudRequest> request(
        newRequest(QStringLiteral("Getting key failed."), url));
    // wait returning false means the wait was given up; a request that is not ok, or an answer
    // without connectorId, leaves *ok false and returns an empty key.
    if (!request->wait()) {
        qCInfo(ostrel) << QStringLiteral("Getting a connector key given up: stopping");
        return QString();
    }
    if (!request->ok())
        return QString();
    const QString key = request->answer().value(QStringLiteral("connectorId")).toString();
    if (key.isEmpty()) {
        qCWarning(ostrel) << QStringLiteral(
            "Getting key failed. Parsing error: No connectorId key found");
        return QString();
    }
    qCInfo(ostrel) << QStringLiteral("Got a new connector key from the cloud");
    *ok = true;
    return key;
}

CloudRequest* Ostrel::startQuestion(const QString& machine, bool forTheGate)
{
    auto* question = new CloudRequest(QStringLiteral("Checking key failed."), this);
    setCurlOptions(question->transfer());
    // The question is registered under its machine before it starts, so isEnabled and askNext find
    // it. Only gate questions report their end to onAnswered; a direct question is waited on by
    // its caller.
    m_questions.insert(machine, question);
    if (forTheGate) {
        // The gate gathers the failures of its questions into one line.
        question->keepFailures();
        connect(question, &CloudRequest::finished, this,
                [this, machine, question] { onAnswered(machine, question); });
    }
    // The path is base/isEnabled/key/machine, with the key and machine percent-encoded.
    question->start(
        QUrl(QStringLiteral("%1/isEnabled/%2/%3").arg(m_baseUrl, encoded(m_key), encoded(machine)),
             QUrl::TolerantMode),
        m_timeout, waitSeconds());
    return question;
}

bool Ostrel::isEnabled(const QString& machine, bool* ok)
{
    *ok = false;
    // A QPointer, so a question already deleted reads as null here and a new question is asked
    // instead.
    const QPointer<CloudRequest> open = m_questions.value(machine);
    if (open) {
        // The target asks about this machine already; its answer is the answer.
        if (!open->wait()) {
            qCInfo(ostrel) << QStringLiteral("Asking about %1 given up: stopping")
                                  .arg(boundedOutside(machine));
            return false;
        }
        *ok = permission(machine) != Undecided;
        return permission(machine) == Allowed;
    }
    qCInfo(ostrel) << QStringLiteral("Asking the cloud whether data of %1 may be uploaded")
                          .arg(boundedOutside(machine));
    // The gate is told when this blocking question starts and when it ends; it is removed from
    // m_questions before the gate hears the end.
    m_gate.questionStarted(machine);
    CloudRequest* question = startQuestion(machine, false);
    const bool answered = question->wait();
    m_questions.remove(machine);
    m_gate.questionEnded(machine);
    bool enabled = false;
    if (answered && question->ok()) {
        enabled = question->answer().value(QStringLiteral("enabled")).toBool(false);
        *ok = true;
        qCInfo(ostrel) << QStringLiteral("Key for %1 is %2")
                              .arg(boundedOutside(machine), enabled ? QStringLiteral("enabled")
                                                                    : QStringLiteral("disabled"));
    } else if (!answered) {
        qCInfo(ostrel)
            << QStringLiteral("Asking about %1 given up: stopping").arg(boundedOutside(machine));
    }
    // Deleted from the event loop, as onAnswered does for its questions.
    question->deleteLater();
    return enabled;
}

Ostrel::E_Permission Ostrel::permission(const QString& machine) const
{
    switch (m_gate.permission(machine)) {
    case PermissionGate::Answer::Allowed:
        return Allowed;
    case PermissionGate::Answer::NotAllowed:
        return NotAllowed;
    case PermissionGate::Answer::Undecided:
        break;
    }
    return Undecided;
}

void Ostrel::processData(const QDateTime&, const QString& machine, const QString&,
                         const QVariant& data)
{
    // The figures are published on every way out, including a drop.
    const auto publish = qScopeGuard([this] { publishPending(); });
    switch (m_gate.offer(machine, data)) {
    case PermissionGate::Offer::Send:
        dispatch(machine, data);
        break;
    case PermissionGate::Offer::Held:
        askNext();
        break;
    case PermissionGate::Offer::Dropped:
        m_refused.dropped(machine, 1);
        break;
    }
}

void Ostrel::publishPending()
{
    // Rows not yet uploaded (running ones included), rows in transfer, datasets the gate holds,
    // and the refused drops not yet told.
    m_pending->set({m_uploads->held() + m_uploads->running(), m_uploads->running(),
                    m_gate.heldTotal(), m_refused.untold()});
}

void Ostrel::askNext()
{
    PermissionGate::Question next;
    // Starts every question the gate wants now. A machine named in giveUp loses its running
    // question, which is abandoned before its place is reused.
    while (m_gate.nextQuestion(&next)) {
        if (!next.giveUp.isEmpty()) {
            // Its place goes to a new machine; the gate asks it again in the lane.
            CloudRequest* given = m_questions.take(next.giveUp);
            if (given) {
                given->abandon();
                given->deleteLater();
            }
        }
        if (next.first) {
            qCInfo(ostrel) << QStringLiteral("Asking the cloud whether data of %1 may be uploaded")
                                  .arg(boundedOutside(next.machine));
        }
        startQuestion(next.machine, true);
    }
    // Re-armed after the loop, from whatever the gate now has waiting.
    schedulePermissionQuestions();
}

void Ostrel::onAnswered(const QString& machine, CloudRequest* question)
{
    const auto publish = qScopeGuard([this] { publishPending(); });
    // Deleted from the event loop: the question's transfer is still telling its end.
    question->deleteLater();
    // A question that was replaced or given up is no longer the one in the map; its answer is
    // ignored, though it is still deleted above.
    if (m_questions.value(machine) != question)
        return;
    m_questions.remove(machine);
    // Failed unless the request is ok; an ok answer without "enabled" reads as Disabled.
    PermissionGate::Ending ending = PermissionGate::Ending::Failed;
    if (question->ok()) {
        ending = question->answer().value(QStringLiteral("enabled")).toBool(false)
                     ? PermissionGate::Ending::Enabled
                     : PermissionGate::Ending::Disabled;
    }
    bool allowed = false;
    bool told = false;
    const std::deque<HeldDataset> released =
        m_gate.answered(machine, ending, question->failure(), &allowed, &told);
    if (told) {
        qCInfo(ostrel) << QStringLiteral("Key for %1 is %2")
                              .arg(boundedOutside(machine),
                                   ending == PermissionGate::Ending::Enabled
                                       ? QStringLiteral("enabled")
                                       : QStringLiteral("disabled"));
    }
    // Allowed datasets are sent with their arrival times; otherwise every released dataset is
    // counted as dropped for the machine.
    if (allowed) {
        for (const HeldDataset& dataset : released)
            dispatchHeld(machine, dataset);
    } else {
        m_refused.dropped(machine, int(released.size()));
    }
    askNext();
}

void Ostrel::schedulePermissionQuestions()
{
    const qint64 due = m_gate.msUntilDue();
    // -1 from the gate stops the timer. Any other value is clamped to INT_MAX, because QTimer
    // takes an int.
    if (due < 0)
        m_permissionTimer.stop();
    else
        m_permissionTimer.start(int(qMin<qint64>(due, INT_MAX)));
}

void Ostrel::dispatchHeld(const QString& machine, const HeldDataset& held)
{
    // sendData stamps a held row with its arrival time instead of the current time; clearing it
    // afterwards lets live rows use the current time again.
    m_rowTime = held.arrived.toUTC();
    dispatch(machine, held.data);
    m_rowTime = QDateTime();
}

void Ostrel::dispatch(const QString& machine, const QVariant& data)
{
    // A variant with no type name gives an empty name, which finds no sender and draws the
    // warning.
    const QByteArray type(data.typeName() ? data.typeName() : "");
    const Sender sender = m_senders.value(type, nullptr);
    if (!sender) {
        qCWarning(ostrel) << QStringLiteral(
                                 "Uploading %1 to Ostrel Cloud isn't supported with this "
                                 "Corvane version.")
                                 .arg(QString::fromLatin1(type));
        return;
    }
    (this->*sender)(machine, data);
}

void Ostrel::sendData(const QString& table, const QList<QVariant>& row, const QString& machine)
{
    // The envelope is what QJsonDocument writes for {"data", "key", "table", "timestamp"}
    // (members in that order, compact); only the row needs the JSON writer, the rest is put
    // around it, with the key and table escaped once.
    const QByteArray data = rowToJsonText(row);
    // The escaped key is cached and recomputed only when the key changes. Each table name is
    // escaped once and kept for as long as this object lives.
    if (m_escapedKey.isEmpty() || m_escapedKeyFor != m_key) {
        m_escapedKey = jsonString(m_key);
        m_escapedKeyFor = m_key;
    }
    auto escapedTable = m_escapedTables.constFind(table);
    if (escapedTable == m_escapedTables.cend())
        escapedTable = m_escapedTables.insert(table, jsonString(table));
    const QByteArray timestamp =
        timestampText(m_rowTime.isValid() ? m_rowTime : QDateTime::currentDateTimeUtc());

    QByteArray body;
    // The 40 bytes are exactly the fixed text written below: 8 + 7 + 9 + 14 + 2.
    body.reserve(data.size() + m_escapedKey.size() + escapedTable->size() + timestamp.size() + 40);
    body += "{\"data\":";
    body += data;
    body += ",\"key\":";
    body += m_escapedKey;
    body += ",\"table\":";
    body += *escapedTable;
    body += ",\"timestamp\":\"";
    body += timestamp;
    body += "\"}";
    m_uploads->submit(PendingUpload{table, machine, body, 0});
}

QByteArray Ostrel::jsonString(const QString& text)
{
    // The JSON writer's own escaping: the one string of an array, without the brackets.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // For a"b the writer gives ["a\"b"], and stripping one byte at each end leaves "a\"b" with its
    // quotes.
    return array.mid(1, array.size() - 2);
}

QByteArray Ostrel::timestampText(const QDateTime& utc)
{
    // c_datetimeFormat without parsing the format for every row.
    const QDate date = utc.date();
    const QTime time = utc.time();
    // Four fixed digits can only hold years 1000 to 9999; any other year goes through the format
    // string instead.
    if (date.year() < 1000 || date.year() > 9999)
        return utc.toString(c_datetimeFormat).toLatin1();
    // Written digit by digit: the formatting of the C library cost more than the rest of the row.
    char text[23];
    // Writes right to left and pads with zeros: month 3 gives "03", and 7 milliseconds give "007".
    const auto put = [&text](int at, int value, int digits) {
        for (int i = at + digits - 1; i >= at; --i, value /= 10)
            text[i] = char('0' + value % 10);
    };
    put(0, date.year(), 4);
    text[4] = '-';
    put(5, date.month(), 2);
    text[7] = '-';
    put(8, date.day(), 2);
    text[10] = ' ';
    put(11, time.hour(), 2);
    text[13] = ':';
    put(14, time.minute(), 2);
    text[16] = ':';
    put(17, time.second(), 2);
    text[19] = '.';
    put(20, time.msec(), 3);
    return QByteArray(text, int(sizeof text));
}
