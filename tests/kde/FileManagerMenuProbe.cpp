// file-manager-menu-probe FILE...: the "Share" submenu that KDE's file
// managers show for a selection of FILE..., built by the framework's own
// file-item plugin (the one Dolphin loads) from the files as it sees them.
// Prints "mimeType=TYPE", the type the menu asks the plugins for, then the
// menu's entries, one a line.
#include <KAbstractFileItemActionPlugin>
#include <KFileItem>
#include <KFileItemListProperties>
#include <KPluginFactory>
#include <KPluginMetaData>
#include <PurposeWidgets/Menu>
#include <Purpose/AlternativesModel>

#include <QAction>
#include <QApplication>
#include <QJsonObject>
#include <QMenu>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QStringList files = QApplication::arguments().mid(1);
  if (files.isEmpty()) {
    std::fputs("usage: file-manager-menu-probe FILE...\n", stderr);
    return 2;
  }
  // The menu goes with its parent, after the plugin, as in a file manager.
  QWidget parent;
  const KPluginMetaData share(QStringLiteral("kf5/kfileitemaction/sharefileitemaction"));
  const auto plugin = KPluginFactory::instantiatePlugin<KAbstractFileItemActionPlugin>(share);
  if (!plugin) {
    std::fprintf(stderr, "file-manager-menu-probe: %s\n", plugin.errorText.toUtf8().constData());
    return 1;
  }
  const std::unique_ptr<KAbstractFileItemActionPlugin> owned(plugin.plugin);
  KFileItemList items;
  for (const QString& file : files) items << KFileItem(QUrl::fromLocalFile(file));
  const QList<QAction*> actions = plugin.plugin->actions(KFileItemListProperties(items), &parent);
  for (const QAction* action : actions) {
    auto* menu = qobject_cast<Purpose::Menu*>(action->menu());
    if (menu == nullptr) continue;
    std::printf("mimeType=%s\n",
                menu->model()->inputData().value(QStringLiteral("mimeType")).toString().toUtf8().constData());
    for (const QAction* entry : menu->actions()) std::printf("%s\n", entry->text().toUtf8().constData());
  }
  return 0;
}
