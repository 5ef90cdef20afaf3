/* "Share with Orvane" in GNOME Files' context menu, at the top level, for a
 * selection of audio and video files only (the build's list of media types).
 * Choosing it starts the orvane-share of this installation with the selected
 * locations, one argument each, and does not wait for it: the share runs on
 * its own, in the file manager's environment, and leaves no child behind.
 * The module links GLib, GIO and the file manager's extension library only. */
#define _GNU_SOURCE /* dladdr */

#include <nautilus-extension.h>

#include <dlfcn.h>

#include "orvane-share-nautilus-config.h"

#define ORVANE_EXPORT __attribute__((visibility("default")))

ORVANE_EXPORT void nautilus_module_initialize(GTypeModule *module);
ORVANE_EXPORT void nautilus_module_shutdown(void);
ORVANE_EXPORT void nautilus_module_list_types(const GType **types, int *num_types);

typedef struct {
  GObject parent;
} OrvaneShareMenuProvider;

typedef struct {
  GObjectClass parent_class;
} OrvaneShareMenuProviderClass;

static GType provider_type = 0;
/* The installed orvane-share, found from where this module lies. */
static char *share_program = NULL;

static gboolean is_media(NautilusFileInfo *file) {
  for (const char *const *type = orvane_media_types; *type != NULL; ++type) {
    if (nautilus_file_info_is_mime_type(file, *type)) return TRUE;
  }
  return FALSE;
}

static void share(NautilusMenuItem *item, gpointer unused) {
  (void)unused;
  const char *const *uris = g_object_get_data(G_OBJECT(item), "orvane-share-uris");
  if (uris == NULL || share_program == NULL) return;
  GPtrArray *argv = g_ptr_array_new();
  g_ptr_array_add(argv, share_program);
  g_ptr_array_add(argv, (gpointer) "--");
  for (const char *const *uri = uris; *uri != NULL; ++uri) g_ptr_array_add(argv, (gpointer)*uri);
  g_ptr_array_add(argv, NULL);
  /* Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program from a child
   * that exits at once, so the file manager neither waits nor reaps. */
  GError *error = NULL;
  if (!g_spawn_async(NULL, (char **)argv->pdata, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, &error)) {
    g_warning("Share with Orvane: %s cannot be started: %s", share_program, error->message);
    g_error_free(error);
  }
  g_ptr_array_free(argv, TRUE);
}

static GList *get_file_items(NautilusMenuProvider *provider, GList *files) {
  (void)provider;
  if (files == NULL) return NULL;
  GStrvBuilder *uris = g_strv_builder_new();
  for (GList *each = files; each != NULL; each = each->next) {
    NautilusFileInfo *file = NAUTILUS_FILE_INFO(each->data);
    char *uri = is_media(file) ? nautilus_file_info_get_uri(file) : NULL;
    if (uri == NULL) {
      g_strv_builder_unref(uris);
      return NULL;
    }
    g_strv_builder_add(uris, uri);
    g_free(uri);
  }
  NautilusMenuItem *item = nautilus_menu_item_new("OrvaneShare::ShareWithOrvane", "Share with Orvane",
                                                  "Send audio and video to Orvane", "document-send");
  g_object_set_data_full(G_OBJECT(item), "orvane-share-uris", g_strv_builder_end(uris), (GDestroyNotify)g_strfreev);
  g_strv_builder_unref(uris);
  g_signal_connect(item, "activate", G_CALLBACK(share), NULL);
  return g_list_append(NULL, item);
}

static GList *get_background_items(NautilusMenuProvider *provider, NautilusFileInfo *folder) {
  (void)provider;
  (void)folder;
  return NULL;
}

static void menu_provider_init(NautilusMenuProviderInterface *iface, gpointer data) {
  (void)data;
  iface->get_file_items = get_file_items;
  iface->get_background_items = get_background_items;
}

static void provider_class_init(gpointer klass, gpointer data) {
  (void)klass;
  (void)data;
}

static void provider_init(GTypeInstance *instance, gpointer klass) {
  (void)instance;
  (void)klass;
}

/* ORVANE_SHARE_FROM_MODULE is the program's path relative to this module's
 * folder (or absolute), as the install lays them out. */
static char *installed_share_program(void) {
  if (g_path_is_absolute(ORVANE_SHARE_FROM_MODULE)) return g_strdup(ORVANE_SHARE_FROM_MODULE);
  Dl_info info;
  if (dladdr(&share_program, &info) == 0 || info.dli_fname == NULL) return NULL;
  char *folder = g_path_get_dirname(info.dli_fname);
  char *program = g_build_filename(folder, ORVANE_SHARE_FROM_MODULE, NULL);
  g_free(folder);
  return program;
}

void nautilus_module_initialize(GTypeModule *module) {
  static const GTypeInfo info = {
      sizeof(OrvaneShareMenuProviderClass), NULL, NULL, provider_class_init, NULL, NULL,
      sizeof(OrvaneShareMenuProvider),      0,    provider_init, NULL,
  };
  static const GInterfaceInfo menu_provider = {(GInterfaceInitFunc)menu_provider_init, NULL, NULL};
  provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, "OrvaneShareMenuProvider", &info, 0);
  g_type_module_add_interface(module, provider_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu_provider);
  g_free(share_program);
  share_program = installed_share_program();
}

void nautilus_module_shutdown(void) {
  g_free(share_program);
  share_program = NULL;
}

void nautilus_module_list_types(const GType **types, int *num_types) {
  static GType listed[1];
  listed[0] = provider_type;
  *types = listed;
  *num_types = 1;
}
