#pragma once
// A timing client in tests: connects to a feed on loopback and keeps every byte it gets.
#include <QTcpSocket>

#include <string>
#include <vector>

namespace pitwire::test {

struct FeedClient {
    QTcpSocket socket;
    QByteArray got;

    explicit FeedClient(quint16 port) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { got += socket.readAll(); });
        socket.connectToHost("127.0.0.1", port);
    }
    // The lines without their CR LF; false when one is not ended by CR LF.
    bool lines(std::vector<QByteArray>& out) const {
        out.clear();
        int pos = 0;
        while (pos < got.size()) {
            const int e = got.indexOf("\r\n", pos);
            if (e < 0) return false;
            out.push_back(got.mid(pos, e - pos));
            pos = e + 2;
        }
        return true;
    }
    std::vector<QByteArray> lines() const {
        std::vector<QByteArray> out;
        lines(out);
        return out;
    }
    // The record tags in order ("$V", "$R", ...; "banner" for a line without one).
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const QByteArray& l : lines()) {
            if (!l.startsWith('$')) {
                out.push_back("banner");
                continue;
            }
            int e = 1;
            while (e < l.size() && l[e] != ',' && l[e] != '\xA6') ++e;
            out.push_back(l.left(e).toStdString());
        }
        return out;
    }
    int count(const QByteArray& prefix) const {
        int n = 0;
        for (const QByteArray& l : got.split('\n'))
            if (l.startsWith(prefix)) ++n;
        return n;
    }
};

} // namespace pitwire::test
