#include "loadcloud.h"

#include "wallclock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QUrl>

#include <algorithm>

// m_server is declared last, so it is destroyed first, before the state its handler reads.
LoadCloud::LoadCloud(QByteArray key)
    : m_key(std::move(key)),
      m_server(std::make_unique<HttpStub>(
          [this](const HttpStubRequest& request) { return handle(request); }))
{
}

LoadCloud::~LoadCloud() = default;

bool LoadCloud::start()
{
    return m_server->start();
}

QString LoadCloud::baseUrl() const
{
    return m_server->origin() + QStringLiteral("/api");
}

void LoadCloud::setLatePermission(const QString& prefix, int ms)
{
    QMutexLocker lock(&m_mutex);
    m_lateprefix = prefix;
    m_lateMs = ms;
}

void LoadCloud::setSilentQuestions(double share, quint32 seed)
{
    QMutexLocker lock(&m_mutex);
    m_silentQuestions = share;
    m_questionRandom.seed(seed);
}

void LoadCloud::setUnansweredQuestions(const QString& prefix)
{
    QMutexLocker lock(&m_mutex);
    m_unansweredPrefix = prefix;
}

void LoadCloud::setGarbageQuestions(const QString& prefix)
{
    QMutexLocker lock(&m_mutex);
    m_garbagePrefix = prefix;
}

void LoadCloud::setSilentMachine(const QString& prefix)
{
    QMutexLocker lock(&m_mutex);
    m_silentMachine = prefix;
}

void LoadCloud::setSlowMachine(const QString& prefix, int fromMs, int toMs, quint32 seed)
{
    QMutexLocker lock(&m_mutex);
    m_slowMachine = prefix;
    m_slowFromMs = fromMs;
    m_slowToMs = toMs;
    m_slowRandom.seed(seed);
}

bool LoadCloud::firstQuestionAnswered(const QString& machine) const
{
    QMutexLocker lock(&m_mutex);
    return m_firstQuestion.value(machine, false);
}

std::vector<int64_t> LoadCloud::failedPutTimes() const
{
    QMutexLocker lock(&m_mutex);
    return m_failedPutTimes;
}

void LoadCloud::setFailShare(double share, quint32 seed, bool notHttp)
{
    QMutexLocker lock(&m_mutex);
    m_failShare = share;
    m_failNotHttp = notHttp;
    m_random.seed(seed);
}

void LoadCloud::setRefusedMachine(const QString& prefix, int status)
{
    QMutexLocker lock(&m_mutex);
    m_refusedMachine = prefix;
    m_refusedMachineStatus = status;
}

void LoadCloud::setRefusedVersion(const QString& version, int status)
{
    QMutexLocker lock(&m_mutex);
    m_refusedVersion = version;
    m_refusedVersionStatus = status;
}

void LoadCloud::setRefusedTable(const QString& table, int status)
{
    QMutexLocker lock(&m_mutex);
    m_refusedTable = table;
    m_refusedTableStatus = status;
}

std::vector<LoadCloud::Row> LoadCloud::rows() const
{
    QMutexLocker lock(&m_mutex);
    return m_rows;
}

