// orvane-share-kde: the job behind "Share with Orvane" in KDE's Share menus.
//
// The share framework runs the package's main program as a process of its
// own and talks to it over a local socket:
//   orvane-share-kde EXTENSION --server NAME --pluginType TYPE --pluginPath PATH
// The framework writes one line with a byte count and then that many bytes:
// the job's input data ({"urls": [...], "mimeType": ...}) as one CBOR value.
// The job answers with lines of JSON objects naming the job's properties
// ("error", "errorText", "output") and ends by exiting; the framework then
// reads what is left and reports the job finished.
//
// One share is one run of EXTENSION (the installed orvane-share) with the
// shared URLs, and the job ends when it has ended: exit 0 is a share handed
// to Orvane (no output URL, so the menu opens nothing), any other end a
// cancelled share, reported as the framework's user-cancelled error, which
// its menus show nothing for: the user is never shown an error. An end that
// the extension did not choose (bad arguments, a signal, no extension to
// start, input the job cannot read) is logged on standard error.
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <limits>
#include <optional>

namespace {

// KIO::ERR_USER_CANCELED, as the menus read it.
constexpr int userCancelled = 1;
// A share runs as long as its user takes; only the hand-over of the input is
// bounded, so that a framework gone away does not leave the job behind.
constexpr int handOverMilliseconds = 30'000;

void complain(const QString& message) {
  std::fprintf(stderr, "orvane-share-kde: %s\n", message.toLocal8Bit().constData());
}

std::optional<QByteArray> readInput(QLocalSocket& socket) {
  QByteArray line;
  while (!line.endsWith('\n')) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(handOverMilliseconds)) return std::nullopt;
    line += socket.read(1);
    if (line.size() > 20) return std::nullopt;
  }
  line.chop(1);
  bool ok = false;
  const qint64 size = line.toLongLong(&ok);
  if (!ok || size < 0 || size > std::numeric_limits<int>::max()) return std::nullopt;
  QByteArray data;
  while (data.size() < size) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(handOverMilliseconds)) return std::nullopt;
    data += socket.read(size - data.size());
  }
  return data;
}

// The shared URLs as orvane-share takes them: fully percent-encoded, so a
// name's spaces, line breaks, quotes and bytes that are not UTF-8 reach it as
// they are and no URL can be read as an option.
std::optional<QStringList> sharedUrls(const QByteArray& input) {
  const QCborValue value = QCborValue::fromCbor(input);
  if (!value.isMap()) return std::nullopt;
  const QCborValue urls = value.toMap().value(QStringLiteral("urls"));
  if (!urls.isArray() || urls.toArray().isEmpty()) return std::nullopt;
  QStringList arguments;
  for (const QCborValue& entry : urls.toArray()) {
    if (!entry.isString()) return std::nullopt;
    const QUrl url(entry.toString());
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    arguments << QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
  }
  return arguments;
}

void report(QLocalSocket& socket, const QJsonObject& properties) {
  socket.write(QJsonDocument(properties).toJson(QJsonDocument::Compact) + '\n');
  socket.flush();
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(handOverMilliseconds)) {
  }
}

const QJsonObject handedOver{{QStringLiteral("output"), QJsonObject()}};
const QJsonObject cancelled{{QStringLiteral("error"), userCancelled}, {QStringLiteral("output"), QJsonObject()}};

QJsonObject cancelledBecause(const QString& message) {
  complain(message);
  return cancelled;
}

QJsonObject share(const QString& extension, const QStringList& urls) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
  process.start(extension, QStringList(QStringLiteral("--")) + urls, QIODevice::NotOpen);
  if (!process.waitForStarted(-1)) {
    return cancelledBecause(QStringLiteral("cannot start %1: %2").arg(extension, process.errorString()));
  }
  process.waitForFinished(-1);
  if (process.exitStatus() != QProcess::NormalExit) {
    return cancelledBecause(QStringLiteral("%1 ended abnormally").arg(extension));
  }
  switch (process.exitCode()) {
    case 0:
      return handedOver;
    case 1:
      return cancelled;
    default:
      return cancelledBecause(QStringLiteral("%1 ended with status %2").arg(extension).arg(process.exitCode()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const QCoreApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  const int server = arguments.indexOf(QStringLiteral("--server"));
  if (arguments.isEmpty() || server < 1 || server + 1 >= arguments.size()) {
    complain(QStringLiteral("usage: orvane-share-kde EXTENSION --server NAME [--pluginType TYPE] [--pluginPath PATH]"));
    return 2;
  }
  const QString extension = arguments.front();

  QLocalSocket socket;
  socket.connectToServer(arguments.at(server + 1));
  if (!socket.waitForConnected(handOverMilliseconds)) {
    complain(QStringLiteral("cannot reach the share framework: %1").arg(socket.errorString()));
    return 2;
  }
  const std::optional<QByteArray> input = readInput(socket);
  if (!input) {
    complain(QStringLiteral("the share framework sent no input"));
    return 2;
  }
  const std::optional<QStringList> urls = sharedUrls(*input);
  report(socket, urls ? share(extension, *urls) : cancelledBecause(QStringLiteral("the share names no URL")));
  socket.disconnectFromServer();
  return 0;
}
