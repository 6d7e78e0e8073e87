// The drop side of a web view. WebKit asks for a drag's data while it moves
// over the view, before the drop: the URI list is kept then. At the drop
// (before WebKit's own handling, which gives the page its drop event) the
// view's drop script is asked to take the list's files, and the file chooser
// its file input opens is answered with them, without a dialog.
#include "shell/gtk/drops.hpp"

#include <string>
#include <utility>

#include "shell/dropped_files.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace tarvix::shell::detail::gtk {

using shell::gtk::GObjectPtr;

namespace {

constexpr const char* k_state_key = "tarvix-drops";

struct ViewDrops {
  GObjectPtr<GdkDragContext> context;  // the drag the list is of
  std::string uri_list;
  DropHandOff hand_off;
};

// Drags that a page of ours started, under way: what they carry is the
// page's own word (a page may write any URI list, file: ones included),
// never files of the user's.
int g_own_drags = 0;

ViewDrops* drops_of(GtkWidget* view) {
  return static_cast<ViewDrops*>(g_object_get_data(G_OBJECT(view), k_state_key));
}

bool from_another_program(GdkDragContext* context) {
  return g_own_drags == 0 && gtk_drag_get_source_widget(context) == nullptr;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
             guint, gpointer) {
  ViewDrops* drops = drops_of(view);
  if (!drops || !data ||
      gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list"))
    return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  drops->context.reset(GDK_DRAG_CONTEXT(g_object_ref(context)));
  drops->uri_list.assign(bytes && length > 0 ? reinterpret_cast<const char*>(bytes) : "",
                         bytes && length > 0 ? static_cast<std::size_t>(length) : 0);
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint, gpointer) {
  ViewDrops* drops = drops_of(view);
  if (!drops) return FALSE;
  std::vector<std::filesystem::path> files;
  if (drops->context.get() == context && from_another_program(context))
    files = regular_files(dropped_paths(drops->uri_list));
  drops->context.reset();
  drops->uri_list.clear();
  std::vector<std::int64_t> modified;
  for (const auto& file : files) modified.push_back(modified_ms(file).value_or(0));
  drops->hand_off.offer(std::move(files), DropHandOff::Clock::now());
  // Sent before WebKit sends the drop itself, so the script waits for it.
  // Run as the user's gesture, as every script the view is asked to run:
  // it may open a file chooser.
  const std::string call = take_dropped_files_call(modified);
  const std::string world(k_drop_world);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), call.c_str(),
                                      static_cast<gssize>(call.size()), world.c_str(), nullptr,
                                      nullptr, nullptr, nullptr);
  return FALSE;  // WebKit's own handling goes on
}

// The drop script's file input, or a page's own: only the first, soon after
// a drop with files, is answered here.
gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  ViewDrops* drops = drops_of(GTK_WIDGET(view));
  if (!drops) return FALSE;
  auto files = drops->hand_off.take(DropHandOff::Clock::now());
  if (!files) return FALSE;
  std::vector<std::string> names;
  std::vector<const gchar*> list;
  names.reserve(files->size());
  for (const auto& file : *files) names.push_back(file.string());
  for (const auto& name : names) list.push_back(name.c_str());
  list.push_back(nullptr);
  webkit_file_chooser_request_select_files(request, list.data());
  return TRUE;
}

void on_own_drag_begin(GtkWidget*, GdkDragContext*, gpointer) { ++g_own_drags; }
void on_own_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  if (g_own_drags > 0) --g_own_drags;
}

}  // namespace

void add_drop_script(WebKitUserContentManager* content) {
  const std::string source(dropped_files_script());
  const std::string world(k_drop_world);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void take_dropped_files(GtkWidget* view) {
  g_object_set_data_full(G_OBJECT(view), k_state_key, new ViewDrops,
                         [](gpointer drops) { delete static_cast<ViewDrops*>(drops); });
  // Ahead of WebKit's handlers, which are the view's class's own.
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
  g_signal_connect(view, "drag-begin", G_CALLBACK(on_own_drag_begin), nullptr);
  g_signal_connect(view, "drag-end", G_CALLBACK(on_own_drag_end), nullptr);
}

}  // namespace tarvix::shell::detail::gtk