HttpStubReply LoadCloud::handle(const HttpStubRequest& request)
{
    const int64_t now = nowNs();
    HttpStubReply reply;
    // Only the path counts: the query is dropped, and the two GETs are told apart by the path's
    // end or by /isEnabled/ anywhere in it.
    const QString path = QUrl::fromEncoded(request.target).path();
    if (request.method == "GET" && path.endsWith(QLatin1String("/connectorId"))) {
        reply.body = "{\"connectorId\":\"" + m_key + "\"}";
        return reply;
    }
    if (request.method == "GET" && path.contains(QLatin1String("/isEnabled/"))) {
        // The machine is the last path segment: /api/isEnabled/NEW-7 gives NEW-7.
        const QString machine = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        reply.body = "{\"enabled\":true}";
        ++m_questionCount;
        QMutexLocker lock(&m_mutex);
        if (!m_lateprefix.isEmpty() && machine.startsWith(m_lateprefix))
            reply.delayMs = m_lateMs;
        // With a share of 0.3, a draw in 0..2^32-1 is compared with 0.3 × 2^32, so about 30 % of
        // questions wait an hour; the draw is taken only when the share is above 0, and an
        // unanswered prefix holds its machines the same way.
        const bool silent =
            (m_silentQuestions > 0 &&
             double(m_questionRandom()) < m_silentQuestions * (double(std::mt19937::max()) + 1)) ||
            (!m_unansweredPrefix.isEmpty() && machine.startsWith(m_unansweredPrefix));
        if (silent)
            reply.delayMs = 60 * 60 * 1000;
        if (!m_garbagePrefix.isEmpty() && machine.startsWith(m_garbagePrefix)) {
            // m_garbageAnswers counts over every garbage machine together, so the non-JSON 200 and
            // the 500 alternate over the run, not per machine.
            if (m_garbageAnswers++ % 2 == 0) {
                reply.body = "{\"enabled\":tru\x01e<html>";
            } else {
                reply.status = 500;
                reply.body = QByteArray(5000, 'x');
            }
        }
        // Only the first question about a machine is recorded: a later answered one does not turn
        // a silent first into true.
        if (!m_firstQuestion.contains(machine))
            m_firstQuestion.insert(machine, !silent);
        return reply;
    }
    if (request.method != "PUT") {
        reply.status = 404;
        return reply;
    }

    // A body that is no JSON object gives empty machine, version and table, which match no prefix,
    // table or version rule.
    const QJsonObject row = QJsonDocument::fromJson(request.body).object();
    const QJsonArray data = row.value(QStringLiteral("data")).toArray();
    const QString machine = data.at(0).toString();
    const QString version = data.at(1).toString();
    const QString table = row.value(QStringLiteral("table")).toString();
    {
        QMutexLocker lock(&m_mutex);
        // The rules are tried in this order and the first match answers: silent machine, refused
        // machine, refused table, refused version, random failure; m_random advances only for PUTs
        // that reach the last.
        if (!m_silentMachine.isEmpty() && machine.startsWith(m_silentMachine)) {
            reply.delayMs = 60 * 60 * 1000;
            return reply;
        }
        const int flapMs = m_flapMs.load();
        // Without a flap period the refusal holds always; with 5000 ms, an even now / 5e9 refuses,
        // so at 12 s (2) the PUT is refused and at 7 s (1) it is taken.
        const bool refusing = flapMs <= 0 || (now / (int64_t(flapMs) * 1000000)) % 2 == 0;
        if (!m_refusedMachine.isEmpty() && machine.startsWith(m_refusedMachine) && refusing) {
            ++m_failedPuts;
            // Only refused machines record a time; table, version and random failures add to
            // m_failedPuts alone.
            m_failedPutTimes.push_back(now);
            reply.status = m_refusedMachineStatus;
            return reply;
        }
        if (!m_refusedTable.isEmpty() && table == m_refusedTable) {
            ++m_failedPuts;
            reply.status = m_refusedTableStatus;
            return reply;
        }
        if (!m_refusedVersion.isEmpty() && version == m_refusedVersion) {
            ++m_failedPuts;
            reply.status = m_refusedVersionStatus;
            return reply;
        }
        if (m_failShare > 0 &&
            double(m_random()) < m_failShare * (double(std::mt19937::max()) + 1)) {
            ++m_failedPuts;
            if (m_failNotHttp) {
                reply.raw = "Service restarting\r\n\r\n";
                reply.close = true;
            } else {
                reply.status = 503;
            }
            return reply;
        }
    }
    reply.status = 201;
    // A slow machine's random delay replaces the set PUT delay, and the silent moment below can
    // only lengthen it.
    int64_t delayMs = m_putDelayMs.load();
    {
        QMutexLocker lock(&m_mutex);
        if (!m_slowMachine.isEmpty() && machine.startsWith(m_slowMachine))
            delayMs = std::uniform_int_distribution<int>(m_slowFromMs, m_slowToMs)(m_slowRandom);
    }
    int64_t answerNs = now + delayMs * 1000000;
    answerNs = std::max(answerNs, m_silentUntilNs.load());
    // The gap is cut to whole ms and answerNs recomputed from it, so the stored time is the moment
    // the stub is asked to answer: a 3000.4 ms gap becomes 3000 ms.
    reply.delayMs = int((answerNs - now) / 1000000);
    answerNs = now + int64_t(reply.delayMs) * 1000000;
    // The stand-in's timers may fire early: by up to 5 % from 2 s on, a little below.
    const int64_t earliestNs = answerNs - int64_t(reply.delayMs) * 50000 - 5000000;

    Row stored{answerNs, -1, machine, table};
    // A tmpswver row with version t followed by its push ns gets delay = answer time minus push
    // time; rows without one keep -1.
    if (table == QLatin1String("tmpswver") && version.startsWith(QLatin1Char('t')))
        stored.delayNs = answerNs - version.mid(1).toLongLong();
    const QString profile = data.at(3).toString();
    if (table == QLatin1String("cmspindletemp") && profile.startsWith(QLatin1Char('t')))
        stored.delayNs = answerNs - profile.mid(1).toLongLong();
    m_lastAnswerNs = std::max(m_lastAnswerNs.load(), answerNs);

    QMutexLocker lock(&m_mutex);
    m_rows.push_back(stored);
    ++m_rowCount;
    m_answers.erase(std::remove_if(m_answers.begin(), m_answers.end(),
                                   [now](int64_t earliest) { return earliest <= now; }),
                    m_answers.end());
    // Each PUT is held until its earliest answer time, and those already past are dropped first,
    // so m_mostHeld counts answers still pending: a 2000 ms delay is held for at least 2000 − 100
    // − 5 = 1895 ms.
    m_answers.push_back(earliestNs);
    m_mostHeld = std::max(m_mostHeld.load(), int(m_answers.size()));
    return reply;
}
