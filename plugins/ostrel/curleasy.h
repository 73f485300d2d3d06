#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <functional>

class CurlMulti;

// One HTTP request on libcurl's easy interface. `perform` hands it to the calling thread's
// CurlMulti; the end arrives later on that thread's event loop as `done` (or `aborted`).
class CurlEasy : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CurlEasy)

public:
    using DataFunction = std::function<size_t(char* data, size_t bytes)>;
    using SeekFunction = std::function<int(curl_off_t offset, int origin)>;

    explicit CurlEasy(QObject* parent = nullptr);
    ~CurlEasy() override;

    CURL* handle() const { return m_handle; }
    bool isRunning() const { return m_runningOn != nullptr; }

    // Which set of options its owner last gave the handle (0: none); libcurl keeps options
    // from one transfer to the next, so an owner need not set the same ones again.
    quint64 optionsVersion() const { return m_optionsVersion; }
    void setOptionsVersion(quint64 version) { m_optionsVersion = version; }

    bool set(CURLoption option, const QString& value);
    bool set(CURLoption option, const QUrl& value);

    // The body bytes belong to the transfer, so they live exactly as long as libcurl may read
    // them and go with the object whenever it is deleted.
    void setPostBody(const QByteArray& body);
    QByteArray postBody() const { return m_postBody; }

    void setReadFunction(const DataFunction& function);
    void setWriteFunction(const DataFunction& function);
    void setHeaderFunction(const DataFunction& function);
    void setSeekFunction(const SeekFunction& function);

    void setHttpHeaderRaw(const QString& name, const QByteArray& value);
    void setHttpHeader(const QString& name, const QString& value);
    void removeHttpHeader(const QString& name);
    QByteArray httpHeaderRaw(const QString& name) const;
    QString httpHeader(const QString& name) const;
    bool hasHttpHeader(const QString& name) const;

    void perform();
    void abort();

signals:
    void aborted();
    void progress(qint64 downloadTotal, qint64 downloadNow, qint64 uploadTotal, qint64 uploadNow);
    void done(CURLcode result);

public slots:
    void deleteLater();

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    friend class CurlMulti;

    void removeFromMulti();
    void rebuildHeaderList();
    void onCurlMessage(CURLMsg* message);

    static size_t readCallback(char* buffer, size_t size, size_t count, void* self);
    static size_t writeCallback(char* data, size_t size, size_t count, void* self);
    static size_t headerCallback(char* data, size_t size, size_t count, void* self);
    static int seekCallback(void* self, curl_off_t offset, int origin);
    static int progressCallback(void* self, curl_off_t downloadTotal, curl_off_t downloadNow,
                                curl_off_t uploadTotal, curl_off_t uploadNow);

    CURL* m_handle = nullptr;
    CurlMulti* m_runningOn = nullptr;
    DataFunction m_readFunction;
    DataFunction m_writeFunction;
    DataFunction m_headerFunction;
    SeekFunction m_seekFunction;
    bool m_headersChanged = false;
    quint64 m_optionsVersion = 0;
    QMap<QString, QByteArray> m_httpHeaders;
    curl_slist* m_curlHttpHeaders = nullptr;
    QByteArray m_postBody;
};

Q_DECLARE_METATYPE(CURLcode)
