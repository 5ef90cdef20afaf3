// share-menu-probe: KDE's share framework used the way a share menu uses it,
// for the tests of the KDE Share menu plugin.
//   share-menu-probe list MIMETYPE URL...     the ids of the plugins offered
//                                             for the plugin type "Export",
//                                             one a line
//   share-menu-probe offered ID MIMETYPE...   the types among MIMETYPE for
//                                             which plugin ID is offered (for
//                                             a file's URL), one a line
//   share-menu-probe run ID MIMETYPE URL...   runs the job of plugin ID and
//                                             prints "error=N", "errorText=..."
//                                             and "output=JSON", one a line
// URLs are given fully encoded and passed in as a file manager's share menu
// passes them (QUrl::toString()).
#include <Purpose/AlternativesModel>
#include <Purpose/Configuration>
#include <Purpose/Job>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdio>

namespace {

Purpose::AlternativesModel* menuFor(const QString& mimeType, const QJsonArray& urls, QObject* parent) {
  auto* model = new Purpose::AlternativesModel(parent);
  model->setInputData(QJsonObject{{QStringLiteral("mimeType"), mimeType}, {QStringLiteral("urls"), urls}});
  model->setPluginType(QStringLiteral("Export"));
  return model;
}

QStringList offeredPlugins(const Purpose::AlternativesModel& model) {
  QStringList plugins;
  for (int row = 0; row < model.rowCount(); ++row) {
    plugins << model.data(model.index(row), Purpose::AlternativesModel::PluginIdRole).toString();
  }
  return plugins;
}

int usage() {
  std::fputs("usage: share-menu-probe list MIMETYPE URL... | offered ID MIMETYPE... | run ID MIMETYPE URL...\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  if (arguments.isEmpty()) return usage();
  if (arguments.front() == QStringLiteral("offered") && arguments.size() >= 3) {
    for (const QString& type : arguments.mid(2)) {
      const Purpose::AlternativesModel* model =
          menuFor(type, QJsonArray{QStringLiteral("file:///srv/share/item")}, &application);
      if (offeredPlugins(*model).contains(arguments.at(1))) std::printf("%s\n", type.toUtf8().constData());
    }
    return 0;
  }
  const bool run = arguments.front() == QStringLiteral("run");
  if ((!run && arguments.front() != QStringLiteral("list")) || arguments.size() < (run ? 3 : 2)) return usage();
  const QString id = run ? arguments.at(1) : QString();
  const QStringList rest = arguments.mid(run ? 2 : 1);

  QJsonArray urls;
  for (const QString& url : rest.mid(1)) urls.append(QUrl::fromEncoded(url.toLatin1()).toString());
  Purpose::AlternativesModel* model = menuFor(rest.front(), urls, &application);
  const QStringList plugins = offeredPlugins(*model);
  for (int row = 0; row < plugins.size(); ++row) {
    if (!run) {
      std::printf("%s\n", plugins.at(row).toUtf8().constData());
      continue;
    }
    if (plugins.at(row) != id) continue;
    Purpose::Configuration* configuration = model->configureJob(row);
    if (!configuration->isReady()) {
      std::fputs("share-menu-probe: the job is not ready\n", stderr);
      return 1;
    }
    Purpose::Job* job = configuration->createJob();
    if (job == nullptr) {
      std::fputs("share-menu-probe: no job\n", stderr);
      return 1;
    }
    QObject::connect(job, &KJob::finished, &application, [job] {
      std::printf("error=%d\nerrorText=%s\noutput=%s\n", job->error(), job->errorText().toUtf8().constData(),
                  QJsonDocument(job->output()).toJson(QJsonDocument::Compact).constData());
      QCoreApplication::exit(0);
    });
    job->start();
    return QCoreApplication::exec();
  }
  if (run) {
    std::fprintf(stderr, "share-menu-probe: %s is not offered\n", id.toUtf8().constData());
    return 1;
  }
  return 0;
}
