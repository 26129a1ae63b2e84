#pragma once
// A read-only, seekable device over one byte range of a file: the streamed
// body of an upload request. Only the range is ever read, in the chunks the
// network stack asks for, so memory does not grow with the file.
#include <QFile>
#include <QIODevice>
#include <QString>

namespace kavro {

class FileRangeDevice : public QIODevice {
    Q_OBJECT
public:
    // Bytes [start, end) of `path`; the range is checked when opened.
    FileRangeDevice(const QString& path, qint64 start, qint64 end, QObject* parent = nullptr);
    ~FileRangeDevice() override;

    // Opens read-only and unbuffered; fails when the file is shorter than the range.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return end_ - start_; }
    bool seek(qint64 pos) override;
    bool atEnd() const override { return offset_ >= size(); }
    qint64 bytesAvailable() const override { return size() - offset_ + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QString path_;
    qint64 start_;
    qint64 end_;
    qint64 offset_ = 0;  // within the range
    int fd_ = -1;
};

}  // namespace kavro
